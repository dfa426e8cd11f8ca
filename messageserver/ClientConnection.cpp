#include "messageserver/ClientConnection.h"

#include "messageserver/Listener.h"
#include "remote/Protocol.h"

#include <QDateTime>
#include <cstdio>

#include <sys/socket.h>

namespace protocol = remote::protocol;
using remote::ErrorCode;

namespace msgserver {

void logLine(const QString& line)
{
    const QByteArray text =
        (QDateTime::currentDateTime().toString(Qt::ISODate) + u' ' + line + u'\n').toUtf8();
    std::fwrite(text.constData(), 1, text.size(), stderr);
    std::fflush(stderr);
}

ClientConnection::ClientConnection(QTcpSocket* socket, quint64 id, int community, ServerMethods& methods,
                                   const ConnectionLimits& limits, QObject* parent)
    : QObject(parent), m_socket(socket), m_tls(qobject_cast<QSslSocket*>(socket)), m_id(id),
      m_methods(methods), m_limits(limits), m_reader(protocol::MaxRequestFrame)
{
    m_socket->setParent(this);
    // Qt reads no further ahead than this: beyond it, the peer's requests
    // wait in the network's buffers.
    m_socket->setReadBufferSize(m_limits.readBufferSize);
    m_context.community = community;
    m_context.peer = clientAddress(*socket).toString();

    for (QTimer* timer : {&m_loginTimer, &m_partialTimer, &m_idleTimer, &m_sendTimer})
        timer->setSingleShot(true);
    connect(&m_loginTimer, &QTimer::timeout, this,
            [this] { refuse(ErrorCode::TimeLimit, QStringLiteral("Sign-in time limit reached")); });
    connect(&m_partialTimer, &QTimer::timeout, this,
            [this] { refuse(ErrorCode::TimeLimit, QStringLiteral("Incomplete message timed out")); });
    connect(&m_idleTimer, &QTimer::timeout, this,
            [this] { refuse(ErrorCode::TimeLimit, QStringLiteral("Idle time limit reached")); });
    // A peer that takes none of its answers gets nothing more: not even an
    // error would reach it.
    connect(&m_sendTimer, &QTimer::timeout, this, [this] {
        logLine(QStringLiteral("cutting off %1: it took no answer for %2 s")
                    .arg(m_context.peer)
                    .arg(m_limits.sendTimeoutMs / 1000));
        m_closing = true;
        m_socket->abort();
        finish();
    });
    // The time to sign in counts from the connection's start, a balancer's
    // header included.
    m_loginTimer.start(int(qMax<qint64>(1, m_limits.loginTimeoutMs - headerWaitMs(*socket))));

    connect(m_socket, &QTcpSocket::readyRead, this, &ClientConnection::processInput);
    // Over TLS an answer has left only when its encrypted bytes have: taken
    // into the socket's encryption alone, it still waits for the peer.
    if (m_tls)
        connect(m_tls, &QSslSocket::encryptedBytesWritten, this, &ClientConnection::bytesWritten);
    else
        connect(m_socket, &QTcpSocket::bytesWritten, this, &ClientConnection::bytesWritten);
    connect(m_socket, &QTcpSocket::disconnected, this, &ClientConnection::finish);
}

ClientConnection::~ClientConnection()
{
    if (m_cancelRequest)
        m_cancelRequest();
}

void ClientConnection::finish()
{
    if (m_finished)
        return;
    m_finished = m_closing = true;
    for (QTimer* timer : {&m_loginTimer, &m_partialTimer, &m_idleTimer, &m_sendTimer})
        timer->stop();
    if (m_cancelRequest) {
        m_cancelRequest();
        m_cancelRequest = nullptr;
    }
    emit finished();
}

// Over TLS, answers wait twice: to be encrypted, and encrypted to be sent.
qint64 ClientConnection::waitingToSend() const
{
    qint64 waiting = m_socket->bytesToWrite();
    if (m_tls && m_tls->mode() != QSslSocket::UnencryptedMode)
        waiting += m_tls->encryptedBytesToWrite();
    return waiting;
}

bool ClientConnection::handshaking() const
{
    return m_tls && !m_tls->isEncrypted();
}

bool ClientConnection::roomToSend() const
{
    return waitingToSend() < m_limits.sendBound;
}

// Answering happens later, from the event loop: this loop never runs inside
// itself, whatever the number of requests that wait.
void ClientConnection::scheduleInput()
{
    if (m_inputScheduled || m_closing)
        return;
    m_inputScheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_inputScheduled = false;
            processInput();
        },
        Qt::QueuedConnection);
}

