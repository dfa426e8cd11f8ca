/*
 * Without TLS, QTcpServer's own plain socket is used. With TLS, the descriptor becomes a
 * QSslSocket carrying the configuration, queued before any handshake.
 */
#include "messageserver/Listener.h"

#include <QSslSocket>

#include <unistd.h>

namespace msgserver {

Listener::Listener(const std::optional<QSslConfiguration>& tls, QObject* parent)
    : QTcpServer(parent), m_tls(tls)
{}

void Listener::incomingConnection(qintptr descriptor)
{
    if (!m_tls) {
        QTcpServer::incomingConnection(descriptor);
        return;
    }
    auto* socket = new QSslSocket(this);
    // The descriptor is closed so the failed connection stays open nowhere.
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        ::close(int(descriptor));
        return;
    }
    socket->setSslConfiguration(*m_tls);
    addPendingConnection(socket);
}

} // namespace msgserver
