#include "messageserver/admin/ServerMain.h"

#include "messageserver/admin/AdminCommands.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <memory>

int serverMain(int argc, char** argv)
{
    // The demo draws its sample PDF documents with Qt and needs fonts, which
    // live in the Gui module; it draws offscreen, so no display is needed.
    // Evidence reports are written by the server's own PDF writer.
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
