#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

class QSocketNotifier;

namespace msgserver {

// Takes a balancer's PROXY header off a freshly accepted connection, before
// any socket object owns it, and not one byte more: the next byte read from
// the descriptor is the client's own (its first frame, or its TLS hello).
// Waits on the event loop, never blocks it. The descriptor is closed with
// this object unless it was handed over by `received`.
class ProxyHeaderReader : public QObject {
    Q_OBJECT
public:
    ProxyHeaderReader(int descriptor, int timeoutMs, QObject* parent = nullptr);
    ~ProxyHeaderReader() override;

    qint64 elapsedMs() const { return m_clock.elapsed(); }
    // Whether it still waits for the header (it has emitted nothing yet).
    bool waiting() const { return !m_done; }

signals:
    // The descriptor is the receiver's now. `client` is null when the
    // balancer spoke for itself (a health check).
    void received(int descriptor, const QHostAddress& client);
    void failed(const QString& why);
    // Closed by the balancer before one byte came (a check that only
    // connects): nothing went wrong. The descriptor is closed.
    void vanished();

private:
    void readAvailable();
    bool take(qsizetype count);
    void handOver(const QHostAddress& client);
    void fail(const QString& why);
    void vanish();
    void stopWatching();

    int m_descriptor;
    QSocketNotifier* m_notifier;
    QTimer m_deadline;
    QElapsedTimer m_clock;
    QByteArray m_taken; // the header's bytes read so far
    bool m_done = false;
};

} // namespace msgserver
