#pragma once

#include "messageserver/admin/CommandLine.h"
#include "messageserver/core/NoticeSender.h"

#include <QCommandLineOption>
#include <QList>
#include <optional>

class QCommandLineParser;

namespace msgserver {

// The administrator's side of e-mail notices: the mailboxes' addresses, the
// outbox, and the relay that `serve` sends them through.
namespace NoticeCommands {

// mailbox email, mailbox list, notices, notices retry.
QList<CommandLine::Command> commands(const QCommandLineOption& db);

// serve: its options for the relay and the notices' texts, and the settings
// they give; none without --smtp. A file that cannot be read (the password
// file among them) is an error at start.
QList<QCommandLineOption> serveOptions();
std::optional<NoticeSettings> serveSettings(const QCommandLineParser& parser);

} // namespace NoticeCommands

} // namespace msgserver
