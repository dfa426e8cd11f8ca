#include "messageserver/core/MessageServer.h"

#include "messageserver/core/PasswordHasher.h"
#include "messageserver/log/ServerLog.h"
#include "messageserver/network/Listener.h"
#include "remote/Error.h"
#include "remote/Frame.h"

#include <QDateTime>
#include <QSslCipher>
#include <QSslSocket>
#include <QThread>
#include <QTimer>

#include <sys/resource.h>

namespace msgserver {

namespace {

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QString protocolName(QSsl::SslProtocol protocol)
{
    switch (protocol) {
    case QSsl::TlsV1_2:
        return QStringLiteral("TLS 1.2");
    case QSsl::TlsV1_3:
        return QStringLiteral("TLS 1.3");
    default:
        return QStringLiteral("TLS");
    }
}

} // namespace

qint64 raiseFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? qint64(1) << 20 : qint64(limit.rlim_cur);
}

MessageServer::MessageServer(const QString& databasePath, const ServeOptions& options, QObject* parent)
    : QObject(parent), m_databasePath(databasePath), m_options(options),
      m_throttle([] { return nowMs(); },
                 [this](int delayMs, std::function<void()> then) {
                     QTimer::singleShot(delayMs, this, std::move(then));
                 })
{}

MessageServer::~MessageServer()
{
    for (QTcpServer* listener : std::as_const(m_listeners))
        listener->close();
    for (ClientConnection* connection : std::as_const(m_connections))
        delete connection;
    m_connections.clear();
    // Work in flight finishes before the pools go; its answers find no one.
    if (m_methods)
        m_methods->waitForChecks();
    if (m_reads)
        m_reads->waitForDone();
    m_notices.reset(); // its last outcomes go through the writer
    m_writes.reset();
    m_methods.reset();
    m_reads.reset();
}

// Beyond loopback the server speaks TLS only, unless told in so many words.
void MessageServer::prepareTls()
{
    const QString address = m_options.bind.toString();
    if (!m_options.tlsCertificate.isEmpty()) {
        m_tls = ServerTls::load(m_options.tlsCertificate, m_options.tlsKey, QDateTime::currentDateTimeUtc());
        logLine(QStringLiteral("TLS on %1 with %2 (valid until %3), SHA-256 fingerprint %4")
                    .arg(address, m_options.tlsCertificate, m_tls->notAfter.toString(Qt::ISODate),
                         m_tls->fingerprint));
        return;
    }
    if (m_options.bind.isLoopback()) {
        logLine(QStringLiteral("plain TCP on %1, a loopback address (no --tls-cert)").arg(address));
        return;
    }
    if (!m_options.insecurePlain) {
        throw remote::Error(
            QStringLiteral(
                "Refusing to serve %1 in clear text: it is not a loopback address. Give the server "
                "its certificate with --tls-cert FILE --tls-key FILE ('tamarel-server tls "
                "self-signed --host NAME --out DIR' makes a pair), or bind to 127.0.0.1. Only on a "
                "trusted private network: --insecure-plain")
                .arg(address));
    }
    logLine(QStringLiteral("WARNING: --insecure-plain: serving %1 in CLEAR TEXT. Mailbox codes, passwords, "
                           "messages and documents cross the network unencrypted and readable by anyone "
                           "on the path")
                .arg(address));
}

