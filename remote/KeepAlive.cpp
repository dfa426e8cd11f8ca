/*
 * Runs one keep-alive exchange as a state machine driven by socket and timer signals. start opens
 * a plain or TLS socket, opened sends the hello, and answer either replies with a ping or ends the
 * round trip. nextStep restarts the single-shot deadline at each step, so a silent server ends as
 * Unreachable. finish is the only exit: it acts only while a step is pending, so later socket
 * signals or timeouts are ignored, then it drops the socket and emits finished.
 */
#include "remote/KeepAlive.h"

#include "wire/Error.h"
#include "wire/Protocol.h"

#include <QSslSocket>
#include <QTcpSocket>

namespace remote {

namespace {

// A hello, a pong or an error: small whatever the server sends.
constexpr qint64 MaxKeepAliveFrame = qint64(64) << 10;

} // namespace

KeepAlive::KeepAlive(QObject* parent) : QObject(parent), m_frames(MaxKeepAliveFrame)
{
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] { finish(Outcome::Unreachable); });
}

KeepAlive::~KeepAlive()
{
    cancel();
}

void KeepAlive::start(const SessionTicket& ticket, int stepTimeoutMs)
{
    if (pending())
        return;
    m_ticket = ticket;
    m_stepTimeoutMs = stepTimeoutMs;
    // A fresh reader discards bytes left over from an earlier round trip.
    m_frames = FrameReader(MaxKeepAliveFrame);
    // Connecting is entered before the early exits below, so pending() holds and the queued finish
    // calls are not ignored.
    nextStep(Step::Connecting);
    const bool tls = ticket.tlsPolicy.mode != TlsPolicy::Mode::Plain;
    // A session opened inside TLS is never shown in clear text: for this
    // client it has ended, as for a call (docs/protocol.md, "Encryption").
    if (!tls && ticket.tokenNeedsTls) {
        // The call is queued so finished arrives after start has returned, not inside the caller's
        // own call.
        QMetaObject::invokeMethod(
            this, [this] { finish(Outcome::SessionEnded); }, Qt::QueuedConnection);
        return;
    }
    try {
        if (tls) {
            std::unique_ptr<QSslSocket> socket = encryptedSocket(ticket.tlsPolicy);
            connect(socket.get(), &QSslSocket::encrypted, this, &KeepAlive::opened);
            socket->connectToHostEncrypted(ticket.host, ticket.port);
            m_socket = std::move(socket);
        } else {
            m_socket = std::make_unique<QTcpSocket>();
            connect(m_socket.get(), &QTcpSocket::connected, this, &KeepAlive::opened);
            m_socket->connectToHost(ticket.host, ticket.port);
        }
    } catch (const Error&) {
        QMetaObject::invokeMethod(
            this, [this] { finish(Outcome::Unreachable); }, Qt::QueuedConnection);
        return;
    }
    connect(m_socket.get(), &QTcpSocket::readyRead, this, &KeepAlive::readAnswers);
    connect(m_socket.get(), &QTcpSocket::errorOccurred, this, [this] { finish(Outcome::Unreachable); });
    connect(m_socket.get(), &QTcpSocket::disconnected, this, [this] { finish(Outcome::Unreachable); });
}

void KeepAlive::cancel()
{
    m_deadline.stop();
    dropSocket();
    m_step = Step::Idle;
}

void KeepAlive::nextStep(Step step)
{
    m_step = step;
    m_deadline.start(m_stepTimeoutMs);
}

void KeepAlive::opened()
{
    auto* tls = qobject_cast<QSslSocket*>(m_socket.get());
    // The certificate is judged only after the handshake; a refused peer counts as unreachable.
    if (tls && !peerAccepted(*tls, m_ticket.tlsPolicy)) {
        finish(Outcome::Unreachable);
        return;
    }
    protocol::Hello hello;
    hello.sessionToken = m_ticket.token;
    m_socket->write(encodeFrame(protocol::encode(hello)));
    nextStep(Step::Hello);
}

void KeepAlive::readAnswers()
{
    try {
        m_frames.append(m_socket->readAll());
        // answer may call finish, which drops the socket, so the loop stops as soon as the round
        // trip is over.
        while (pending() && m_socket) {
            const std::optional<QByteArray> payload = m_frames.next();
            // An incomplete frame waits for the next readyRead.
            if (!payload)
                return;
            answer(*payload);
        }
    } catch (const Error&) {
        finish(Outcome::Unreachable);
    }
}

void KeepAlive::answer(const QByteArray& payload)
{
    const QCborValue message = decodePayload(payload);
    const protocol::Kind kind = protocol::kindOf(message);
    if (kind == protocol::Kind::Error) {
        // Only the SessionEnded code ends the session; any other error reply means trying later.
        const bool ended = protocol::decodeError(message).code() == ErrorCode::SessionEnded;
        finish(ended ? Outcome::SessionEnded : Outcome::Unreachable);
        return;
    }
    if (m_step == Step::Hello && kind == protocol::Kind::Hello) {
        const protocol::Hello hello = protocol::decodeHello(message);
        if (hello.version != protocol::Version) {
            finish(Outcome::Unreachable);
        } else if (!hello.resumed) {
            // A hello that did not resume means the server no longer knows the token.
            finish(Outcome::SessionEnded);
        } else {
            m_socket->write(encodeFrame(protocol::encodePing()));
            nextStep(Step::Pong);
        }
        return;
    }
    // Any other message, or one out of order such as a pong during the Hello step, counts as
    // unreachable.
    finish(m_step == Step::Pong && kind == protocol::Kind::Pong ? Outcome::Kept : Outcome::Unreachable);
}

void KeepAlive::finish(Outcome outcome)
{
    if (!pending())
        return;
    cancel();
    emit finished(outcome);
}

// Closed at once and without a goodbye; deleted later, since this may run
// inside one of the socket's own signals.
void KeepAlive::dropSocket()
{
    if (!m_socket)
        return;
    // Signals are disconnected first, because abort may emit disconnected or errorOccurred while
    // the step is still pending, which would re-enter finish.
    m_socket->disconnect(this);
    m_socket->abort();
    // Released rather than reset, so the socket outlives the signal that may be running now.
    m_socket.release()->deleteLater();
}

} // namespace remote
