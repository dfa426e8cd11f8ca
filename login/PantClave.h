#pragma once

#include <QDialog>

// The login dialog.
class TPtClave : public QDialog {
    Q_OBJECT
public:
    explicit TPtClave(QWidget* parent = nullptr);
};

extern TPtClave* PtClave;
extern bool LoginCorrecto;
