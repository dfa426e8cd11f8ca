#pragma once

#include "remote/TlsPolicy.h"
#include "wire/Frame.h"

#include <QObject>
#include <QTimer>
#include <memory>

class QTcpSocket;

namespace remote {

// What another connection needs to continue a signed-in session: where the
// server is, how to protect the connection, and the session's token.
struct SessionTicket {
    QString host;
    quint16 port = 0;
    TlsPolicy tlsPolicy;
    QByteArray token;
    bool tokenNeedsTls = false; // the token came inside TLS
};

// One keep-alive round trip on a connection of its own, driven by the event
// loop of the thread that starts it: connecting (the name lookup included),
// the TLS handshake, the hello that continues the session, the ping and its
// pong. Nothing blocks, so a window keeps painting while the server is slow
// or silent; the outcome comes with finished(). Each of the three steps may
// take `stepTimeoutMs`. The connection ends without a goodbye, which would
// end the session.
class KeepAlive : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        Kept,         // the server answered the ping: the session's expiry moved on
        Unreachable,  // no answer, a refused certificate, a broken answer: try later
        SessionEnded, // the server no longer knows the session
    };

    explicit KeepAlive(QObject* parent = nullptr);
    ~KeepAlive() override;

    // Starts a round trip; does nothing while one is pending.
    void start(const SessionTicket& ticket, int stepTimeoutMs);
    bool pending() const { return m_step != Step::Idle; }
    // Drops a pending round trip without a word.
    void cancel();

signals:
    void finished(remote::KeepAlive::Outcome outcome);

private:
    enum class Step { Idle, Connecting, Hello, Pong };

    void opened();
    void readAnswers();
    void answer(const QByteArray& payload);
    void nextStep(Step step);
    void finish(Outcome outcome);
    void dropSocket();

    Step m_step = Step::Idle;
    int m_stepTimeoutMs = 0;
    SessionTicket m_ticket;
    std::unique_ptr<QTcpSocket> m_socket;
    FrameReader m_frames;
    QTimer m_deadline;
};

} // namespace remote
