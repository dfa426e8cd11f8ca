#pragma once

#include "messageserver/network/TlsSession.h"
#include "wire/Error.h"
#include "wire/Frame.h"

#include <QObject>
#include <QTcpSocket>
#include <QTimer>
#include <optional>

namespace msgserver {

struct ChannelLimits {
    int partialFrameTimeoutMs = 30000;         // to finish a frame once begun
    int sendTimeoutMs = 60000;                 // answers waiting with not one byte taken by the peer
    qint64 sendBound = qint64(4) << 20;        // answers queued but not sent, beyond which no more are made
    qint64 readBufferSize = qint64(256) << 10; // requests read ahead of the one being answered
};

// What a channel's frames go to.
class FrameReceiver {
public:
    virtual ~FrameReceiver() = default;
    // Whether the next frame may be taken now (not while one is in hand).
    virtual bool takesFrames() const = 0;
    virtual void frameArrived(const QByteArray& payload) = 0;
    // The channel has read what it could for now.
    virtual void inputPaused() = 0;
    // Some of what was sent has left.
    virtual void sent() = 0;
    // The channel is closing: nothing more arrives or can be sent.
    virtual void closing() = 0;
};

// A peer's socket as a channel of frames, for the server's side. Frames are
// taken off the socket in a loop, one at a time and in order, only while the
// receiver takes them and fewer than `sendBound` bytes wait for the peer, so
// that a client that sends without reading fills its own socket buffers,
// not the server's memory. A frame begun must be finished in time, and a
// peer that takes nothing of what is sent is cut off. Given a TLS context,
// the channel speaks TLS on the socket (tls()), whose handshake the owner
// begins.
class FrameChannel : public QObject {
    Q_OBJECT
public:
    FrameChannel(QTcpSocket* socket, SSL_CTX* tls, qint64 maxFrame, const ChannelLimits& limits,
                 QObject* parent = nullptr);

    void setReceiver(FrameReceiver* receiver) { m_receiver = receiver; }
    QTcpSocket& socket() { return *m_socket; }
    // Null in clear text.
    TlsSession* tls() { return m_tls; }
    // The client's address, for the log.
    QString peer() const { return m_peer; }

    // Takes the frames that wait, if the receiver takes them, now.
    void takeFrames();
    // The same, from the event loop: the loop never runs inside itself.
    void takeFramesLater();

    void send(const QByteArray& frames);
    void sendError(remote::ErrorCode code, const QString& message);
    // Answers an error, then closes.
    void refuse(remote::ErrorCode code, const QString& message);
    // What is queued still goes out; the peer's further frames are dropped.
    void close();
    bool isClosing() const { return m_closing; }

    // Bytes sent but not yet taken by the peer (over TLS, encrypted: what is
    // sent is encrypted at once).
    qint64 waitingToSend() const { return m_socket->bytesToWrite(); }
    qint64 sendBound() const { return m_limits.sendBound; }

signals:
    // The connection is over: closed by either side, or cut off.
    void finished();

private:
    std::optional<QByteArray> nextFrame();
    // What the peer sent that has not been read, decrypted; empty when none.
    QByteArray readSome();
    void armPartialTimer();
    void bytesWritten();
    void halfCloseWhenSent();
    void finish();
    bool roomToSend() const;
    bool handshaking() const;

    QTcpSocket* m_socket;
    TlsSession* m_tls = nullptr;
    QString m_peer;
    ChannelLimits m_limits;
    FrameReceiver* m_receiver = nullptr;
    remote::FrameReader m_reader;
    bool m_takeScheduled = false;
    bool m_closing = false;
    bool m_finished = false;
    QTimer m_partialTimer;
    QTimer m_sendTimer;
};

} // namespace msgserver
