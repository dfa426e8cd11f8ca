#include "messageserver/admin/ServerMain.h"

#include "messageserver/admin/AdminCommands.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <memory>

int serverMain(int argc, char** argv)
{
    // The demo and the evidence report draw PDF documents and need fonts,
    // which live in the Gui module; they draw offscreen, so no display is
    // needed.
    const bool drawing = argc > 1 && (qstrcmp(argv[1], "demo") == 0 || qstrcmp(argv[1], "evidence") == 0);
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
