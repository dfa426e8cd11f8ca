#pragma once

#include <QObject>

class QSocketNotifier;

namespace msgserver {

// While it lives, SIGTERM and SIGINT end the event loop instead of the
// process, so that the server stops in order: connections closed, queued
// writes committed, the journal's last checkpoint signed. The handler only
// writes a byte to a pipe that the event loop watches.
class StopSignals : public QObject {
    Q_OBJECT
public:
    StopSignals();
    ~StopSignals() override;

private:
    int m_pipe[2] = {-1, -1};
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace msgserver
