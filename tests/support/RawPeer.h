#pragma once

#include <QByteArray>
#include <QCborValue>
#include <QList>
#include <QString>
#include <QTcpSocket>

#include "wire/Error.h"
#include "wire/Frame.h"
#include "wire/Protocol.h"

// A peer that speaks the wire protocol by hand, frame by frame, as a hostile
// or careless client would: it may send without reading, read slowly, or
// come from a loopback address of its choosing.
class RawPeer {
public:
    // Connects from `from` (any loopback address) to `address`:`port`.
    bool connectTo(const QString& address, quint16 port, const QString& from = QString());

    void send(const QByteArray& bytes);
    void sendMessage(const QCborMap& message) { send(remote::encodeFrame(message)); }
    void hello(const QByteArray& token = QByteArray());
    void call(const QString& method, const QList<remote::protocol::Param>& params = {});
    void ping() { sendMessage(remote::protocol::encodePing()); }

    // The next message within `timeoutMs`, or an invalid value.
    QCborValue read(int timeoutMs = 5000);
    // Reads until the server closes; the messages it sent meanwhile.
    QList<QCborValue> readUntilClosed(int timeoutMs = 5000);
    bool isOpen() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    QTcpSocket& socket() { return m_socket; }

    static remote::protocol::Kind kind(const QCborValue& message);
    static remote::ServerError error(const QCborValue& message);

private:
    QTcpSocket m_socket;
    remote::FrameReader m_reader{remote::protocol::MaxAnswerFrame};
};
