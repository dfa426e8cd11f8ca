#pragma once

#include "messageserver/admin/CommandLine.h"

namespace msgserver {

// The command that runs the server: its options, read into the server's
// own, and its run until a stop signal.
CommandLine::Command serveCommand(const QCommandLineOption& db);

} // namespace msgserver
