#pragma once

#include <QDeadlineTimer>
#include <QtGlobal>

#include <limits>

namespace remote {

// What is left of a deadline for one of Qt's waits: at least a millisecond,
// so that a wait at the deadline still looks, and -1 (no limit) for a
// deadline that never comes.
inline int waitMsLeft(const QDeadlineTimer& deadline)
{
    if (deadline.isForever())
        return -1;
    return int(qBound(qint64(1), deadline.remainingTime(), qint64(std::numeric_limits<int>::max())));
}

} // namespace remote
