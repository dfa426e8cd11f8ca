#include "remote/Connection.h"

#include "remote/Error.h"
#include "remote/Frame.h"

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
    if (connected()) {
        // Orderly goodbye: the server ends the session.
        m_socket->write(encodeFrame(protocol::encodeBye()));
        m_socket->waitForBytesWritten(1000);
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
    m_socket.reset();
    m_openHost.clear();
    m_openPort.clear();
}

void Connection::open()
{
    dropSocket();
    if (m_beforeConnect)
        m_beforeConnect();
    const QString host = m_params.value(QStringLiteral("HostName"));
    const QString portText = m_params.value(QStringLiteral("Port"));
    bool ok = false;
    const uint port = portText.toUInt(&ok);
    if (!ok || port == 0 || port > 65535)
        throw ConnectionError(QStringLiteral("'%1' is not a valid port").arg(portText));

    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(host, quint16(port));
    if (!socket->waitForConnected(ConnectTimeoutMs)) {
        throw ConnectionError(
            QStringLiteral("Unable to connect to %1:%2: %3").arg(host, portText, socket->errorString()));
    }
    m_socket = std::move(socket);
    m_openHost = host;
    m_openPort = portText;

    protocol::Hello hello;
    hello.sessionToken = m_sessionToken;
    protocol::Hello answer;
    try {
        answer = protocol::decodeHello(exchange(protocol::encode(hello)));
    } catch (const Error&) {
        dropSocket();
        throw;
    }
    if (answer.version != protocol::Version) {
        dropSocket();
        throw ConnectionError(QStringLiteral("The server speaks protocol version %1, not %2")
                                  .arg(answer.version)
                                  .arg(protocol::Version));
    }
    // An unknown or expired session is gone: calls now need a new sign-in.
    if (!answer.resumed)
        m_sessionToken.clear();
}

QCborValue Connection::readMessage()
{
    FrameReader reader(protocol::MaxFrame);
    for (;;) {
        if (auto payload = reader.next())
            return decodePayload(*payload);
        if (m_socket->bytesAvailable() == 0 && !m_socket->waitForReadyRead(InactivityTimeoutMs)) {
            if (m_socket->state() != QAbstractSocket::ConnectedState && m_socket->bytesAvailable() == 0)
                throw ConnectionError(QStringLiteral("The connection to the server was lost"));
            throw ConnectionError(QStringLiteral("The server did not answer within %1 seconds")
                                      .arg(InactivityTimeoutMs / 1000));
        }
        reader.append(m_socket->readAll());
    }
}

// Sends one request and reads its answer. Any failure of the transport or of
// the answer's form leaves the connection closed, so that the next call
// opens it anew; an error answered by the server leaves it as it is.
QCborValue Connection::exchange(const QCborMap& request)
{
    try {
        m_socket->write(encodeFrame(request));
        const QCborValue answer = readMessage();
        if (protocol::kindOf(answer) == protocol::Kind::Error)
            throw protocol::decodeError(answer);
        return answer;
    } catch (const ServerError&) {
        throw;
    } catch (const Error&) {
        dropSocket();
        throw;
    }
}

void Connection::ensureOpen()
{
    if (connected()) {
        // Notice a close by the server since the last call (a restart, an
        // idle cut-off): a socket with nothing to read is still ours.
        m_socket->waitForReadyRead(0);
        if (!connected() || m_socket->bytesAvailable() > 0)
            dropSocket();
    }
    if (!connected())
        open();
}

protocol::CallResult Connection::call(const protocol::Call& request)
{
    ensureOpen();
    const QCborValue answer = exchange(protocol::encode(request));
    try {
        protocol::CallResult result = protocol::decodeResult(answer);
        if (!result.sessionToken.isEmpty())
            m_sessionToken = result.sessionToken;
        return result;
    } catch (const Error&) {
        dropSocket();
        throw;
    }
}

protocol::RowSet Connection::fetch(const QString& provider)
{
    ensureOpen();
    const QCborValue answer = exchange(protocol::encodeFetch(provider));
    try {
        return protocol::decodeRows(answer);
    } catch (const Error&) {
        dropSocket();
        throw;
    }
}

} // namespace remote
