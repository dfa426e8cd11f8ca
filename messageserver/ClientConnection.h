#pragma once

#include "messageserver/ServerMethods.h"
#include "messageserver/Session.h"
#include "remote/Error.h"
#include "remote/Frame.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSslSocket>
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
};

// One client's connection. Requests are taken off the socket in a loop, one
// at a time and in order; answering never reads, and reading stops while an
// answer is being made or while more than `sendBound` bytes of answers wait
// for the peer, so that a client that sends without reading fills its own
// socket buffers, not the server's memory. The socket may be a QSslSocket,
// whose handshake the owner begins.
class ClientConnection : public QObject {
    Q_OBJECT
public:
    ClientConnection(QTcpSocket* socket, quint64 id, int community, ServerMethods& methods,
                     const ConnectionLimits& limits, QObject* parent = nullptr);
    ~ClientConnection() override;

    quint64 id() const { return m_id; }
    QString peer() const { return m_context.peer; }
    bool signedIn() const { return m_context.signedIn(); }

    // The answer to the request in flight, on this connection's thread.
    void deliver(Outcome outcome);
    // Answers an error, then closes.
    void refuse(remote::ErrorCode code, const QString& message);

    // A responder that reaches this connection through `home`, from any
    // thread, as long as the connection lives.
    using Deliverer = std::function<void(quint64 id, Outcome outcome)>;
    void setDeliverer(Deliverer deliverer) { m_deliverer = std::move(deliverer); }

signals:
    void signedInNow();
    void finished();

private:
    void processInput();
    void scheduleInput();
    std::optional<QByteArray> nextFrame();
    void handle(const QByteArray& payload);
    void dispatch(remote::protocol::Kind kind, const QCborValue& message);
    void greet(const QCborValue& message);
    Respond responder();
    void produceMore();
    void bytesWritten();
    void send(const QByteArray& frames);
    void sendError(remote::ErrorCode code, const QString& message);
    void close();
    void halfCloseWhenSent();
    void finish();
    void armTimers();
    void pauseLoginLimit();
    void resumeLoginLimit();
    bool roomToSend() const;
    qint64 waitingToSend() const;
    bool handshaking() const;

    QTcpSocket* m_socket;
    QSslSocket* m_tls; // the same socket when it speaks TLS, else null
    quint64 m_id;
    ServerMethods& m_methods;
    ConnectionLimits m_limits;
    Deliverer m_deliverer;
    remote::FrameReader m_reader;
    SessionContext m_context;
    bool m_greeted = false;
    bool m_busy = false;                    // a request or a piece of an answer is being made
    std::shared_ptr<AnswerStream> m_stream; // the rest of an answer, made as the peer reads
    std::function<void()> m_cancelRequest;
    bool m_inputScheduled = false;
    bool m_closing = false;
    bool m_finished = false;
    QTimer m_loginTimer;
    int m_loginLeftMs = 0; // while the limit is paused
    QTimer m_partialTimer;
    QTimer m_idleTimer;
    QTimer m_sendTimer;
};

void logLine(const QString& line);

} // namespace msgserver
