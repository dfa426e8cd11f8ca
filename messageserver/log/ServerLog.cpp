/*
 * Writes timestamped single lines to standard error and throttles repeated lines through one
 * process-wide table keyed by the exact text. logRepeating writes a line the first time it comes,
 * then only counts later copies until its interval has passed. The counted copies go out as one
 * line with a count, either on the next arrival after the interval or when flushRepeatedLines
 * sweeps the table. One mutex guards the table, and the sweep runs with it held; Qt's own messages
 * can be routed into the same path.
 */
#include "messageserver/log/ServerLog.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QRegularExpression>
#include <QStringList>
#include <cstdio>
#include <mutex>

namespace msgserver {

namespace {

// Lines written recently that came again meanwhile.
struct Repeat {
    // When the line or its count was last written, in milliseconds since the epoch; the interval
    // is measured from here.
    qint64 writtenAtMs = 0;
    // The caller's intervalSecs in milliseconds, fixed at the line's first arrival: later calls
    // with another interval do not change it.
    qint64 intervalMs = 0;
    qint64 more = 0; // times the line came since it was last written
};

// Cap on distinct lines remembered: on reaching it, logRepeating writes every pending count and
// forgets all lines, so a flood of distinct lines cannot grow the table without bound.
constexpr qsizetype MaxRemembered = 10000;

std::mutex repeatsMutex;
// A function-local static, built on first use; every caller holds repeatsMutex while using it.
QHash<QString, Repeat>& repeats()
{
    static QHash<QString, Repeat> lines;
    return lines;
}

QString withCount(const QString& line, const Repeat& repeat, qint64 nowMs)
{
    // Elapsed time since the last write, rounded to the nearest second and at least 1: 10400 ms
    // gives 10 s, 300 ms gives 1 s.
    const qint64 seconds = qMax<qint64>(1, (nowMs - repeat.writtenAtMs + 500) / 1000);
    return QStringLiteral("%1 (%2 more times in %3 s)").arg(line).arg(repeat.more).arg(seconds);
}

// Called with the mutex held.
void writeDueCounts(qint64 nowMs, bool all)
{
    QHash<QString, Repeat>& lines = repeats();
    for (auto it = lines.begin(); it != lines.end();) {
        Repeat& repeat = it.value();
        // Entries still inside their interval stay untouched unless all is set.
        if (!all && nowMs - repeat.writtenAtMs < repeat.intervalMs) {
            ++it;
            continue;
        }
        // A due line that has not come again is dropped, so its next arrival is written at once as
        // a first.
        if (repeat.more == 0) {
            it = lines.erase(it);
            continue;
        }
        logLine(withCount(it.key(), repeat, nowMs));
        // Writing restarts the interval; the entry stays so that further copies keep being
        // counted.
        repeat.writtenAtMs = nowMs;
        repeat.more = 0;
        ++it;
    }
}

const char* kindOf(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "debug";
    case QtInfoMsg:
        return "info";
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "critical";
    case QtFatalMsg:
        return "fatal";
    }
    return "message";
}

void qtMessage(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    // A blank message still gets a line, with a placeholder text.
    const QString text = message.trimmed().isEmpty() ? QStringLiteral("(no text)") : message.trimmed();
    const QString line = QStringLiteral("Qt %1: %2").arg(QLatin1String(kindOf(type)), text);
    if (type == QtFatalMsg)
        logLine(line); // Qt ends the program next: nothing may wait
    else
        logRepeating(line);
}

// A reason of several lines (a database's error often is) stays on the
// line of its time.
QString oneLine(const QString& text)
{
    // Text without line breaks comes back unchanged, with no regex split.
    if (!text.contains(u'\n') && !text.contains(u'\r'))
        return text;
    // Each run of CR and LF is one break, and pieces blank after trimming are dropped: "a\r\n
    // \nb" becomes "a / b".
    QStringList parts = text.split(QRegularExpression(QStringLiteral("[\r\n]+")), Qt::SkipEmptyParts);
    for (QString& part : parts)
        part = part.trimmed();
    parts.removeAll(QString());
    return parts.join(QStringLiteral(" / "));
}

} // namespace

void logLine(const QString& line)
{
    // Timestamp, line and newline are built into one buffer, written by a single fwrite and then
    // flushed.
    const QByteArray text =
        (QDateTime::currentDateTime().toString(Qt::ISODate) + u' ' + oneLine(line) + u'\n').toUtf8();
    std::fwrite(text.constData(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void logRepeating(const QString& line, int intervalSecs)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    std::lock_guard lock(repeatsMutex);
    QHash<QString, Repeat>& lines = repeats();
    const auto found = lines.find(line);
    // A known line only raises its count until the interval has passed. Example: interval 10 s,
    // line written at 0 s, copies at 3 s and 11 s: the copy at 11 s writes the line with "2 more
    // times in 11 s".
    if (found != lines.end()) {
        Repeat& repeat = found.value();
        ++repeat.more;
        if (now - repeat.writtenAtMs >= repeat.intervalMs) {
            logLine(withCount(line, repeat, now));
            repeat.writtenAtMs = now;
            repeat.more = 0;
        }
        return;
    }
    // A new line that would pass the cap first writes all pending counts and empties the table.
    if (lines.size() >= MaxRemembered) {
        writeDueCounts(now, true);
        lines.clear();
    }
    logLine(line);
    // A new line is written at once and remembered with a zero count.
    lines.insert(line, Repeat{now, qint64(intervalSecs) * 1000, 0});
}

QString reasonOrUnknown(const QString& reason)
{
    const QString trimmed = reason.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("(no reason given)") : trimmed;
}

QString reasonOf(const std::exception& error)
{
    return reasonOrUnknown(QString::fromUtf8(error.what()));
}

void flushRepeatedLines(bool all)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    std::lock_guard lock(repeatsMutex);
    writeDueCounts(now, all);
}

void routeQtMessagesToLog()
{
    // Installs the handler for the whole process, replacing any handler installed before.
    qInstallMessageHandler(qtMessage);
}

} // namespace msgserver
