/*
 * Helpers shared by the administrator's commands: output and error streams created on first use,
 * option readers, a file reader and a password prompt that hides typing on a terminal. required
 * and integerOption throw UsageError instead of returning a sentinel value, so a caller never goes
 * on with a missing or out-of-range option.
 */
#include "messageserver/admin/CommandLine.h"

#include "messageserver/admin/Validation.h"

#include <QFile>

#include <termios.h>
#include <unistd.h>

using remote::Error;

namespace msgserver::CommandLine {

QTextStream& out()
{
    // Created on the first call and kept for the whole process, so every command writes through
    // the same buffered stream and its text stays in order.
    static QTextStream stream(stdout);
    return stream;
}

QTextStream& err()
{
    static QTextStream stream(stderr);
    return stream;
}

QString required(const QCommandLineParser& p, const QString& name)
{
    if (!p.isSet(name))
        throw UsageError(QStringLiteral("--%1 is required").arg(name));
    return p.value(name);
}

int integerOption(const QCommandLineParser& p, const QString& name, int low, int high)
{
    bool ok = false;
    // toInt clears ok for text that is not a whole number; e.g. with low 1 and high 32, both "40"
    // and "eight" give the usage error.
    const int value = required(p, name).toInt(&ok);
    if (!ok || value < low || value > high)
        throw UsageError(
            QStringLiteral("--%1 must be a whole number from %2 to %3").arg(name).arg(low).arg(high));
    return value;
}

QString readFileText(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    return QString::fromUtf8(file.readAll());
}

namespace {

// The prompt is for a person at a terminal; a password that comes from a
// pipe or a file is read without a word.
QString readLineNoEcho(const QString& prompt)
{
    termios saved{};
    const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        err() << prompt << Qt::flush;
        termios quiet = saved;
        // Only echo is turned off; TCSAFLUSH also discards anything typed before the prompt.
        quiet.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    QTextStream in(stdin);
    const QString line = in.readLine();
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // The user's Enter was not echoed, so this newline ends the prompt line.
        err() << "\n" << Qt::flush;
    }
    return line;
}

} // namespace

QString readPassword()
{
    const QString password = readLineNoEcho(QStringLiteral("Password: "));
    // The repeat is asked only on a terminal; piped input gives a single line, which still passes
    // through the same password check.
    if (isatty(STDIN_FILENO) && readLineNoEcho(QStringLiteral("Repeat the password: ")) != password)
        throw Error(QStringLiteral("The two passwords differ"));
    Validation::checkPassword(password);
    return password;
}

QCommandLineOption option(const char* name, const char* description, const char* valueName)
{
    return valueName ? QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(description),
                                          QString::fromLatin1(valueName))
                     : QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(description));
}

} // namespace msgserver::CommandLine
