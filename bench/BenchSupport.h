#pragma once

// Small helpers shared by the benchmarks: they print figures and ratios to a
// reference measured in the same run, interleaved, since only ratios hold on
// a shared machine.

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QString>

#include "wire/RowStream.h"

#include <algorithm>
#include <cstdio>

namespace bench {

inline double median(QList<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The p-th percentile (0 to 100) of the values.
inline double percentile(QList<double> values, double p)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const qsizetype at = std::min<qsizetype>(values.size() - 1, qsizetype(values.size() * p / 100.0));
    return values[at];
}

template <typename Work> double millisecondsOf(Work&& work)
{
    QElapsedTimer clock;
    clock.start();
    work();
    return clock.nsecsElapsed() / 1e6;
}

// A line of /proc/PID/status in KiB ("VmRSS:", "VmHWM:"); 0 for our own.
inline qint64 statusKiB(qint64 pid, const char* key)
{
    QFile status(pid ? QStringLiteral("/proc/%1/status").arg(pid) : QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(qstrlen(key)).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Starts counting a process's peak memory anew.
inline void resetPeak(qint64 pid)
{
    QFile refs(pid ? QStringLiteral("/proc/%1/clear_refs").arg(pid)
                   : QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

// A process's processor time so far (all its threads that still run), in
// milliseconds, to the nanosecond; 0 for our own.
inline double processorMs(qint64 pid)
{
    const QString tasks = pid ? QStringLiteral("/proc/%1/task").arg(pid) : QStringLiteral("/proc/self/task");
    double ns = 0;
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile schedstat(tasks + u'/' + task + QStringLiteral("/schedstat"));
        if (schedstat.open(QIODevice::ReadOnly))
            ns += schedstat.readAll().split(' ').value(0).toDouble(); // time on a processor
    }
    return ns / 1e6;
}

inline double mib(qint64 kib)
{
    return kib / 1024.0;
}

// A reader of answers that counts the rows and bytes and keeps none.
class CountingSink : public remote::protocol::RowSink {
public:
    qint64 rows = 0;
    qint64 received = 0;
    void beginRows(const QList<remote::protocol::FieldDescriptor>&) override {}
    void beginRow() override {}
    void null() override {}
    void integer(qint64) override {}
    void boolean(bool) override {}
    void text(QByteArrayView t) override { received += t.size(); }
    void bytes(QByteArrayView b) override { received += b.size(); }
    void beginStreamed(qint64) override {}
    void streamedBytes(QByteArrayView b) override { received += b.size(); }
    void endStreamed() override {}
    void endRow() override { ++rows; }
    void endRows(qint64) override {}
};

} // namespace bench
