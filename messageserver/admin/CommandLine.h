#pragma once

#include "wire/Error.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QString>
#include <QTextStream>
#include <functional>

namespace msgserver {

// What the administrator's commands share: their output, their exit codes,
// and how they read their options and a password.
namespace CommandLine {

constexpr int ExitOk = 0;
constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;

QTextStream& out();
QTextStream& err();

// A usage error: the command's words are off.
class UsageError : public remote::Error {
public:
    using remote::Error::Error;
};

// One command: its name, a one-line summary, its options and what it does.
struct Command {
    QString name;
    QString summary;
    QList<QCommandLineOption> options;
    std::function<int(const QCommandLineParser&)> run;
};

QCommandLineOption option(const char* name, const char* description, const char* valueName = nullptr);
// The option's value; a usage error when it is missing.
QString required(const QCommandLineParser& p, const QString& name);
int integerOption(const QCommandLineParser& p, const QString& name, int low, int high);
QString readFileText(const QString& path);
// The password from a prompt on a terminal (asked twice), else the first line
// of standard input. Never from the command line.
QString readPassword();

} // namespace CommandLine

} // namespace msgserver
