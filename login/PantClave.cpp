#include "login/PantClave.h"

TPtClave* PtClave = nullptr;
bool LoginCorrecto = false;

TPtClave::TPtClave(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Identificación"));
}
