#include "messageserver/core/ClientConnection.h"

#include "messageserver/log/ServerLog.h"
#include "messageserver/network/Listener.h"
#include "wire/Protocol.h"

namespace protocol = remote::protocol;
using remote::ErrorCode;

namespace msgserver {

ClientConnection::ClientConnection(QTcpSocket* socket, SSL_CTX* tls, quint64 id, int community,
                                   ServerMethods& methods, const ConnectionLimits& limits, QObject* parent)
    : QObject(parent), m_channel(socket, tls, protocol::MaxRequestFrame, limits.channel()), m_id(id),
      m_methods(methods), m_limits(limits)
{
    m_context.community = community;
    m_context.peer = m_channel.peer();
    m_balancersOwn = isBalancersOwn(*socket);

    for (QTimer* timer : {&m_loginTimer, &m_idleTimer})
        timer->setSingleShot(true);
    connect(&m_loginTimer, &QTimer::timeout, this,
            [this] { refuse(ErrorCode::TimeLimit, QStringLiteral("Sign-in time limit reached")); });
    connect(&m_idleTimer, &QTimer::timeout, this,
            [this] { refuse(ErrorCode::TimeLimit, QStringLiteral("Idle time limit reached")); });
    // The time to sign in counts from the connection's start, a balancer's
    // header included.
    m_loginTimer.start(int(qMax<qint64>(1, m_limits.loginTimeoutMs - headerWaitMs(*socket))));

    m_channel.setReceiver(this);
    connect(&m_channel, &FrameChannel::finished, this, &ClientConnection::finished);
}

ClientConnection::~ClientConnection()
{
    m_channel.setReceiver(nullptr);
    if (m_cancelRequest)
        m_cancelRequest();
}

void ClientConnection::closing()
{
    for (QTimer* timer : {&m_loginTimer, &m_idleTimer})
        timer->stop();
    if (m_cancelRequest) {
        m_cancelRequest();
        m_cancelRequest = nullptr;
    }
}

void ClientConnection::inputPaused()
{
    if (m_context.signedIn() && takesFrames() && !m_idleTimer.isActive())
        m_idleTimer.start(m_limits.idleTimeoutMs);
}

void ClientConnection::frameArrived(const QByteArray& payload)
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
        logRepeating(QStringLiteral("error for %1: %2").arg(m_context.peer, e.message()));
        m_channel.sendError(e.code(), e.message());
    } catch (const remote::Error& e) {
        logRepeating(QStringLiteral("error for %1: %2").arg(m_context.peer, e.message()));
        m_channel.sendError(ErrorCode::BadRequest, e.message());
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
    // A balancer's own connection was not logged when it came: it is now
    // that it speaks.
    if (m_balancersOwn)
        logRepeating(QStringLiteral("connection from %1 on port %2, the balancer's own")
                         .arg(m_context.peer)
                         .arg(m_channel.socket().localPort()));
    logRepeating(QStringLiteral("hello from %1 on port %2: %3")
                     .arg(m_context.peer)
                     .arg(m_channel.socket().localPort())
                     .arg(hello.sessionToken.isEmpty() ? QStringLiteral("new session")
                                                       : QStringLiteral("continuing a session")));
    if (hello.sessionToken.isEmpty()) {
        m_channel.send(remote::encodeFrame(protocol::encodeServerHello(false)));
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
    case protocol::Kind::Head:
        m_methods.journalHead(m_context, protocol::decodeHeadRequest(message), responder());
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
    // The new state is taken even while closing: the place a sign-in took
    // goes with the connection, and comes free when it ends.
    if (outcome.context) {
        const bool before = m_context.signedIn();
        m_context = *outcome.context;
        if (!before && m_context.signedIn()) {
            m_loginTimer.stop();
            m_loginLeftMs = 0;
            emit signedInNow(outcome.seated);
        }
    }
    if (m_channel.isClosing())
        return;
    resumeLoginLimit();
    const bool more = outcome.stream && !outcome.close;
    // A worker reads the next piece while this one is encrypted and sent;
    // its answer comes through the event loop, after this one.
    if (more) {
        m_stream = std::move(outcome.stream);
        produceMore(outcome.frames.size());
    }
    m_channel.send(outcome.frames);
    if (outcome.close) {
        m_channel.close();
        return;
    }
    if (!more)
        m_channel.takeFrames(); // an answer always arrives from the event loop, never from inside the loop
}

// The next piece of an answer is made only when the peer has taken most of
// the previous ones (`inHand` bytes are about to be sent).
void ClientConnection::produceMore(qint64 inHand)
{
    if (!m_stream || m_busy || m_channel.isClosing())
        return;
    if (m_channel.waitingToSend() + inHand > m_channel.sendBound() - AnswerStream::PieceBudget)
        return;
    m_busy = true;
    auto stream = std::move(m_stream);
    m_stream.reset();
    m_methods.produce(stream, responder());
}

void ClientConnection::sent()
{
    if (m_stream)
        produceMore();
    else if (!m_busy)
        m_channel.takeFramesLater();
}

void ClientConnection::refuse(ErrorCode code, const QString& message)
{
    m_channel.refuse(code, message);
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
    if (m_context.signedIn() || m_loginLeftMs <= 0 || m_channel.isClosing())
        return;
    m_loginTimer.start(m_loginLeftMs);
    m_loginLeftMs = 0;
}

} // namespace msgserver
