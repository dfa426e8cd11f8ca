/*
 * Implements the mailbox and notice commands, and turns serve's SMTP options into NoticeSettings.
 * commands() pairs each command name with its options and a handler. Each handler checks its
 * options, throwing UsageError on bad words, before it opens the Database named by --db, and then
 * prints tab-separated rows to out(). serveOptions lists the relay options in one place, so
 * serveSettings can both read them and reject any that are given without --smtp. serveSettings
 * reads the password file and checks the authorities file at start, so a missing file stops the
 * start with its name.
 */
#include "messageserver/admin/NoticeCommands.h"

#include "messageserver/admin/Validation.h"
#include "messageserver/mail/MailAddress.h"
#include "messageserver/storage/Database.h"

#include <QFile>
#include <QFileInfo>

#include <limits>

using remote::Error;

namespace msgserver {

using namespace CommandLine;

namespace NoticeCommands {

namespace {

// Upper bound for --smtp-connections; integerOption rejects 33 and above.
constexpr int MaxConnections = 32;

QString timeOrDash(const QDateTime& time)
{
    // Invalid times print as "-", so every row keeps the same number of columns.
    return time.isValid() ? time.toString(Qt::ISODate) : QStringLiteral("-");
}

// A file that must be there and readable, for serve's start.
void checkReadable(const QString& what, const QString& path)
{
    // Opening is the only check; the file closes again when it goes out of scope, and its contents
    // are not looked at.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("Cannot read the %1 %2: %3").arg(what, path, file.errorString()));
}

QString readPasswordFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(
            QStringLiteral("Cannot read the SMTP password file %1: %2").arg(path, file.errorString()));
    // Only the first line is used, with its line ending removed; e.g. a file holding "secret\r\n"
    // gives "secret".
    const QString password = QString::fromUtf8(file.readLine()).remove(u'\n').remove(u'\r');
    if (password.isEmpty())
        throw Error(
            QStringLiteral("The SMTP password file %1 is empty: its first line is the password").arg(path));
    return password;
}

// The sender's address: --smtp-from, else the relay's user when it is an
// address, as it is with most relays.
QString senderAddress(const QCommandLineParser& p)
{
    // --smtp-from takes precedence; without it the relay user is tried, and when that user is not
    // a valid address the error says so in the longer message.
    const QString from = p.isSet(QStringLiteral("smtp-from")) ? p.value(QStringLiteral("smtp-from"))
                                                              : p.value(QStringLiteral("smtp-user"));
    if (from.isEmpty())
        throw UsageError(
            QStringLiteral("--smtp needs --smtp-from ADDRESS: the address the notices come from"));
    if (const QString problem = mailAddressProblem(from); !problem.isEmpty())
        throw UsageError(QStringLiteral("%1 is needed, and %2")
                             .arg(p.isSet(QStringLiteral("smtp-from"))
                                      ? QStringLiteral("--smtp-from ADDRESS")
                                      : QStringLiteral("--smtp-from ADDRESS (the "
                                                       "user is no address)"),
                                  problem));
    return from;
}

NoticeFilter filterOf(const QCommandLineParser& p)
{
    NoticeFilter filter;
    // --id must be at least 1, while --message may be 0; options that are not set leave their
    // filter fields empty.
    if (p.isSet(QStringLiteral("id")))
        filter.id = integerOption(p, QStringLiteral("id"), 1, std::numeric_limits<int>::max());
    if (p.isSet(QStringLiteral("message")))
        filter.message = integerOption(p, QStringLiteral("message"), 0, std::numeric_limits<int>::max());
    // An empty mailbox means the option was not given.
    filter.mailbox = p.value(QStringLiteral("mailbox"));
    return filter;
}

int commandMailboxEmail(const QCommandLineParser& p)
{
    const QString code = required(p, QStringLiteral("code"));
    // Exactly one of the two must be given: both or neither is a usage error.
    if (p.isSet(QStringLiteral("email")) == p.isSet(QStringLiteral("clear")))
        throw UsageError(QStringLiteral("Give either --email ADDRESS or --clear"));
    // Empty under --clear, so the same setMailboxEmail call clears the address.
    const QString email = p.value(QStringLiteral("email"));
    if (p.isSet(QStringLiteral("email")))
        Validation::checkEmail(email);
    Database db(p.value(QStringLiteral("db")));
    // Checked before the write, so an unknown code stops the command with its own message.
    if (!db.mailbox(code))
        throw Error(QStringLiteral("There is no mailbox %1").arg(code));
    db.setMailboxEmail(code, email);
    if (email.isEmpty())
        out() << "Mailbox " << code << " has no e-mail address now; it gets no notices\n";
    else
        out() << "Mailbox " << code << " gets its notices at " << email << "\n";
    return ExitOk;
}

int commandMailboxList(const QCommandLineParser& p)
{
    std::optional<int> community;
    if (p.isSet(QStringLiteral("community")))
        community = integerOption(p, QStringLiteral("community"), 0, 999);
    Database db(p.value(QStringLiteral("db")));
    out() << "code\tcommunity\towner\tlanguage\te-mail\n";
    for (const Mailbox& m : db.mailboxList(community)) {
        out() << m.code << "\t" << m.community << "\t" << m.owner << "\t" << m.language << "\t"
              << (m.email.isEmpty() ? QStringLiteral("-") : m.email) << "\n";
    }
    return ExitOk;
}

int commandNotices(const QCommandLineParser& p)
{
    NoticeFilter filter = filterOf(p);
    filter.state = p.value(QStringLiteral("state"));
    // An empty --state is accepted and passed on unchanged; any other word must be one of the
    // three states.
    if (!filter.state.isEmpty() && filter.state != u"pending" && filter.state != u"sent" &&
        filter.state != u"failed")
        throw UsageError(QStringLiteral("--state is pending, sent or failed"));
    Database db(p.value(QStringLiteral("db")));
    QMap<QString, int> counts;
    out() << "id\tmessage\tmailbox\taddress\tstate\tattempts\tqueued (UTC)\tnext attempt or sent (UTC)\t"
             "relay's answer\n";
    for (const NoticeRecord& n : db.notices(filter)) {
        out() << n.id << "\t" << n.message << "\t" << n.mailbox << "\t" << n.address << "\t" << n.state
              << "\t" << n.attempts << "\t" << timeOrDash(n.created) << "\t"
              << timeOrDash(n.state == u"sent" ? n.sent : n.nextAttempt) << "\t"
              << (n.answer.isEmpty() ? QStringLiteral("-") : n.answer) << "\n";
        // QMap::value gives 0 for a state that never appeared, so the summary always shows three
        // numbers; e.g. two pending and one sent print "2 pending, 1 sent, 0 failed".
        ++counts[n.state];
    }
    out() << counts.value(QStringLiteral("pending")) << " pending, " << counts.value(QStringLiteral("sent"))
          << " sent, " << counts.value(QStringLiteral("failed")) << " failed\n";
    return ExitOk;
}

int commandNoticesRetry(const QCommandLineParser& p)
{
    const NoticeFilter filter = filterOf(p);
    // At least one filter is required, so this command never retries every failed notice at once.
    if (!filter.id && !filter.message && filter.mailbox.isEmpty())
        throw UsageError(QStringLiteral("Give --id N, --message N or --mailbox CODE"));
    Database db(p.value(QStringLiteral("db")));
    NoticeFilter failed = filter;
    failed.state = QStringLiteral("failed");
    // The failed notices that match the filter are counted before the retry, so the code can tell
    // afterwards how many stayed failed.
    const qsizetype chosen = db.notices(failed).size();
    const int retried = db.retryFailedNotices(filter, QDateTime::currentMSecsSinceEpoch());
    // Printed before the checks below, so the count is shown even when the command ends with an
    // error.
    out() << retried << (retried == 1 ? " notice is" : " notices are") << " pending again\n";
    if (chosen == 0)
        throw Error(QStringLiteral("No failed notice is among those chosen"));
    // E.g. 5 chosen and 3 retried throws, with 2 in the message.
    if (retried < chosen)
        throw Error(QStringLiteral("%1 failed notices stay failed: their mailbox has no e-mail address now "
                                   "(give it one with 'mailbox email')")
                        .arg(chosen - retried));
    return ExitOk;
}

} // namespace

QList<Command> commands(const QCommandLineOption& db)
{
    // Built once and shared by "notices retry" and "notices", which filter the same way.
    const QCommandLineOption mailbox = option("mailbox", "Only this mailbox's notices.", "code");
    const QCommandLineOption message = option("message", "Only the notice of this message.", "n");
    return {
        {QStringLiteral("mailbox email"),
         QStringLiteral("Set or clear the e-mail address that a mailbox's notices go to"),
         {db, option("code", "Mailbox code.", "code"), option("email", "The address.", "address"),
          option("clear", "No address: no notices.")},
         commandMailboxEmail},
        {QStringLiteral("mailbox list"),
         QStringLiteral("List the mailboxes with their owners and e-mail addresses"),
         {db, option("community", "Only this community's.", "n")},
         commandMailboxList},
        // Before "notices", which would take "retry" for a stray word.
        {QStringLiteral("notices retry"),
         QStringLiteral("Send failed e-mail notices again"),
         {db, option("id", "The notice with this number.", "n"), message, mailbox},
         commandNoticesRetry},
        {QStringLiteral("notices"),
         QStringLiteral("List the e-mail notices: pending, sent and failed"),
         {db, option("id", "Only the notice with this number.", "n"), message, mailbox,
          option("state", "Only notices in this state: pending, sent or failed.", "state")},
         commandNotices},
    };
}

QList<QCommandLineOption> serveOptions()
{
    // serveSettings also walks this list when --smtp is absent, so any option added here is
    // rejected without --smtp.
    return {
        option("smtp",
               "Send e-mail notices through this relay: smtp://HOST:587 (STARTTLS) or smtps://HOST:465.",
               "url"),
        option("smtp-user", "The relay's user name.", "name"),
        option("smtp-password-file", "A file whose first line is the relay's password.", "file"),
        option("smtp-from", "The address the notices come from (default: the user, when it is one).",
               "address"),
        option("smtp-ca", "Check the relay's certificate by these authorities (PEM) instead of the system's.",
               "file"),
        option("smtp-connections", "Connections to the relay at once (default 8).", "n"),
        option("smtp-attempts", "Attempts before a notice fails (default 30).", "n"),
        option("smtp-retry",
               "Seconds before the second attempt, doubled for each next up to an hour "
               "(default 60).",
               "s"),
        option("notice-template", "The notices' subject, sender's name and text (docs/server.md).", "file"),
        option("notice-html", "An HTML part for the notices, with the same placeholders.", "file"),
    };
}

std::optional<NoticeSettings> serveSettings(const QCommandLineParser& p)
{
    if (!p.isSet(QStringLiteral("smtp"))) {
        for (const QCommandLineOption& o : serveOptions()) {
            // E.g. --smtp-user given alone gives "--smtp-user goes with --smtp".
            if (p.isSet(o.names().first()))
                throw UsageError(QStringLiteral("--%1 goes with --smtp").arg(o.names().first()));
        }
        return std::nullopt;
    }
    NoticeSettings settings;
    settings.relay.url = p.value(QStringLiteral("smtp"));
    try {
        RelaySettings::checkUrl(settings.relay.url);
    } catch (const Error& e) {
        // A bad URL is thrown again as a usage error, keeping checkUrl's text.
        throw UsageError(e.message());
    }
    // The user and the password file come as a pair: one without the other is a usage error.
    if (p.isSet(QStringLiteral("smtp-user")) != p.isSet(QStringLiteral("smtp-password-file")))
        throw UsageError(QStringLiteral("--smtp-user NAME and --smtp-password-file FILE go together"));
    settings.relay.from = senderAddress(p);
    if (p.isSet(QStringLiteral("smtp-connections")))
        settings.connections = integerOption(p, QStringLiteral("smtp-connections"), 1, MaxConnections);
    if (p.isSet(QStringLiteral("smtp-attempts")))
        settings.maxAttempts = integerOption(p, QStringLiteral("smtp-attempts"), 1, 1000);
    if (p.isSet(QStringLiteral("smtp-retry")))
        settings.firstDelaySecs = integerOption(p, QStringLiteral("smtp-retry"), 1, 24 * 3600);
    // The maximum delay is raised to at least the first delay; e.g. --smtp-retry 7200 with a
    // smaller maximum makes both 7200.
    settings.maxDelaySecs = std::max(settings.firstDelaySecs, settings.maxDelaySecs);
    // The files, read now: a missing one stops the start with its name.
    settings.relay.user = p.value(QStringLiteral("smtp-user"));
    if (p.isSet(QStringLiteral("smtp-password-file")))
        settings.relay.password = readPasswordFile(p.value(QStringLiteral("smtp-password-file")));
    if (p.isSet(QStringLiteral("smtp-ca"))) {
        // Made absolute against the current directory at start, so the stored path does not depend
        // on any later change of directory.
        settings.relay.caFile = QFileInfo(p.value(QStringLiteral("smtp-ca"))).absoluteFilePath();
        checkReadable(QStringLiteral("relay's authorities file"), settings.relay.caFile);
    }
    if (p.isSet(QStringLiteral("notice-template")))
        settings.texts = NoticeTexts::fromTemplateFile(p.value(QStringLiteral("notice-template")));
    if (p.isSet(QStringLiteral("notice-html")))
        settings.texts.setHtmlFile(p.value(QStringLiteral("notice-html")));
    return settings;
}

} // namespace NoticeCommands

} // namespace msgserver
