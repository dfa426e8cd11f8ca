#include "RawPeer.h"

#include <QElapsedTimer>
#include <QHostAddress>

bool RawPeer::connectTo(const QString& address, quint16 port, const QString& from)
{
    if (!from.isEmpty() && !m_socket.bind(QHostAddress(from), 0))
        return false;
    m_socket.connectToHost(address, port);
    return m_socket.waitForConnected(5000);
}

void RawPeer::send(const QByteArray& bytes)
{
    m_socket.write(bytes);
    m_socket.flush();
}

void RawPeer::hello(const QByteArray& token)
{
    remote::protocol::Hello hello;
    hello.sessionToken = token;
    sendMessage(remote::protocol::encode(hello));
}

void RawPeer::call(const QString& method, const QList<remote::protocol::Param>& params)
{
    sendMessage(remote::protocol::encode(
        remote::protocol::Call{QStringLiteral("TServerMethods2.") + method, params}));
}

QCborValue RawPeer::read(int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (auto payload = m_reader.next())
            return remote::decodePayload(*payload);
        const int left = timeoutMs - int(clock.elapsed());
        if (left <= 0)
            return QCborValue();
        if (m_socket.bytesAvailable() == 0 && !m_socket.waitForReadyRead(left)) {
            if (m_socket.bytesAvailable() == 0)
                return QCborValue();
        }
        m_reader.append(m_socket.readAll());
    }
}

QList<QCborValue> RawPeer::readUntilClosed(int timeoutMs)
{
    QList<QCborValue> messages;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        const QCborValue message = read(100);
        if (message.isMap())
            messages << message;
        else if (m_socket.state() != QAbstractSocket::ConnectedState && m_socket.bytesAvailable() == 0)
            break;
    }
    return messages;
}

remote::protocol::Kind RawPeer::kind(const QCborValue& message)
{
    return remote::protocol::kindOf(message);
}

remote::ServerError RawPeer::error(const QCborValue& message)
{
    return remote::protocol::decodeError(message);
}
