#include "messageserver/network/Listener.h"

#include "messageserver/network/ProxyHeaderReader.h"

#include <QSslSocket>

#include <sys/socket.h>
#include <unistd.h>

namespace msgserver {

namespace {

const char* const ClientProperty = "tamarelClient";
const char* const BalancerProperty = "tamarelBalancer";
const char* const WaitedProperty = "tamarelWaitedMs";

} // namespace

QHostAddress clientAddress(const QAbstractSocket& socket)
{
    const QVariant client = socket.property(ClientProperty);
    return client.isValid() ? client.value<QHostAddress>() : socket.peerAddress();
}

QHostAddress balancerAddress(const QAbstractSocket& socket)
{
    return socket.property(BalancerProperty).value<QHostAddress>();
}

qint64 headerWaitMs(const QAbstractSocket& socket)
{
    return socket.property(WaitedProperty).toLongLong();
}

Listener::Listener(const std::optional<QSslConfiguration>& tls, QObject* parent)
    : QTcpServer(parent), m_tls(tls)
{}

void Listener::incomingConnection(qintptr descriptor)
{
    if (const std::optional<QHostAddress> balancer = trustedBalancer(int(descriptor))) {
        awaitHeader(int(descriptor), *balancer);
        return;
    }
    handOver(int(descriptor), QHostAddress(), QHostAddress(), 0);
}

std::optional<QHostAddress> Listener::trustedBalancer(int descriptor) const
{
    if (!m_trust)
        return std::nullopt;
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return std::nullopt; // gone already: the socket will find out
    const QHostAddress peer = plainAddress(QHostAddress(reinterpret_cast<const sockaddr*>(&storage)));
    for (const AddressRange& range : std::as_const(m_trust->from)) {
        if (range.contains(peer))
            return peer;
    }
    return std::nullopt;
}

// Waiting connections hold a place among those signing in, so that a flood
// through a balancer is bounded like any other.
void Listener::awaitHeader(int descriptor, const QHostAddress& balancer)
{
    if (!m_trust->reserve()) {
        m_trust->refused(balancer.toString(), QStringLiteral("too many connections signing in"));
        ::close(descriptor);
        return;
    }
    auto* reader = new ProxyHeaderReader(descriptor, m_trust->timeoutMs, this);
    connect(reader, &ProxyHeaderReader::received, this,
            [this, reader, balancer](int handed, const QHostAddress& client) {
                reader->deleteLater();
                m_trust->release();
                if (handOver(handed, client, balancer, reader->elapsedMs()))
                    emit newConnection();
            });
    connect(reader, &ProxyHeaderReader::failed, this, [this, reader, balancer](const QString& why) {
        reader->deleteLater();
        m_trust->release();
        m_trust->refused(balancer.toString(), why);
    });
}

bool Listener::handOver(int descriptor, const QHostAddress& client, const QHostAddress& balancer,
                        qint64 waitedMs)
{
    QTcpSocket* socket = m_tls ? new QSslSocket(this) : new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        ::close(descriptor);
        return false;
    }
    if (!client.isNull()) {
        socket->setProperty(ClientProperty, QVariant::fromValue(client));
        socket->setProperty(BalancerProperty, QVariant::fromValue(balancer));
    }
    socket->setProperty(WaitedProperty, waitedMs);
    if (auto* tls = qobject_cast<QSslSocket*>(socket))
        tls->setSslConfiguration(*m_tls);
    addPendingConnection(socket);
    return true;
}

} // namespace msgserver
