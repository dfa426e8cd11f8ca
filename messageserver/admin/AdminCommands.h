#pragma once

#include <QStringList>

namespace msgserver {

// The administrator's commands (docs/server.md lists them), by the words of
// the command line. Returns the process exit code.
int runCommand(const QStringList& arguments);

} // namespace msgserver