void ClientConnection::processInput()
{
    while (!m_closing && !m_busy && !m_stream && roomToSend()) {
        const std::optional<QByteArray> payload = nextFrame();
        if (!payload)
            break;
        handle(*payload);
    }
    armTimers();
}

std::optional<QByteArray> ClientConnection::nextFrame()
{
    try {
        for (;;) {
            if (std::optional<QByteArray> payload = m_reader.next())
                return payload;
            if (m_socket->bytesAvailable() == 0)
                return std::nullopt;
            m_reader.append(m_socket->read(qMin<qint64>(m_socket->bytesAvailable(), 64 << 10)));
        }
    } catch (const remote::Error& e) {
        refuse(ErrorCode::BadRequest, e.message());
        return std::nullopt;
    }
}

void ClientConnection::armTimers()
{
    if (m_closing)
        return;
    // A frame's time counts from its first byte, and only while we read.
    if (m_reader.hasPartial() && !m_busy && !m_stream) {
        if (!m_partialTimer.isActive())
            m_partialTimer.start(m_limits.partialFrameTimeoutMs);
    } else {
        m_partialTimer.stop();
    }
    if (m_context.signedIn() && !m_busy && !m_stream && !m_idleTimer.isActive())
        m_idleTimer.start(m_limits.idleTimeoutMs);
}

void ClientConnection::handle(const QByteArray& payload)
{
    QCborValue message;
    protocol::Kind kind;
    try {
        message = remote::decodePayload(payload);
        kind = protocol::kindOf(message);
    } catch (const remote::Error& e) {
        // Not a message at all: whatever follows cannot be trusted either.
        refuse(ErrorCode::BadRequest, e.message());
        return;
    }
    if (!m_greeted)
        return greet(message);
    m_idleTimer.stop();
    try {
        dispatch(kind, message);
    } catch (const remote::ServerError& e) {
        logLine(QStringLiteral("error for %1: %2").arg(m_context.peer, e.message()));
        sendError(e.code(), e.message());
    } catch (const remote::Error& e) {
        logLine(QStringLiteral("error for %1: %2").arg(m_context.peer, e.message()));
        sendError(ErrorCode::BadRequest, e.message());
    }
}

// The first message must be a hello, else the connection closes.
void ClientConnection::greet(const QCborValue& message)
{
    protocol::Hello hello;
    try {
        if (protocol::kindOf(message) != protocol::Kind::Hello)
            throw remote::Error(QStringLiteral("The first message must be a hello"));
        hello = protocol::decodeHello(message);
    } catch (const remote::Error& e) {
        refuse(ErrorCode::BadRequest, e.message());
        return;
    }
    if (hello.version != protocol::Version) {
        refuse(ErrorCode::UnsupportedVersion,
               QStringLiteral("Protocol version %1 is not supported; this server speaks %2")
                   .arg(hello.version)
                   .arg(protocol::Version));
        return;
    }
    m_greeted = true;
    logLine(QStringLiteral("hello from %1 on port %2: %3")
                .arg(m_context.peer)
                .arg(m_socket->localPort())
                .arg(hello.sessionToken.isEmpty() ? QStringLiteral("new session")
                                                  : QStringLiteral("continuing a session")));
    if (hello.sessionToken.isEmpty()) {
        send(remote::encodeFrame(protocol::encode(protocol::Hello{})));
        return;
    }
    m_busy = true;
    pauseLoginLimit();
    m_methods.resume(m_context, hello.sessionToken, responder());
}

void ClientConnection::dispatch(protocol::Kind kind, const QCborValue& message)
{
    switch (kind) {
    case protocol::Kind::Call: {
        const protocol::Call call = protocol::decodeCall(message);
        m_methods.touch(m_context);
        m_cancelRequest = m_methods.call(m_context, call, responder());
        // Only a password check, which the throttle may hold for seconds,
        // stops the clock; quick calls before sign-in never extend it.
        if (m_cancelRequest)
            pauseLoginLimit();
        break;
    }
    case protocol::Kind::Fetch:
        m_methods.touch(m_context);
        m_methods.fetch(m_context, protocol::decodeFetch(message), responder());
        break;
    case protocol::Kind::Ping:
        m_methods.touch(m_context);
        m_methods.ping(m_context, responder());
        break;
    case protocol::Kind::Bye:
        m_methods.bye(m_context, responder());
        break;
    default:
        throw remote::Error(QStringLiteral("Unexpected message"));
    }
    m_busy = true;
}

