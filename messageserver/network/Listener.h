#pragma once

#include "messageserver/network/ProxyHeader.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QList>
#include <QSslConfiguration>
#include <QTcpServer>
#include <functional>
#include <optional>

namespace msgserver {

// Balancers whose connections must begin with a PROXY header, and what the
// listener asks of its owner while it waits for one.
struct ProxyTrust {
    QList<AddressRange> from;
    int timeoutMs = 30000;
    // A place among the connections signing in, or false when none is free.
    std::function<bool()> reserve;
    std::function<void()> release;
    std::function<void(const QString& address, const QString& why)> refused;
};

// A community's listening socket. With TLS it hands out each connection as a
// QSslSocket whose handshake has not begun, so that the caps are applied
// before any handshake work and a refused peer costs no more than a socket;
// the owner begins the handshake for the connections it keeps.
//
// A connection from a trusted balancer is handed out only once its PROXY
// header has been read off, with the client's address that the header named
// attached (clientAddress()); one whose header is missing or wrong is closed.
class Listener : public QTcpServer {
    Q_OBJECT
public:
    explicit Listener(const std::optional<QSslConfiguration>& tls, QObject* parent = nullptr);

    bool servesTls() const { return m_tls.has_value(); }
    void trustProxies(const ProxyTrust& trust) { m_trust = trust; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    std::optional<QHostAddress> trustedBalancer(int descriptor) const;
    void awaitHeader(int descriptor, const QHostAddress& balancer);
    // `client`: the address a balancer's header named; null for a connection
    // that came straight, or that the balancer made for itself.
    bool handOver(int descriptor, const QHostAddress& client, const QHostAddress& balancer, qint64 waitedMs);

    std::optional<QSslConfiguration> m_tls;
    std::optional<ProxyTrust> m_trust;
};

// The client at the other end of a connection: the one its balancer named,
// else its peer.
QHostAddress clientAddress(const QAbstractSocket& socket);
// The balancer that relayed the connection; null when it came straight.
QHostAddress balancerAddress(const QAbstractSocket& socket);
// The time spent on the connection before it was handed out.
qint64 headerWaitMs(const QAbstractSocket& socket);

} // namespace msgserver
