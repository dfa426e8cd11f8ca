#pragma once

#include <QSslConfiguration>
#include <QTcpServer>
#include <optional>

namespace msgserver {

// A community's listening socket. With TLS it hands out each connection as a
// QSslSocket whose handshake has not begun, so that the caps are applied
// before any handshake work and a refused peer costs no more than a socket;
// the owner begins the handshake for the connections it keeps.
class Listener : public QTcpServer {
    Q_OBJECT
public:
    explicit Listener(const std::optional<QSslConfiguration>& tls, QObject* parent = nullptr);

    bool servesTls() const { return m_tls.has_value(); }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    std::optional<QSslConfiguration> m_tls;
};

} // namespace msgserver
