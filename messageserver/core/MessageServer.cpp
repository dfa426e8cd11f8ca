#include "messageserver/core/MessageServer.h"

#include "messageserver/core/PasswordHasher.h"
#include "messageserver/log/ServerLog.h"
#include "messageserver/network/Listener.h"
#include "wire/Error.h"
#include "wire/Frame.h"

#include <QDateTime>
#include <QThread>
#include <QTimer>

#include <sys/resource.h>

namespace msgserver {

namespace {

// What a connection refused or let go for want of a place is told.
const QString ServerFullText = QStringLiteral("The server is full; try again later");

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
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
                 }),
      m_pending(PendingPool::Caps{options.maxPending, options.maxPendingPerAddress,
                                  options.limits.loginTimeoutMs / 2})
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
    flushRepeatedLines(true);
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
    m_methods->setSeats({[this](const QString& address) { return takeSeat(address); },
                         [this](const QString& address) {
                             giveSeatBack(address);
                         }});
    PasswordHasher::dummyHash(); // made now rather than at the first unknown mailbox
    if (m_options.notices)
        m_notices = std::make_unique<NoticeSender>(m_databasePath, *m_writes, *m_options.notices);

    auto* purge = new QTimer(this);
    connect(purge, &QTimer::timeout, this, [this] {
        m_writes->submit(
            [now = QDateTime::currentSecsSinceEpoch()](Database& w) { w.purgeExpiredSessions(now); });
    });
    purge->start(3600 * 1000);
    // Counts of repeated log lines go out when their time has come, also
    // when nothing else is logged.
    auto* counts = new QTimer(this);
    connect(counts, &QTimer::timeout, this, [] { flushRepeatedLines(); });
    counts->start(1000);

    for (int community : communities)
        listen(community);
    if (m_options.communities.isEmpty()) {
        auto* check = new QTimer(this);
        connect(check, &QTimer::timeout, this, &MessageServer::checkCommunities);
        check->start(CommunityCheckMs);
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

void MessageServer::listen(int community)
{
    if (community < 0 || community > 999)
        throw remote::Error(QStringLiteral("Community %1 is outside 0 to 999").arg(community));
    auto listener = std::make_unique<Listener>(m_tls.has_value());
    listener->setMaxPendingConnections(256);
    const quint16 port = quint16(BasePort + community);
    if (!listener->listen(m_options.bind, port)) {
        throw remote::Error(QStringLiteral("Cannot listen on %1 port %2: %3")
                                .arg(m_options.bind.toString())
                                .arg(port)
                                .arg(listener->errorString()));
    }
    listener->setAdmission(admission());
    if (!m_options.proxyFrom.isEmpty())
        listener->trustProxies(proxyTrust());
    Listener* listening = listener.release();
    listening->setParent(this);
    connect(listening, &QTcpServer::pendingConnectionAvailable, this,
            [this, listening, community] { accept(listening, community); });
    m_listeners.insert(community, listening);
    logLine(QStringLiteral("serving community %1 on %2 port %3%4")
                .arg(community)
                .arg(m_options.bind.toString())
                .arg(port)
                .arg(m_tls ? QStringLiteral(" (TLS)") : QStringLiteral(" (plain TCP)")));
}

// The communities in the database, read on a worker now and then: one added
// (by `community add`, from any machine) is served without a restart, by
// every server on the database.
void MessageServer::checkCommunities()
{
    if (m_checkingCommunities)
        return;
    m_checkingCommunities = true;
    m_reads->run([this](Database& db) {
        std::optional<QList<int>> found;
        try {
            found = db.communities();
        } catch (const std::exception& e) {
            logRepeating(QStringLiteral("cannot read the communities to serve: %1").arg(reasonOf(e)));
        }
        QMetaObject::invokeMethod(
            this,
            [this, found] {
                m_checkingCommunities = false;
                if (found)
                    serveCommunities(*found);
            },
            Qt::QueuedConnection);
    });
}

void MessageServer::serveCommunities(const QList<int>& wanted)
{
    for (int community : wanted) {
        if (m_listeners.contains(community))
            continue;
        try {
            listen(community);
        } catch (const remote::Error& e) {
            logRepeating(QStringLiteral("cannot serve community %1 yet: %2").arg(community).arg(e.message()),
                         60);
        }
    }
    // A community no longer there takes no new connections; those open go on.
    for (auto it = m_listeners.begin(); it != m_listeners.end();) {
        if (wanted.contains(it.key())) {
            ++it;
            continue;
        }
        logLine(QStringLiteral("community %1 is no longer in the database: port %2 closed")
                    .arg(it.key())
                    .arg(BasePort + it.key()));
        it.value()->close();
        it.value()->dropWaiting();
        it.value()->deleteLater();
        it = m_listeners.erase(it);
    }
}

// Each connection is given a place among those signing in, or refused, as
// it comes; one waiting for a balancer's header holds a place too, counted
// in all only: its own address is not the client's yet.
Admission MessageServer::admission()
{
    Admission admission;
    admission.hold = [this](const QHostAddress& client, const QHostAddress& peer) {
        if (const std::optional<QString> full = makeRoom(client)) {
            logRefusal(peer.toString(), *full);
            return false;
        }
        m_pending.reserve();
        return true;
    };
    admission.release = [this] {
        m_pending.unreserve();
    };
    admission.refusal =
        remote::encodeFrame(remote::protocol::encodeError(remote::ErrorCode::ServerFull, ServerFullText));
    return admission;
}

ProxyTrust MessageServer::proxyTrust()
{
    ProxyTrust trust;
    trust.from = m_options.proxyFrom;
    trust.timeoutMs = m_options.limits.loginTimeoutMs;
    trust.refused = [this](const QString& address, const QString& why) {
        logRefusal(address, why);
    };
    return trust;
}

std::optional<QString> MessageServer::makeRoom(const QHostAddress& client)
{
    const PendingPool::Decision decision = m_pending.consider(client, nowMs());
    switch (decision.verdict) {
    case PendingPool::Verdict::Admit:
        return std::nullopt;
    case PendingPool::Verdict::Replace:
        giveWay(decision.replaced);
        return std::nullopt;
    case PendingPool::Verdict::AddressFull:
        return QStringLiteral("too many connections signing in from this address");
    case PendingPool::Verdict::Full:
        break;
    }
    return QStringLiteral("too many connections signing in");
}

// Every connection handed out comes with the place its listener held.
void MessageServer::accept(QTcpServer* listener, int community)
{
    while (QTcpSocket* socket = listener->nextPendingConnection()) {
        m_pending.unreserve();
        admit(socket, community);
    }
}

void MessageServer::admit(QTcpSocket* socket, int community)
{
    const bool own = isBalancersOwn(*socket);
    const quint64 id = m_nextId++;
    m_pending.add(id, clientAddress(*socket), nowMs() - headerWaitMs(*socket), own);
    auto* connection = new ClientConnection(socket, m_tls ? m_tls->context.get() : nullptr, id, community,
                                            *m_methods, m_options.limits, this);
    connection->setDeliverer([this](quint64 target, Outcome outcome) {
        auto shared = std::make_shared<Outcome>(std::move(outcome));
        QMetaObject::invokeMethod(
            this, [this, target, shared] { deliver(target, std::move(*shared)); }, Qt::QueuedConnection);
    });
    m_connections.insert(id, connection);
    connect(connection, &ClientConnection::signedInNow, this,
            [this, connection](bool seated) { signedIn(connection, seated); });
    connect(connection, &ClientConnection::finished, this, [this, connection] { finished(connection); });
    TlsSession* tls = connection->tls();
    // A health check says nothing unless it says hello.
    if (!own) {
        const QHostAddress balancer = balancerAddress(*socket);
        logRepeating(QStringLiteral("connection from %1%2 on port %3, %4")
                         .arg(connection->peer(), balancer.isNull()
                                                      ? QString()
                                                      : QStringLiteral(" through ") + balancer.toString())
                         .arg(socket->localPort())
                         .arg(tls ? QStringLiteral("TLS handshake begun") : QStringLiteral("plain TCP")));
    }
    if (tls)
        beginHandshake(tls, connection, own);
}

// The pool is full: the connection chosen gives way to a newcomer, with the
// error that says why.
void MessageServer::giveWay(quint64 id)
{
    m_pending.remove(id);
    ClientConnection* connection = m_connections.value(id);
    if (!connection)
        return;
    logRepeating(QStringLiteral("letting connections from %1 go before they signed in, to make room for "
                                "newcomers")
                     .arg(connection->peer()),
                 60);
    connection->refuse(remote::ErrorCode::ServerFull, ServerFullText);
}

// The connection's time to sign in runs from its start, so a peer that
// never finishes the handshake is cut off like one that never signs in. A
// peer that goes before sending a byte (a probe, a balancer's check) is no
// failure, and a quiet one (a balancer's own) says nothing at all.
void MessageServer::beginHandshake(TlsSession* tls, ClientConnection* connection, bool quiet)
{
    const QString address = connection->peer();
    if (!quiet) {
        connect(tls, &TlsSession::encrypted, connection, [tls, address] {
            logLine(QStringLiteral("connection from %1 encrypted: %2, %3")
                        .arg(address, tls->protocolName(), tls->cipherName()));
        });
        connect(tls, &TlsSession::failed, connection, [address](const QString& reason) {
            logRepeating(
                QStringLiteral("TLS handshake with %1 failed: %2").arg(address, reasonOrUnknown(reason)));
        });
    }
    tls->start();
}

void MessageServer::deliver(quint64 id, Outcome outcome)
{
    if (ClientConnection* connection = m_connections.value(id)) {
        connection->deliver(std::move(outcome));
        return;
    }
    // Gone before its answer: a place taken for it is free again.
    if (outcome.seated && outcome.context)
        giveSeatBack(outcome.context->peer);
}

// A connection that signs in leaves the pool of those signing in for that of
// the members, whose own caps are far larger. A sign-in took its place
// before its session was written; a continued session takes it now, or is
// refused with nothing sent but the refusal.
void MessageServer::signedIn(ClientConnection* connection, bool seated)
{
    m_pending.remove(connection->id());
    if (!seated && !takeSeat(connection->peer())) {
        connection->refuse(remote::ErrorCode::ServerFull, ServerFullText);
        return;
    }
    m_seated.insert(connection->id());
}

bool MessageServer::takeSeat(const QString& address)
{
    if (m_clients >= m_maxClients || m_clientsPerAddress.value(address) >= m_options.maxClientsPerAddress) {
        logRefusal(address, QStringLiteral("too many signed-in connections"));
        return false;
    }
    ++m_clients;
    ++m_clientsPerAddress[address];
    return true;
}

void MessageServer::giveSeatBack(const QString& address)
{
    --m_clients;
    if (--m_clientsPerAddress[address] <= 0)
        m_clientsPerAddress.remove(address);
}

void MessageServer::finished(ClientConnection* connection)
{
    const QString address = connection->peer();
    m_pending.remove(connection->id());
    if (m_seated.remove(connection->id()))
        giveSeatBack(address);
    m_connections.remove(connection->id());
    if (!connection->quiet())
        logRepeating(QStringLiteral("connection from %1 closed").arg(address));
    connection->deleteLater();
}

// Once per address, reason and minute, with how many since, so that a flood
// does not flood the log.
void MessageServer::logRefusal(const QString& address, const QString& why)
{
    logRepeating(QStringLiteral("refusing connections from %1: %2").arg(address, why), 60);
}

} // namespace msgserver
