#pragma once

#include "messageserver/core/ServerMethods.h"
#include "messageserver/core/Session.h"
#include "messageserver/network/FrameChannel.h"
#include "wire/Error.h"

#include <QObject>
#include <QTcpSocket>
#include <QTimer>
#include <functional>
#include <memory>

namespace msgserver {

struct ConnectionLimits {
    int loginTimeoutMs = 30000;          // from the connection's start to a sign-in (or a continued session)
    int partialFrameTimeoutMs = 30000;   // to finish a frame once begun
    int idleTimeoutMs = 4 * 3600 * 1000; // a signed-in client's silence
    int sendTimeoutMs = 60000;           // answers waiting with not one byte taken by the peer
    qint64 sendBound = qint64(4) << 20;  // answers queued but not sent, beyond which no more are made
    qint64 readBufferSize = qint64(256) << 10; // requests read ahead of the one being answered

    ChannelLimits channel() const
    {
        return ChannelLimits{partialFrameTimeoutMs, sendTimeoutMs, sendBound, readBufferSize};
    }
};

// One client's conversation with the server, over a channel of frames: the
// hello, then requests one at a time, each answered before the next is
// taken. Reading stops while an answer is being made or while the channel
// has too much waiting for the peer (FrameChannel). A client must sign in
// within its time, and a signed-in client that stays silent too long is let
// go; its session outlives the connection.
class ClientConnection : public QObject, private FrameReceiver {
    Q_OBJECT
public:
    // `tls`: the context to speak TLS with, null for clear text.
    ClientConnection(QTcpSocket* socket, SSL_CTX* tls, quint64 id, int community, ServerMethods& methods,
                     const ConnectionLimits& limits, QObject* parent = nullptr);
    ~ClientConnection() override;

    quint64 id() const { return m_id; }
    // The connection's TLS, whose handshake waits to be begun; null in clear text.
    TlsSession* tls() { return m_channel.tls(); }
    QString peer() const { return m_context.peer; }
    bool signedIn() const { return m_context.signedIn(); }
    // A balancer's own connection (its health check) that has not said
    // hello: nothing about it is worth a line of the log.
    bool quiet() const { return m_balancersOwn && !m_greeted; }

    // The answer to the request in flight, on this connection's thread.
    void deliver(Outcome outcome);
    // Answers an error, then closes.
    void refuse(remote::ErrorCode code, const QString& message);

    // A responder that reaches this connection through `home`, from any
    // thread, as long as the connection lives.
    using Deliverer = std::function<void(quint64 id, Outcome outcome)>;
    void setDeliverer(Deliverer deliverer) { m_deliverer = std::move(deliverer); }

signals:
    // `seated`: a place among the signed-in connections was taken for it
    // with its sign-in; a continued session has none yet.
    void signedInNow(bool seated);
    void finished();

private:
    bool takesFrames() const override { return !m_busy && !m_stream; }
    void frameArrived(const QByteArray& payload) override;
    void inputPaused() override;
    void sent() override;
    void closing() override;

    void dispatch(remote::protocol::Kind kind, const QCborValue& message);
    void greet(const QCborValue& message);
    Respond responder();
    void produceMore(qint64 inHand = 0);
    void pauseLoginLimit();
    void resumeLoginLimit();

    FrameChannel m_channel;
    quint64 m_id;
    ServerMethods& m_methods;
    ConnectionLimits m_limits;
    Deliverer m_deliverer;
    SessionContext m_context;
    bool m_greeted = false;
    bool m_balancersOwn = false;
    bool m_busy = false;                    // a request or a piece of an answer is being made
    std::shared_ptr<AnswerStream> m_stream; // the rest of an answer, made as the peer reads
    std::function<void()> m_cancelRequest;
    QTimer m_loginTimer;
    int m_loginLeftMs = 0; // while the limit is paused
    QTimer m_idleTimer;
};

} // namespace msgserver
