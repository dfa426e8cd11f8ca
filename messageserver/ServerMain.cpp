#include "messageserver/ServerMain.h"

#include "messageserver/AdminCommands.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <memory>

int serverMain(int argc, char** argv)
{
    // The demo draws its PDF documents and needs fonts, which live in the Gui
    // module; it draws offscreen, so no display is needed.
    const bool drawing = argc > 1 && qstrcmp(argv[1], "demo") == 0;
    std::unique_ptr<QCoreApplication> app;
    if (drawing) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        app = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication::setApplicationName(QStringLiteral("tamarel-server"));
    return msgserver::runCommand(QCoreApplication::arguments());
}
