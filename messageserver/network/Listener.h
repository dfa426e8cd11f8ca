#pragma once

#include "messageserver/network/ProxyHeader.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QList>
#include <QTcpServer>
#include <functional>
#include <optional>

namespace msgserver {

// Balancers whose connections must begin with a PROXY header.
struct ProxyTrust {
    QList<AddressRange> from;
    int timeoutMs = 30000;
    // A header missing, malformed or late; the balancer's address and why.
    std::function<void(const QString& address, const QString& why)> refused;
};

// What the owner decides for each connection the moment it comes, before
// any object is made for it, so that a flood of refused peers costs no more
// than their sockets: a place held for it (taken over with the connection
// handed out), or a refusal.
struct Admission {
    // `client`: the address to count the connection under; null when not
    // known yet (a balancer's connection before its header) or when it is a
    // balancer's own. `peer`: whom to name in the log. False: refused.
    std::function<bool(const QHostAddress& client, const QHostAddress& peer)> hold;
    // A place held for a connection that went before it was handed out.
    std::function<void()> release;
    // What a refused peer in clear text is sent before the close; one that
    // wants TLS is closed without a word (it could read nothing else).
    QByteArray refusal;
};

// A community's listening socket. Each connection is admitted or refused by
// the owner as it comes (Admission); with TLS it is handed out before any
// handshake work, so that the caps are applied first; the owner begins the
// handshake.
//
// A connection from a trusted balancer is handed out only once its PROXY
// header has been read off, with the client's address that the header named
// attached (clientAddress()); one whose header is missing or wrong is closed.
// While it waits, it holds a place of its own.
class Listener : public QTcpServer {
    Q_OBJECT
public:
    // Listens with the system's longest queue of connections not yet
    // accepted (SOMAXCONN), not Qt's 50: in a burst, connections beyond the
    // queue would be dropped before the server ever saw them.
    explicit Listener(bool tls, QObject* parent = nullptr);

    bool servesTls() const { return m_tls; }
    void setAdmission(const Admission& admission) { m_admission = admission; }
    void trustProxies(const ProxyTrust& trust) { m_trust = trust; }
    // Closes the connections still waiting for their header and gives back
    // their places; before the listener goes while its owner stays.
    void dropWaiting();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    bool trusted(const QHostAddress& peer) const;
    void awaitHeader(int descriptor, const QHostAddress& balancer);
    // Hands out a connection for which a place is held, or refuses it.
    // `client`: the address a balancer's header named, else the peer's own;
    // `balancer`: null for a connection that came straight, or that the
    // balancer made for itself.
    void admit(int descriptor, const QHostAddress& client, const QHostAddress& balancer, qint64 waitedMs,
               bool balancersOwn = false);
    bool handOver(int descriptor, const QHostAddress& client, const QHostAddress& balancer, qint64 waitedMs,
                  bool balancersOwn);
    void refuse(int descriptor);

    bool m_tls;
    Admission m_admission;
    std::optional<ProxyTrust> m_trust;
};

// The client at the other end of a connection: the one its balancer named,
// else its peer, as it was when the connection was accepted (a peer that
// has reset the connection since has no address any more).
QHostAddress clientAddress(const QAbstractSocket& socket);
// The balancer that relayed the connection; null when it came straight.
QHostAddress balancerAddress(const QAbstractSocket& socket);
// Whether a balancer made the connection for itself (a health check: a
// PROXY header of the LOCAL command, or UNKNOWN).
bool isBalancersOwn(const QAbstractSocket& socket);
// The time spent on the connection before it was handed out.
qint64 headerWaitMs(const QAbstractSocket& socket);

} // namespace msgserver
