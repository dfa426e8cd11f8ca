#include "messageserver/network/Listener.h"

#include "messageserver/network/ProxyHeaderReader.h"

#include <QTcpSocket>
#include <QVariant>

#include <algorithm>

#include <sys/socket.h>
#include <unistd.h>

namespace msgserver {

namespace {

const char* const ClientProperty = "tamarelClient";
const char* const BalancerProperty = "tamarelBalancer";
const char* const WaitedProperty = "tamarelWaitedMs";
const char* const OwnProperty = "tamarelBalancersOwn";

// The peer of an accepted descriptor; null when it has gone already.
QHostAddress peerOf(int descriptor)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return QHostAddress();
    return plainAddress(QHostAddress(reinterpret_cast<const sockaddr*>(&storage)));
}

} // namespace

QHostAddress clientAddress(const QAbstractSocket& socket)
{
    const QVariant client = socket.property(ClientProperty);
    return client.isValid() ? client.value<QHostAddress>() : socket.peerAddress();
}

bool isBalancersOwn(const QAbstractSocket& socket)
{
    return socket.property(OwnProperty).toBool();
}

QHostAddress balancerAddress(const QAbstractSocket& socket)
{
    return socket.property(BalancerProperty).value<QHostAddress>();
}

qint64 headerWaitMs(const QAbstractSocket& socket)
{
    return socket.property(WaitedProperty).toLongLong();
}

Listener::Listener(bool tls, QObject* parent) : QTcpServer(parent), m_tls(tls)
{
    setListenBacklogSize(SOMAXCONN);
}

// A peer that is gone before it was accepted (a probe that connected and
// reset) is closed without a word: there is no one to serve or to log.
void Listener::incomingConnection(qintptr descriptor)
{
    const QHostAddress peer = peerOf(int(descriptor));
    if (peer.isNull()) {
        ::close(int(descriptor));
        return;
    }
    if (trusted(peer)) {
        awaitHeader(int(descriptor), peer);
        return;
    }
    admit(int(descriptor), peer, QHostAddress(), 0);
}

bool Listener::trusted(const QHostAddress& peer) const
{
    if (!m_trust)
        return false;
    return std::any_of(m_trust->from.cbegin(), m_trust->from.cend(),
                       [&](const AddressRange& range) { return range.contains(peer); });
}

void Listener::admit(int descriptor, const QHostAddress& client, const QHostAddress& balancer,
                     qint64 waitedMs, bool balancersOwn)
{
    if (m_admission.hold && !m_admission.hold(balancersOwn ? QHostAddress() : client, client)) {
        refuse(descriptor);
        return;
    }
    if (!handOver(descriptor, client, balancer, waitedMs, balancersOwn) && m_admission.release)
        m_admission.release();
}

// Refused at once, on the descriptor: no socket object, no turn of the
// event loop. What the peer sent meanwhile is read first, so that the close
// does not reset the connection under the refusal.
void Listener::refuse(int descriptor)
{
    if (!m_tls && !m_admission.refusal.isEmpty()) {
        char sink[1024];
        while (::recv(descriptor, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        ::send(descriptor, m_admission.refusal.constData(), size_t(m_admission.refusal.size()),
               MSG_DONTWAIT | MSG_NOSIGNAL);
        ::shutdown(descriptor, SHUT_WR);
    }
    ::close(descriptor);
}

// Waiting connections hold a place among those signing in, so that a flood
// through a balancer is bounded like any other.
void Listener::awaitHeader(int descriptor, const QHostAddress& balancer)
{
    if (m_admission.hold && !m_admission.hold(QHostAddress(), balancer)) {
        ::close(descriptor);
        return;
    }
    const auto release = [this] {
        if (m_admission.release)
            m_admission.release();
    };
    auto* reader = new ProxyHeaderReader(descriptor, m_trust->timeoutMs, this);
    // A balancer's own connection (its health check) names no client: it
    // is the balancer's, and is told apart so that it stays quiet.
    connect(reader, &ProxyHeaderReader::received, this,
            [this, reader, balancer, release](int handed, const QHostAddress& client) {
                reader->deleteLater();
                release();
                const bool own = client.isNull();
                admit(handed, own ? balancer : client, own ? QHostAddress() : balancer, reader->elapsedMs(),
                      own);
            });
    connect(reader, &ProxyHeaderReader::failed, this, [this, reader, balancer, release](const QString& why) {
        reader->deleteLater();
        release();
        m_trust->refused(balancer.toString(), why);
    });
    // Closed before a single byte: a check that only connects, not a fault.
    connect(reader, &ProxyHeaderReader::vanished, this, [reader, release] {
        reader->deleteLater();
        release();
    });
}

void Listener::dropWaiting()
{
    for (ProxyHeaderReader* reader : findChildren<ProxyHeaderReader*>(Qt::FindDirectChildrenOnly)) {
        if (!reader->waiting())
            continue;  // done, and its place given back already
        delete reader; // closes its descriptor
        if (m_admission.release)
            m_admission.release();
    }
}

bool Listener::handOver(int descriptor, const QHostAddress& client, const QHostAddress& balancer,
                        qint64 waitedMs, bool balancersOwn)
{
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        ::close(descriptor);
        return false;
    }
    socket->setProperty(ClientProperty, QVariant::fromValue(client));
    if (!balancer.isNull())
        socket->setProperty(BalancerProperty, QVariant::fromValue(balancer));
    socket->setProperty(OwnProperty, balancersOwn);
    socket->setProperty(WaitedProperty, waitedMs);
    addPendingConnection(socket);
    return true;
}

} // namespace msgserver
