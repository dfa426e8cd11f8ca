#include "messageserver/network/FrameChannel.h"

#include "messageserver/log/ServerLog.h"
#include "messageserver/network/Listener.h"
#include "wire/Protocol.h"

#include <sys/socket.h>

namespace msgserver {

FrameChannel::FrameChannel(QTcpSocket* socket, SSL_CTX* tls, qint64 maxFrame, const ChannelLimits& limits,
                           QObject* parent)
    : QObject(parent), m_socket(socket), m_peer(clientAddress(*socket).toString()), m_limits(limits),
      m_reader(maxFrame)
{
    m_socket->setParent(this);
    if (tls)
        m_tls = new TlsSession(*m_socket, tls, this);
    // Qt reads no further ahead than this: beyond it, the peer's requests
    // wait in the network's buffers.
    m_socket->setReadBufferSize(m_limits.readBufferSize);

    for (QTimer* timer : {&m_partialTimer, &m_sendTimer})
        timer->setSingleShot(true);
    connect(&m_partialTimer, &QTimer::timeout, this,
            [this] { refuse(remote::ErrorCode::TimeLimit, QStringLiteral("Incomplete message timed out")); });
    // A peer that takes none of its answers gets nothing more: not even an
    // error would reach it.
    connect(&m_sendTimer, &QTimer::timeout, this, [this] {
        logRepeating(QStringLiteral("cutting off %1: it took no answer for %2 s")
                         .arg(m_peer)
                         .arg(m_limits.sendTimeoutMs / 1000));
        m_closing = true;
        m_socket->abort();
        finish();
    });

    if (m_tls)
        connect(m_tls, &TlsSession::readyRead, this, &FrameChannel::takeFrames);
    else
        connect(m_socket, &QTcpSocket::readyRead, this, &FrameChannel::takeFrames);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &FrameChannel::bytesWritten);
    connect(m_socket, &QTcpSocket::disconnected, this, &FrameChannel::finish);
}

void FrameChannel::finish()
{
    if (m_finished)
        return;
    m_finished = m_closing = true;
    for (QTimer* timer : {&m_partialTimer, &m_sendTimer})
        timer->stop();
    if (m_receiver)
        m_receiver->closing();
    emit finished();
}

bool FrameChannel::handshaking() const
{
    return m_tls && !m_tls->isEncrypted();
}

bool FrameChannel::roomToSend() const
{
    return waitingToSend() < m_limits.sendBound;
}

void FrameChannel::takeFramesLater()
{
    if (m_takeScheduled || m_closing)
        return;
    m_takeScheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_takeScheduled = false;
            takeFrames();
        },
        Qt::QueuedConnection);
}

void FrameChannel::takeFrames()
{
    while (!m_closing && m_receiver && m_receiver->takesFrames() && roomToSend()) {
        const std::optional<QByteArray> payload = nextFrame();
        if (!payload)
            break;
        m_receiver->frameArrived(*payload);
    }
    if (m_closing)
        return;
    armPartialTimer();
    if (m_receiver)
        m_receiver->inputPaused();
}

std::optional<QByteArray> FrameChannel::nextFrame()
{
    try {
        for (;;) {
            if (std::optional<QByteArray> payload = m_reader.next())
                return payload;
            const QByteArray bytes = readSome();
            if (bytes.isEmpty())
                return std::nullopt;
            m_reader.append(bytes);
        }
    } catch (const remote::Error& e) {
        refuse(remote::ErrorCode::BadRequest, e.message());
        return std::nullopt;
    }
}

QByteArray FrameChannel::readSome()
{
    constexpr int ReadSize = 64 << 10;
    if (m_tls)
        return m_tls->read(ReadSize);
    return m_socket->read(qMin<qint64>(m_socket->bytesAvailable(), ReadSize));
}

// A frame's time counts from its first byte, and only while we read.
void FrameChannel::armPartialTimer()
{
    if (m_reader.hasPartial() && m_receiver && m_receiver->takesFrames()) {
        if (!m_partialTimer.isActive())
            m_partialTimer.start(m_limits.partialFrameTimeoutMs);
    } else {
        m_partialTimer.stop();
    }
}

void FrameChannel::bytesWritten()
{
    if (m_closing) {
        halfCloseWhenSent();
        return;
    }
    if (waitingToSend() > 0)
        m_sendTimer.start(m_limits.sendTimeoutMs);
    else
        m_sendTimer.stop();
    if (m_receiver)
        m_receiver->sent();
}

void FrameChannel::send(const QByteArray& frames)
{
    if (m_closing || frames.isEmpty())
        return;
    if (m_tls)
        m_tls->write(frames);
    else
        m_socket->write(frames);
    // Written to the network now rather than at the next turn of the event
    // loop, which with many connections costs a poll of them all.
    m_socket->flush();
    if (m_socket->bytesToWrite() > 0 && !m_sendTimer.isActive())
        m_sendTimer.start(m_limits.sendTimeoutMs);
}

void FrameChannel::sendError(remote::ErrorCode code, const QString& message)
{
    send(remote::encodeFrame(remote::protocol::encodeError(code, message)));
}

void FrameChannel::refuse(remote::ErrorCode code, const QString& message)
{
    if (m_closing)
        return;
    logRepeating(QStringLiteral("closing connection from %1: %2").arg(m_peer, message));
    sendError(code, message);
    close();
}

void FrameChannel::close()
{
    if (m_closing)
        return;
    m_closing = true;
    m_partialTimer.stop();
    if (m_receiver)
        m_receiver->closing();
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
void FrameChannel::halfCloseWhenSent()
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

} // namespace msgserver
