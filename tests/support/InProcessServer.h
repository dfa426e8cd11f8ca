#pragma once

#include "messageserver/core/MessageServer.h"

#include <QThread>
#include <memory>

// A tamarel-server inside the test process, on a thread of its own, for what
// a test must reach inside the server (a storage fault). The connections live
// on that thread as they would on the server's main thread.
class InProcessServer {
public:
    InProcessServer(const QString& databasePath, const msgserver::ServeOptions& options);
    ~InProcessServer();

private:
    QThread m_thread;
    QObject* m_context = nullptr;
    msgserver::MessageServer* m_server = nullptr;
};