void MessageServer::start()
{
    prepareTls();
    Database db(m_databasePath); // brings the file to the current schema
    QList<int> communities = m_options.communities.isEmpty() ? db.communities() : m_options.communities;
    if (communities.isEmpty())
        throw remote::Error(QStringLiteral("There is no community to serve: add one with 'community add'"));
    db.purgeExpiredSessions(QDateTime::currentSecsSinceEpoch());

    const qint64 files = raiseFileLimit();
    m_maxClients = m_options.maxClients > 0
                       ? m_options.maxClients
                       : int(qMax<qint64>(1, files - m_options.maxPending - ReservedFiles));
    const int threads =
        m_options.readThreads > 0 ? m_options.readThreads : qMax(2, QThread::idealThreadCount());
    m_reads = std::make_unique<ReadPool>(m_databasePath, threads);
    m_writes = std::make_unique<WriteQueue>(m_databasePath);
    m_methods = std::make_unique<ServerMethods>(this, *m_reads, *m_writes, m_throttle);
    PasswordHasher::dummyHash(); // made now rather than at the first unknown mailbox
    if (m_options.notices)
        m_notices = std::make_unique<NoticeSender>(m_databasePath, *m_writes, *m_options.notices);

    auto* purge = new QTimer(this);
    connect(purge, &QTimer::timeout, this, [this] {
        m_writes->submit(
            [now = QDateTime::currentSecsSinceEpoch()](Database& w) { w.purgeExpiredSessions(now); });
    });
    purge->start(3600 * 1000);

    for (int community : communities) {
        if (community < 0 || community > 999)
            throw remote::Error(QStringLiteral("Community %1 is outside 0 to 999").arg(community));
        auto* listener =
            new Listener(m_tls ? std::optional<QSslConfiguration>(m_tls->configuration) : std::nullopt, this);
        listener->setMaxPendingConnections(256);
        const quint16 port = quint16(BasePort + community);
        if (!listener->listen(m_options.bind, port)) {
            throw remote::Error(QStringLiteral("Cannot listen on %1 port %2: %3")
                                    .arg(m_options.bind.toString())
                                    .arg(port)
                                    .arg(listener->errorString()));
        }
        if (!m_options.proxyFrom.isEmpty())
            listener->trustProxies(proxyTrust());
        connect(listener, &QTcpServer::newConnection, this,
                [this, listener, community] { accept(listener, community); });
        m_listeners.append(listener);
        logLine(QStringLiteral("serving community %1 on %2 port %3%4")
                    .arg(community)
                    .arg(m_options.bind.toString())
                    .arg(port)
                    .arg(m_tls ? QStringLiteral(" (TLS)") : QStringLiteral(" (plain TCP)")));
    }
    if (!m_options.proxyFrom.isEmpty()) {
        QStringList ranges;
        for (const AddressRange& range : std::as_const(m_options.proxyFrom))
            ranges << range.toString();
        logLine(QStringLiteral("PROXY header required from %1; the client's address is taken from it")
                    .arg(ranges.join(QStringLiteral(", "))));
    }
    logLine(QStringLiteral("caps: %1 connections signing in (%2 per address), %3 signed in (%4 per address); "
                           "%5 worker threads")
                .arg(m_options.maxPending)
                .arg(m_options.maxPendingPerAddress)
                .arg(m_maxClients)
                .arg(m_options.maxClientsPerAddress)
                .arg(threads));
}

// Connections waiting for a balancer's header count among those signing in,
// against the cap in all: their own address is not the client's yet.
ProxyTrust MessageServer::proxyTrust()
{
    ProxyTrust trust;
    trust.from = m_options.proxyFrom;
    trust.timeoutMs = m_options.limits.loginTimeoutMs;
    trust.reserve = [this] {
        if (m_pending >= m_options.maxPending)
            return false;
        ++m_pending;
        return true;
    };
    trust.release = [this] {
        --m_pending;
    };
    trust.refused = [this](const QString& address, const QString& why) {
        logRefusal(address, why);
    };
    return trust;
}

void MessageServer::accept(QTcpServer* listener, int community)
{
    while (QTcpSocket* socket = listener->nextPendingConnection()) {
        const QString address = clientAddress(*socket).toString();
        if (m_pending >= m_options.maxPending ||
            m_pendingPerAddress.value(address) >= m_options.maxPendingPerAddress) {
            refuseLater(socket, QStringLiteral("too many connections signing in"));
            continue;
        }
        ++m_pending;
        ++m_pendingPerAddress[address];
        const quint64 id = m_nextId++;
        auto* connection = new ClientConnection(socket, id, community, *m_methods, m_options.limits, this);
        connection->setDeliverer([this](quint64 target, Outcome outcome) {
            auto shared = std::make_shared<Outcome>(std::move(outcome));
            QMetaObject::invokeMethod(
                this, [this, target, shared] { deliver(target, std::move(*shared)); }, Qt::QueuedConnection);
        });
        m_connections.insert(id, connection);
        connect(connection, &ClientConnection::signedInNow, this,
                [this, connection] { signedIn(connection); });
        connect(connection, &ClientConnection::finished, this, [this, connection] { finished(connection); });
        auto* tls = qobject_cast<QSslSocket*>(socket);
        const QHostAddress balancer = balancerAddress(*socket);
        logLine(QStringLiteral("connection from %1%2 on port %3, %4")
                    .arg(address,
                         balancer.isNull() ? QString() : QStringLiteral(" through ") + balancer.toString())
                    .arg(socket->localPort())
                    .arg(tls ? QStringLiteral("TLS handshake begun") : QStringLiteral("plain TCP")));
        if (tls)
            beginHandshake(tls, connection);
    }
}

