#include "app/ClientMain.h"
#include "app/LoginCheck.h"

#include <QApplication>
#include <QTextStream>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tamarel"));
    // Lets the desktop match the windows to the menu entry and its icon.
    QApplication::setDesktopFileName(QStringLiteral("org.tamarel.Tamarel"));
    if (wantsLoginCheck(argc, argv)) {
        QTextStream input(stdin);
        QTextStream output(stdout);
        return runLoginCheck(input, output);
    }
    return runClient();
}
