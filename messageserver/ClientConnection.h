#pragma once

#include "messageserver/Session.h"
#include "remote/Frame.h"

#include <QCborMap>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace msgserver {

class ServerMethods;

struct ConnectionLimits {
    int loginTimeoutMs = 30000;          // to send a hello and sign in (or continue a session)
    int partialFrameTimeoutMs = 30000;   // to finish a frame once begun
    int idleTimeoutMs = 4 * 3600 * 1000; // a signed-in client's silence
};

// One client's connection: reads frames, answers them one at a time in order,
// and cuts off peers that break the protocol or stall.
class ClientConnection : public QObject {
    Q_OBJECT
public:
    ClientConnection(QTcpSocket* socket, int community, ServerMethods& methods,
                     const ConnectionLimits& limits, QObject* parent = nullptr);
    ~ClientConnection() override;

    QString peer() const { return m_context.peer; }

signals:
    void finished();

private:
    void readFrames();
    void handle(const QCborValue& message);
    void send(const QCborMap& message);
    void refuse(const QString& error); // answers an error and closes
    void close();
    void finish();
    void armTimers();

    QTcpSocket* m_socket;
    ServerMethods& m_methods;
    ConnectionLimits m_limits;
    remote::FrameReader m_reader;
    SessionContext m_context;
    bool m_greeted = false;
    bool m_busy = false;
    bool m_closing = false;
    bool m_finished = false;
    QTimer m_loginTimer;
    QTimer m_partialTimer;
    QTimer m_idleTimer;
};

void logLine(const QString& line);

} // namespace msgserver