// The connection's time to sign in runs from its start, so a peer that
// never finishes the handshake is cut off like one that never signs in.
void MessageServer::beginHandshake(QSslSocket* socket, ClientConnection* connection)
{
    const QString address = connection->peer();
    connect(socket, &QSslSocket::encrypted, connection, [socket, address] {
        logLine(QStringLiteral("connection from %1 encrypted: %2, %3")
                    .arg(address, protocolName(socket->sessionProtocol()), socket->sessionCipher().name()));
    });
    connect(socket, &QAbstractSocket::errorOccurred, connection, [socket, address] {
        if (!socket->isEncrypted())
            logLine(QStringLiteral("TLS handshake with %1 failed: %2").arg(address, socket->errorString()));
    });
    socket->startServerEncryption();
}

void MessageServer::deliver(quint64 id, Outcome outcome)
{
    if (ClientConnection* connection = m_connections.value(id))
        connection->deliver(std::move(outcome));
}

// A connection that signs in leaves the pool of those signing in for that of
// the members, whose own caps are far larger.
void MessageServer::signedIn(ClientConnection* connection)
{
    const QString address = connection->peer();
    --m_pending;
    if (--m_pendingPerAddress[address] <= 0)
        m_pendingPerAddress.remove(address);
    ++m_clients;
    ++m_clientsPerAddress[address];
    connection->setProperty("signedIn", true);
    if (m_clients > m_maxClients || m_clientsPerAddress.value(address) > m_options.maxClientsPerAddress) {
        logRefusal(address, QStringLiteral("too many signed-in connections"));
        connection->refuse(remote::ErrorCode::ServerFull,
                           QStringLiteral("The server is full; try again later"));
    }
}

void MessageServer::finished(ClientConnection* connection)
{
    const QString address = connection->peer();
    if (connection->property("signedIn").toBool()) {
        --m_clients;
        if (--m_clientsPerAddress[address] <= 0)
            m_clientsPerAddress.remove(address);
    } else {
        --m_pending;
        if (--m_pendingPerAddress[address] <= 0)
            m_pendingPerAddress.remove(address);
    }
    m_connections.remove(connection->id());
    logLine(QStringLiteral("connection from %1 closed").arg(address));
    connection->deleteLater();
}

// Over a cap: an error frame, then the close. A peer that wants TLS could
// not read the frame without a handshake, which it is not worth: it is cut
// off at once.
void MessageServer::refuseLater(QTcpSocket* socket, const QString& why)
{
    const QString address = clientAddress(*socket).toString();
    logRefusal(address, why);
    if (qobject_cast<QSslSocket*>(socket)) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    socket->setParent(this);
    socket->write(remote::encodeFrame(remote::protocol::encodeError(
        remote::ErrorCode::ServerFull, QStringLiteral("The server is full; try again later"))));
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(5000, socket, [socket] { socket->abort(); });
    socket->disconnectFromHost();
}

// Once per address and minute, so that a flood does not flood the log.
void MessageServer::logRefusal(const QString& address, const QString& why)
{
    const qint64 now = nowMs();
    if (now - m_lastRefusalLog.value(address, -60000) < 60000)
        return;
    if (m_lastRefusalLog.size() > 100000)
        m_lastRefusalLog.clear();
    m_lastRefusalLog.insert(address, now);
    logLine(QStringLiteral("refusing connections from %1: %2").arg(address, why));
}

} // namespace msgserver
