#include "messageserver/ClientConnection.h"

#include "messageserver/ServerMethods.h"
#include "remote/Error.h"
#include "remote/Protocol.h"

#include <QDateTime>
#include <cstdio>

namespace protocol = remote::protocol;

namespace msgserver {

void logLine(const QString& line)
{
    const QByteArray text =
        (QDateTime::currentDateTime().toString(Qt::ISODate) + u' ' + line + u'\n').toUtf8();
    std::fwrite(text.constData(), 1, text.size(), stderr);
    std::fflush(stderr);
}

ClientConnection::ClientConnection(QTcpSocket* socket, int community, ServerMethods& methods,
                                   const ConnectionLimits& limits, QObject* parent)
    : QObject(parent), m_socket(socket), m_methods(methods), m_limits(limits),
      m_reader(protocol::MaxRequestFrame)
{
    m_socket->setParent(this);
    m_context.community = community;
    m_context.peer = socket->peerAddress().toString();
    logLine(QStringLiteral("connection from %1 on port %2").arg(m_context.peer).arg(socket->localPort()));

    for (QTimer* timer : {&m_loginTimer, &m_partialTimer, &m_idleTimer})
        timer->setSingleShot(true);
    connect(&m_loginTimer, &QTimer::timeout, this,
            [this] { refuse(QStringLiteral("Sign-in time limit reached")); });
    connect(&m_partialTimer, &QTimer::timeout, this,
            [this] { refuse(QStringLiteral("Incomplete message timed out")); });
    connect(&m_idleTimer, &QTimer::timeout, this,
            [this] { refuse(QStringLiteral("Idle time limit reached")); });
    m_loginTimer.start(m_limits.loginTimeoutMs);

    connect(m_socket, &QTcpSocket::readyRead, this, &ClientConnection::readFrames);
    connect(m_socket, &QTcpSocket::disconnected, this, &ClientConnection::finish);
}

ClientConnection::~ClientConnection() = default;

void ClientConnection::finish()
{
    if (m_finished)
        return;
    m_finished = m_closing = true;
    logLine(QStringLiteral("connection from %1 closed").arg(m_context.peer));
    emit finished();
}

void ClientConnection::readFrames()
{
    if (m_closing)
        return;
    m_reader.append(m_socket->readAll());
    // Answer one request at a time, in order; a request waiting for a password
    // check holds back the ones after it.
    while (!m_busy && !m_closing) {
        std::optional<QByteArray> payload;
        QCborValue message;
        try {
            payload = m_reader.next();
            if (!payload)
                break;
            message = remote::decodePayload(*payload);
        } catch (const remote::Error& e) {
            refuse(e.message());
            return;
        }
        handle(message);
    }
    armTimers();
}

void ClientConnection::armTimers()
{
    if (m_closing)
        return;
    if (m_reader.hasPartial() && !m_partialTimer.isActive())
        m_partialTimer.start(m_limits.partialFrameTimeoutMs);
    else if (!m_reader.hasPartial())
        m_partialTimer.stop();
    if (m_context.signedIn()) {
        m_loginTimer.stop();
        m_idleTimer.start(m_limits.idleTimeoutMs);
    }
}

void ClientConnection::handle(const QCborValue& message)
{
    try {
        const protocol::Kind kind = protocol::kindOf(message);
        if (!m_greeted) {
            if (kind != protocol::Kind::Hello)
                throw remote::Error(QStringLiteral("The first message must be a hello"));
            const protocol::Hello hello = protocol::decodeHello(message);
            if (hello.version != protocol::Version) {
                refuse(QStringLiteral("Protocol version %1 is not supported; this server speaks %2")
                           .arg(hello.version)
                           .arg(protocol::Version));
                return;
            }
            m_greeted = true;
            protocol::Hello answer;
            answer.resumed = !hello.sessionToken.isEmpty() && m_methods.resume(m_context, hello.sessionToken);
            send(protocol::encode(answer));
            return;
        }
        m_methods.touch(m_context);
        switch (kind) {
        case protocol::Kind::Call: {
            // A throttled login may take longer than the sign-in limit: the
            // limit counts only while the server waits for the client.
            const bool waitingForLogin = m_loginTimer.isActive();
            m_loginTimer.stop();
            m_busy = true;
            QPointer<ClientConnection> self(this);
            m_methods.call(this, m_context, protocol::decodeCall(message),
                           [self, waitingForLogin](const QCborMap& answer) {
                               if (!self)
                                   return;
                               self->m_busy = false;
                               if (waitingForLogin && !self->m_context.signedIn())
                                   self->m_loginTimer.start(self->m_limits.loginTimeoutMs);
                               self->send(answer);
                               self->readFrames();
                           });
            return;
        }
        case protocol::Kind::Fetch:
            send(m_methods.fetch(m_context, protocol::decodeFetch(message)));
            return;
        case protocol::Kind::Bye:
            m_methods.endSession(m_context);
            close();
            return;
        default:
            throw remote::Error(QStringLiteral("Unexpected message"));
        }
    } catch (const remote::Error& e) {
        m_busy = false;
        logLine(QStringLiteral("error for %1: %2").arg(m_context.peer, e.message()));
        send(protocol::encodeError(remote::ErrorCode::BadRequest, e.message()));
    }
}

void ClientConnection::send(const QCborMap& message)
{
    if (m_closing)
        return;
    m_socket->write(remote::encodeFrame(message));
}

void ClientConnection::refuse(const QString& error)
{
    if (m_closing)
        return;
    logLine(QStringLiteral("closing connection from %1: %2").arg(m_context.peer, error));
    send(protocol::encodeError(remote::ErrorCode::TimeLimit, error));
    close();
}

void ClientConnection::close()
{
    if (m_closing)
        return;
    m_closing = true;
    m_loginTimer.stop();
    m_partialTimer.stop();
    m_idleTimer.stop();
    // What is queued still goes out, but a peer that stops reading does not
    // keep the connection.
    QTimer::singleShot(m_limits.partialFrameTimeoutMs, this, [this] { m_socket->abort(); });
    m_socket->disconnectFromHost();
    if (m_socket->state() == QAbstractSocket::UnconnectedState)
        finish();
}

} // namespace msgserver
