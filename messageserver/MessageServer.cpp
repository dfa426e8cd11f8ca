/*
 * Serves each chosen community on its own port and caps connections in total and per peer address.
 * start picks the communities, purges expired sessions at once and then hourly, and opens one
 * listener per community. accept refuses sockets over the caps and hands each kept one to a
 * ClientConnection sharing one ServerMethods and throttle. The counters drop again when the
 * connection reports it has finished.
 */
#include "messageserver/MessageServer.h"

#include "remote/Error.h"

#include <QTimer>

namespace msgserver {

MessageServer::MessageServer(Database& database, const ServeOptions& options, QObject* parent)
    : QObject(parent), m_db(database), m_options(options), m_methods(database, m_throttle)
{}

MessageServer::~MessageServer() = default;

void MessageServer::start()
{
    // An empty option list means every community recorded in the database.
    QList<int> communities = m_options.communities.isEmpty() ? m_db.communities() : m_options.communities;
    if (communities.isEmpty())
        throw remote::Error(QStringLiteral("There is no community to serve: add one with 'community add'"));
    m_db.purgeExpiredSessions(QDateTime::currentSecsSinceEpoch());
    auto* purge = new QTimer(this);
    connect(purge, &QTimer::timeout, this,
            [this] { m_db.purgeExpiredSessions(QDateTime::currentSecsSinceEpoch()); });
    // Runs every hour on this object's thread, through the same connection as every other call.
    purge->start(3600 * 1000);

    for (int community : communities) {
        // The community becomes the port's offset from BasePort, so 0 to 999 keeps each community
        // on a distinct port. A throw here leaves the listeners already opened as children of this
        // object.
        if (community < 0 || community > 999)
            throw remote::Error(QStringLiteral("Community %1 is outside 0 to 999").arg(community));
        auto* listener = new QTcpServer(this);
        const quint16 port = quint16(BasePort + community);
        if (!listener->listen(m_options.bind, port)) {
            throw remote::Error(QStringLiteral("Cannot listen on %1 port %2: %3")
                                    .arg(m_options.bind.toString())
                                    .arg(port)
                                    .arg(listener->errorString()));
        }
        connect(listener, &QTcpServer::newConnection, this,
                [this, listener, community] { accept(listener, community); });
        m_listeners.append(listener);
        logLine(QStringLiteral("serving community %1 on %2 port %3")
                    .arg(community)
                    .arg(m_options.bind.toString())
                    .arg(port));
    }
}

void MessageServer::accept(QTcpServer* listener, int community)
{
    // One signal may stand for several waiting sockets, so all of them are taken.
    while (QTcpSocket* socket = listener->nextPendingConnection()) {
        const QString peer = socket->peerAddress().toString();
        // Peers are counted by address text: with a per-peer cap of 4, a fifth connection from the
        // same address is refused while four are open.
        if (m_connections >= m_options.maxConnections ||
            m_perPeer.value(peer) >= m_options.maxConnectionsPerPeer) {
            logLine(QStringLiteral("refusing connection from %1: too many connections").arg(peer));
            // Dropped at once, without a graceful close.
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++m_connections;
        ++m_perPeer[peer];
        auto* connection = new ClientConnection(socket, community, m_methods, m_options.limits, this);
        connect(connection, &ClientConnection::finished, this, [this, connection, peer] {
            --m_connections;
            // The entry is removed at zero so the map holds only peers that still have
            // connections.
            if (--m_perPeer[peer] <= 0)
                m_perPeer.remove(peer);
            connection->deleteLater();
        });
    }
}

} // namespace msgserver
