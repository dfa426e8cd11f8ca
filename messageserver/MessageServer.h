#pragma once

#include "messageserver/ClientConnection.h"
#include "messageserver/Database.h"
#include "messageserver/LoginThrottle.h"
#include "messageserver/ServerMethods.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <memory>

namespace msgserver {

struct ServeOptions {
    QHostAddress bind = QHostAddress::LocalHost;
    QList<int> communities; // empty: every community in the database
    ConnectionLimits limits;
    int maxConnections = 512;
    int maxConnectionsPerPeer = 64;
};

// Listens on port 9000 + N for each community N and serves each connection
// the community of the port it came in on.
class MessageServer : public QObject {
    Q_OBJECT
public:
    static constexpr int BasePort = 9000;

    MessageServer(Database& database, const ServeOptions& options, QObject* parent = nullptr);
    ~MessageServer() override;

    // Starts listening; throws remote::Error when a port cannot be bound.
    void start();

private:
    void accept(QTcpServer* listener, int community);

    Database& m_db;
    ServeOptions m_options;
    LoginThrottle m_throttle;
    ServerMethods m_methods;
    QList<QTcpServer*> m_listeners;
    QHash<QString, int> m_perPeer;
    int m_connections = 0;
};

} // namespace msgserver
