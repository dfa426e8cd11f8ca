#include "remote/Connection.h"

#include "remote/Deadline.h"
#include "remote/TlsStream.h"
#include "wire/Error.h"
#include "wire/Frame.h"

#include <QDebug>
#include <QScopeGuard>
#include <QTcpSocket>

namespace remote {

QString ConnectionParams::value(const QString& name) const
{
    for (const auto& item : m_items) {
        if (item.first.compare(name, Qt::CaseInsensitive) == 0)
            return item.second;
    }
    return QString();
}

void ConnectionParams::setValue(const QString& name, const QString& value)
{
    for (auto& item : m_items) {
        if (item.first.compare(name, Qt::CaseInsensitive) == 0) {
            item.second = value;
            return;
        }
    }
    m_items.append({name, value});
}

QString invalidAnswerText()
{
    return QStringLiteral("El servidor ha enviado una respuesta no válida");
}

Connection::Connection() = default;

Connection::~Connection()
{
    try {
        setConnected(false);
    } catch (...) {
        // Nothing can be reported while the program ends.
    }
}

bool Connection::connected() const
{
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

void Connection::setConnected(bool wanted)
{
    if (wanted) {
        ensureOpen();
        return;
    }
    if (!m_socket)
        return;
    if (connected() && hasSession()) {
        // Orderly goodbye: the server ends the session.
        m_stream->write(encodeFrame(protocol::encodeBye()));
        m_socket->waitForBytesWritten(1000);
        if (m_openEncrypted)
            m_stream->close(); // TLS's own goodbye first, then the socket's
        else
            m_socket->disconnectFromHost();
        if (m_socket->state() != QAbstractSocket::UnconnectedState)
            m_socket->waitForDisconnected(1000);
    }
    m_sessionToken.clear();
    dropSocket();
}

void Connection::dropSocket()
{
    if (m_socket)
        m_socket->abort();
    m_socket = nullptr;
    m_stream.reset();
    m_openHost.clear();
    m_openPort.clear();
    m_openEncrypted = false;
    m_sessionStart.reset();
}

std::unique_ptr<QTcpSocket> Connection::connectPlain(const QString& host, quint16 port, int timeoutMs)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(host, port);
    if (!socket->waitForConnected(timeoutMs)) {
        throw ConnectionError(QStringLiteral("No se pudo conectar con %1:%2: %3")
                                  .arg(host)
                                  .arg(port)
                                  .arg(socket->errorString()));
    }
    return socket;
}

namespace {

quint16 portOf(const QString& text)
{
    bool ok = false;
    const uint port = text.toUInt(&ok);
    if (!ok || port == 0 || port > 65535)
        throw ConnectionError(QStringLiteral("'%1' no es un puerto válido").arg(text));
    return quint16(port);
}

} // namespace

void Connection::open(int timeoutMs)
{
    dropSocket();
    if (m_beforeConnect)
        m_beforeConnect();
    const QString host = m_params.value(QStringLiteral("HostName"));
    const QString portText = m_params.value(QStringLiteral("Port"));
    const quint16 port = portOf(portText);

    const bool tls = m_tlsPolicy.mode != TlsPolicy::Mode::Plain;
    if (tls) {
        std::unique_ptr<TlsStream> stream =
            connectEncrypted(host, port, m_tlsPolicy, QDeadlineTimer(timeoutMs));
        m_socket = &stream->socket();
        m_stream = std::move(stream);
    } else {
        std::unique_ptr<QTcpSocket> socket = connectPlain(host, port, timeoutMs);
        m_socket = socket.get();
        m_stream = std::move(socket);
    }
    // Qt reads no further ahead of us than this, whatever the server sends:
    // a large document costs the client a bounded amount of memory.
    m_socket->setReadBufferSize(tls ? TlsReadAheadBytes : ReadAheadBytes);
    m_openHost = host;
    m_openPort = portText;
    m_openEncrypted = tls;

    // A session opened inside TLS would be readable on the way in clear text:
    // it is not presented, and so it has ended for this connection.
    const bool withheld = !tls && m_sessionNeedsTls && !m_sessionToken.isEmpty();
    if (withheld)
        m_sessionToken.clear();
    protocol::Hello hello;
    hello.sessionToken = m_sessionToken;
    protocol::Hello answer;
    try {
        answer = protocol::decodeHello(exchange(protocol::encode(hello), timeoutMs));
    } catch (const ProtocolError& e) {
        throw invalidAnswer(e);
    } catch (...) {
        dropSocket();
        throw;
    }
    if (answer.version != protocol::Version) {
        dropSocket();
        throw ConnectionError(QStringLiteral("El servidor usa la versión %1 del protocolo, no la %2")
                                  .arg(answer.version)
                                  .arg(protocol::Version));
    }
    // A session that the server no longer knows is over: the caller hears it
    // once, and the connection goes on as one that has not signed in.
    if (withheld || (!m_sessionToken.isEmpty() && !answer.resumed)) {
        m_sessionToken.clear();
        throw ServerError(QStringLiteral("La sesión ha terminado"), ErrorCode::SessionEnded);
    }
    if (answer.resumed)
        m_sessionStart = SessionStart::Continued;
}

namespace {

QString lostConnectionText()
{
    return QStringLiteral("Se ha perdido la conexión con el servidor");
}

} // namespace

// Every path that drops the socket leaves no stream: a request finds out here
// rather than writing to nothing.
void Connection::send(const QCborMap& request)
{
    if (!m_stream)
        throw ConnectionError(lostConnectionText());
    m_stream->write(encodeFrame(request));
}

// The next frame's payload, valid until the next is read. Bytes keep the
// wait alive: only a silence of `timeoutMs` ends it, unless it is the
// longest wait in all.
const QByteArray& Connection::readPayload(int timeoutMs, qint64 maxFrame, bool inAll)
{
    if (m_payload.capacity() > KeptPayloadBytes)
        m_payload = QByteArray();
    const QDeadlineTimer deadline(timeoutMs);
    FrameInput input(*m_stream, maxFrame);
    input.read(m_payload, [this, timeoutMs, inAll, &deadline] {
        const int wait = inAll ? waitMsLeft(deadline) : timeoutMs;
        if ((!inAll || !deadline.hasExpired()) && m_stream->waitForReadyRead(wait))
            return;
        if (m_socket->state() != QAbstractSocket::ConnectedState)
            throw ConnectionError(lostConnectionText());
        throw ConnectionError(
            QStringLiteral("El servidor no ha respondido en %1 segundos").arg(qMax(1, timeoutMs / 1000)));
    });
    return m_payload;
}

QCborValue Connection::readAnswer(int timeoutMs)
{
    const QCborValue answer = decodePayload(readPayload(timeoutMs));
    if (protocol::kindOf(answer) == protocol::Kind::Error)
        failWith(protocol::decodeError(answer));
    return answer;
}

namespace {

// After these errors the server closes the connection.
bool closesConnection(ErrorCode code)
{
    switch (code) {
    case ErrorCode::SessionEnded:
    case ErrorCode::ServerFull:
    case ErrorCode::TimeLimit:
    case ErrorCode::UnsupportedVersion:
        return true;
    default:
        return false;
    }
}

} // namespace

// A session that ended is not presented again.
void Connection::failWith(const ServerError& error)
{
    if (error.code() == ErrorCode::SessionEnded)
        m_sessionToken.clear();
    if (closesConnection(error.code()))
        dropSocket();
    throw error;
}

// An answer that breaks the protocol leaves the connection out of step: it
// is closed, and the user hears that the server answered wrongly. What was
// wrong is the protocol's own English, for whoever reads the program's
// standard error.
ConnectionError Connection::invalidAnswer(const ProtocolError& error)
{
    dropSocket();
    qWarning().noquote()
        << QStringLiteral("tamarel: invalid answer from the server: %1").arg(error.message());
    return ConnectionError(invalidAnswerText());
}

// Sends one request and reads its answer. Any failure of the transport or of
// the answer's form leaves the connection closed, so that the next call
// opens it anew; an error answered by the server leaves it as it is.
QCborValue Connection::exchange(const QCborMap& request, int timeoutMs)
{
    try {
        send(request);
        return readAnswer(timeoutMs);
    } catch (const ServerError&) {
        throw;
    } catch (const ProtocolError& e) {
        throw invalidAnswer(e);
    } catch (const Error&) {
        dropSocket();
        throw;
    }
}

void Connection::ensureOpen(int timeoutMs)
{
    if (connected()) {
        // Notice a close by the server since the last call (a restart, an
        // idle cut-off): a socket with nothing to read is still ours.
        m_stream->waitForReadyRead(0);
        if (!connected() || m_stream->bytesAvailable() > 0)
            dropSocket();
    }
    if (!connected())
        open(timeoutMs);
}

void Connection::prepareRequest()
{
    ensureOpen();
    if (!m_beforeRequest || m_inHook)
        return;
    m_inHook = true;
    const auto done = qScopeGuard([this] { m_inHook = false; });
    m_beforeRequest();
    // The hook's own requests may have lost the connection.
    ensureOpen();
}

void Connection::finishRequest()
{
    if (!m_sessionStart || m_inHook)
        return;
    const SessionStart start = *std::exchange(m_sessionStart, std::nullopt);
    if (!m_afterSignIn || !connected())
        return;
    m_inHook = true;
    const auto done = qScopeGuard([this] { m_inHook = false; });
    m_afterSignIn(start);
}

protocol::CallResult Connection::call(const protocol::Call& request)
{
    prepareRequest();
    const QCborValue answer = exchange(protocol::encode(request), m_answerTimeoutMs);
    protocol::CallResult result;
    try {
        result = protocol::decodeResult(answer);
    } catch (const ProtocolError& e) {
        throw invalidAnswer(e);
    }
    if (!result.sessionToken.isEmpty()) {
        m_sessionToken = result.sessionToken;
        ++m_sessionNumber;
        m_sessionNeedsTls = m_openEncrypted;
        m_sessionStart = SessionStart::SignedIn;
    }
    finishRequest();
    return result;
}

void Connection::fetch(const QString& provider, protocol::RowSink& sink)
{
    prepareRequest();
    protocol::RowStreamReader reader(sink);
    try {
        send(protocol::encodeFetch(provider));
        while (!reader.finished())
            reader.take(readPayload(m_answerTimeoutMs));
    } catch (const ServerError& e) {
        // The server's error ends its answer; the connection stays in step.
        failWith(e);
    } catch (const ProtocolError& e) {
        throw invalidAnswer(e);
    } catch (...) {
        // Frames of this answer may still be on their way.
        dropSocket();
        throw;
    }
    finishRequest();
}

protocol::RowSet Connection::fetch(const QString& provider)
{
    protocol::RowSetSink sink;
    fetch(provider, sink);
    return sink.result;
}

void Connection::ping(int timeoutMs)
{
    ensureOpen(timeoutMs);
    const QCborValue answer = exchange(protocol::encodePing(), timeoutMs);
    if (protocol::kindOf(answer) != protocol::Kind::Pong) {
        dropSocket();
        throw ConnectionError(QStringLiteral("El servidor no ha respondido como se esperaba"));
    }
}

SessionTicket Connection::sessionTicket()
{
    if (m_beforeConnect)
        m_beforeConnect();
    SessionTicket ticket;
    ticket.host = m_params.value(QStringLiteral("HostName"));
    ticket.port = portOf(m_params.value(QStringLiteral("Port")));
    ticket.tlsPolicy = m_tlsPolicy;
    ticket.token = m_sessionToken;
    ticket.tokenNeedsTls = m_sessionNeedsTls;
    return ticket;
}

protocol::HeadAnswer Connection::journalHead(const protocol::HeadRequest& request, int timeoutMs)
{
    if (!connected())
        throw ConnectionError(lostConnectionText());
    try {
        send(protocol::encode(request));
        // However the server doles out its bytes, the member waits no longer.
        const QCborValue answer = decodePayload(readPayload(timeoutMs, protocol::MaxHeadFrame, true));
        if (protocol::kindOf(answer) == protocol::Kind::Error) {
            const ServerError error = protocol::decodeError(answer);
            if (closesConnection(error.code()))
                dropSocket();
            throw error;
        }
        if (protocol::kindOf(answer) != protocol::Kind::Head)
            throw ProtocolError(QStringLiteral("the answer is not a head"));
        return protocol::decodeHeadAnswer(answer);
    } catch (const ServerError&) {
        throw;
    } catch (const ProtocolError& e) {
        throw invalidAnswer(e);
    } catch (const Error&) {
        dropSocket();
        throw;
    }
}

} // namespace remote