Respond ClientConnection::responder()
{
    return [deliverer = m_deliverer, id = m_id](Outcome outcome) {
        deliverer(id, std::move(outcome));
    };
}

void ClientConnection::deliver(Outcome outcome)
{
    m_busy = false;
    m_cancelRequest = nullptr;
    if (m_closing)
        return;
    if (outcome.context) {
        const bool before = m_context.signedIn();
        m_context = *outcome.context;
        if (!before && m_context.signedIn()) {
            m_loginTimer.stop();
            m_loginLeftMs = 0;
            emit signedInNow();
            if (m_closing)
                return;
        }
    }
    resumeLoginLimit();
    send(outcome.frames);
    if (outcome.close) {
        close();
        return;
    }
    m_stream = std::move(outcome.stream);
    if (m_stream)
        produceMore();
    else
        processInput(); // an answer always arrives from the event loop, never from inside this loop
}

// The next piece of an answer is made only when the peer has taken most of
// the previous ones.
void ClientConnection::produceMore()
{
    if (!m_stream || m_busy || m_closing)
        return;
    if (waitingToSend() > m_limits.sendBound - AnswerStream::PieceBudget)
        return;
    m_busy = true;
    auto stream = std::move(m_stream);
    m_stream.reset();
    m_methods.produce(stream, responder());
}

void ClientConnection::bytesWritten()
{
    if (m_closing) {
        halfCloseWhenSent();
        return;
    }
    if (waitingToSend() > 0)
        m_sendTimer.start(m_limits.sendTimeoutMs);
    else
        m_sendTimer.stop();
    if (m_stream)
        produceMore();
    else if (!m_busy)
        scheduleInput();
}

void ClientConnection::send(const QByteArray& frames)
{
    if (m_closing || frames.isEmpty())
        return;
    m_socket->write(frames);
    // Written to the network now rather than at the next turn of the event
    // loop, which with many connections costs a poll of them all.
    m_socket->flush();
    if (m_socket->bytesToWrite() > 0 && !m_sendTimer.isActive())
        m_sendTimer.start(m_limits.sendTimeoutMs);
}

void ClientConnection::sendError(ErrorCode code, const QString& message)
{
    send(remote::encodeFrame(protocol::encodeError(code, message)));
}

void ClientConnection::refuse(ErrorCode code, const QString& message)
{
    if (m_closing)
        return;
    logLine(QStringLiteral("closing connection from %1: %2").arg(m_context.peer, message));
    sendError(code, message);
    close();
}

void ClientConnection::close()
{
    if (m_closing)
        return;
    m_closing = true;
    for (QTimer* timer : {&m_loginTimer, &m_partialTimer, &m_idleTimer})
        timer->stop();
    if (m_cancelRequest) {
        m_cancelRequest();
        m_cancelRequest = nullptr;
    }
    // Nothing can reach a peer that has not finished its TLS handshake.
    if (handshaking()) {
        m_socket->abort();
        finish();
        return;
    }
    // What is queued still goes out, but a peer that stops reading does not
    // keep the connection.
    QTimer::singleShot(m_limits.partialFrameTimeoutMs, this, [this] {
        m_socket->abort();
        finish();
    });
    // Requests that keep coming are read and dropped: a socket closed with
    // unread bytes would be reset, and the peer could lose our last answer
    // (the error that says why) before reading it.
    disconnect(m_socket, &QTcpSocket::readyRead, this, nullptr);
    connect(m_socket, &QTcpSocket::readyRead, this, [this] { m_socket->readAll(); });
    m_socket->readAll();
    halfCloseWhenSent();
}

// Once every answer is out, the sending side closes; the peer sees the end,
// closes its side, and the connection is finished.
void ClientConnection::halfCloseWhenSent()
{
    if (m_finished)
        return;
    m_socket->flush();
    if (waitingToSend() > 0)
        return; // bytesWritten() comes back here
    if (m_socket->state() != QAbstractSocket::ConnectedState || m_socket->socketDescriptor() < 0) {
        finish();
        return;
    }
    ::shutdown(int(m_socket->socketDescriptor()), SHUT_WR);
}

void ClientConnection::pauseLoginLimit()
{
    if (!m_loginTimer.isActive())
        return;
    m_loginLeftMs = qMax(1, m_loginTimer.remainingTime());
    m_loginTimer.stop();
}

void ClientConnection::resumeLoginLimit()
{
    if (m_context.signedIn() || m_loginLeftMs <= 0 || m_closing)
        return;
    m_loginTimer.start(m_loginLeftMs);
    m_loginLeftMs = 0;
}

} // namespace msgserver
