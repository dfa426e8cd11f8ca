#pragma once

#include <QString>
#include <exception>

namespace msgserver {

// The server's log: one line on standard error, after the local time in ISO
// form, written whole and flushed at once (systemd's journal takes it from
// there). Safe from any thread.
void logLine(const QString& line);

// A line that may come many times a second: a failure that every request
// meets while the database is away, the connections of a flood. The first
// is written at once; the same line again within `intervalSecs` of the last
// one written is only counted, and the count goes out once the interval has
// passed, as the line with " (N more times in S s)" after it.
void logRepeating(const QString& line, int intervalSecs = 10);
// Writes the counts whose interval has passed (all of them with `all`, at
// the end). The server calls it every second.
void flushRepeatedLines(bool all = false);

// The reason given, or words that say none was: no line of the log ends in
// an empty reason.
QString reasonOrUnknown(const QString& reason);
QString reasonOf(const std::exception& error);

// Qt's own messages (its SQL drivers' warnings among them) go through this
// log from now on, timed and counted like any repeating line.
void routeQtMessagesToLog();

} // namespace msgserver
