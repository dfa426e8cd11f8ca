#pragma once

#include <QString>

namespace msgserver {

// The server's log: one line on standard error, after the local time in ISO
// form, written whole and flushed at once (systemd's journal takes it from
// there).
void logLine(const QString& line);

} // namespace msgserver
