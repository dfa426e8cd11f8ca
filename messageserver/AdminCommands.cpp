/*
 * Runs the server's administration commands from the command line. runCommand matches the first
 * one or two words against the table that commands() builds, parses the remaining options with
 * QCommandLineParser and calls the matching handler. Handlers open a Database named by --db, check
 * their input through the Validation functions and throw Error or UsageError; runCommand turns
 * these into exit codes. commands() takes baseCommands() and adds the journal-proof options to
 * init, demo, journal and serve. serve alone stays running, in the Qt event loop.
 */
#include "messageserver/AdminCommands.h"

#include "messageserver/Database.h"
#include "messageserver/DemoData.h"
#include "messageserver/MessageServer.h"
#include "messageserver/PasswordHasher.h"
#include "messageserver/ProofCommands.h"
#include "messageserver/StopSignals.h"
#include "messageserver/StorageCopy.h"
#include "messageserver/StorageLocation.h"
#include "messageserver/TlsTools.h"
#include "remote/Error.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <memory>

#include <termios.h>
#include <unistd.h>

using remote::Error;

namespace msgserver {

namespace {

// Exit codes: 0 on success, 1 when a command fails, 2 for a usage error.
constexpr int ExitOk = 0;
constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;

// Function-local statics, so every handler writes through the same stream for each descriptor.
QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

QTextStream& err()
{
    static QTextStream stream(stderr);
    return stream;
}

// A usage error: the command's words are off.
class UsageError : public Error {
public:
    using Error::Error;
};

// One command: its name, a one-line summary, its options and what it does.
struct Command {
    // May be two words joined by one space, e.g. "community add"; runCommand matches that many
    // leading arguments.
    QString name;
    QString summary;
    QList<QCommandLineOption> options;
    std::function<int(const QCommandLineParser&)> run;
};

QString required(const QCommandLineParser& p, const QString& name)
{
    // A missing option is a usage error, giving exit code 2.
    if (!p.isSet(name))
        throw UsageError(QStringLiteral("--%1 is required").arg(name));
    return p.value(name);
}

int integerOption(const QCommandLineParser& p, const QString& name, int low, int high)
{
    bool ok = false;
    const int value = required(p, name).toInt(&ok);
    // Values that are not numbers or lie out of range are refused, e.g. "12a", or 1000 when high
    // is 999.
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
    // The whole file is read as UTF-8; a file that cannot be opened throws a plain Error, giving
    // exit code 1.
    return QString::fromUtf8(file.readAll());
}

QString readLineNoEcho(const QString& prompt)
{
    // The prompt goes to standard error, so standard output carries only results.
    err() << prompt << Qt::flush;
    termios saved{};
    // Echo is turned off only when standard input is a terminal whose settings can be read; piped
    // input is read as it comes.
    const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        // TCSAFLUSH also discards input typed before the prompt appeared.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    QTextStream in(stdin);
    const QString line = in.readLine();
    if (terminal) {
        // The old settings come back before returning; the newline stands in for the Enter that
        // was not echoed.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        err() << "\n" << Qt::flush;
    }
    return line;
}

// The password from a prompt on a terminal (asked twice), else the first line
// of standard input. Never from the command line.
QString readPassword()
{
    const QString password = readLineNoEcho(QStringLiteral("Password: "));
    // Only a terminal is asked a second time; piped input gives one line that is taken as it is.
    if (isatty(STDIN_FILENO) && readLineNoEcho(QStringLiteral("Repeat the password: ")) != password)
        throw Error(QStringLiteral("The two passwords differ"));
    // The length is checked after the two entries have matched.
    Validation::checkPassword(password);
    return password;
}

QString reasonName(int reason)
{
    static const QStringList names = {QStringLiteral("revealed"), QStringLiteral("document fetched"),
                                      QStringLiteral("document reopened"), QStringLiteral("login"),
                                      QStringLiteral("exit")};
    // Reasons 1 to 5 map to names in order, e.g. 3 gives "document reopened"; any other number
    // gives "?".
    return reason >= 1 && reason <= names.size() ? names[reason - 1] : QStringLiteral("?");
}

QCommandLineOption option(const char* name, const char* description, const char* valueName = nullptr)
{
    // Without a value name the option is a flag that takes no value.
    return valueName ? QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(description),
                                          QString::fromLatin1(valueName))
                     : QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(description));
}

QList<Command> commands();

int commandInit(const QCommandLineParser& p)
{
    // The key path is resolved before the Database is opened; the key is prepared afterwards, and
    // only when a place was given.
    const QString keyFile = ProofCommands::hasKeyPlace(p) ? ProofCommands::keyPath(p) : QString();
    Database db(p.value(QStringLiteral("db")));
    out() << "Database ready: " << p.value(QStringLiteral("db")) << "\n";
    ProofCommands::prepareKeyIfPlaced(db, keyFile, out(), err());
    return ExitOk;
}

int commandCommunityAdd(const QCommandLineParser& p)
{
    const int number = integerOption(p, QStringLiteral("number"), 0, 999);
    const QString name = required(p, QStringLiteral("name"));
    Validation::checkText(QStringLiteral("community name"), name, 60, true);
    // --info-file wins over --info when both are given.
    const QString info = p.isSet(QStringLiteral("info-file"))
                             ? readFileText(p.value(QStringLiteral("info-file")))
                             : p.value(QStringLiteral("info"));
    Database db(p.value(QStringLiteral("db")));
    // An existing community number is refused rather than overwritten.
    if (db.hasCommunity(number))
        throw Error(QStringLiteral("Community %1 exists already").arg(number));
    db.addCommunity(number, name, info);
    out() << "Community " << number << " added; its port is " << MessageServer::BasePort + number << "\n";
    return ExitOk;
}

int commandAdminSet(const QCommandLineParser& p)
{
    const QString name = required(p, QStringLiteral("name"));
    Validation::checkText(QStringLiteral("administrator name"), name, 60, true);
    Database db(p.value(QStringLiteral("db")));
    db.setAdministrator(name, p.value(QStringLiteral("info")));
    out() << "Administrator record set\n";
    return ExitOk;
}

int commandMailboxAdd(const QCommandLineParser& p)
{
    const QString code = required(p, QStringLiteral("code"));
    const QString owner = required(p, QStringLiteral("owner"));
    const QString language = p.value(QStringLiteral("language"));
    Database db(p.value(QStringLiteral("db")));
    // The community comes from characters 2 to 4, e.g. "A012XY" gives 12; checkMailboxCode then
    // demands those characters be exactly "012", so "A1bXY" (toInt gives 0, expected "000") is
    // refused.
    const int community = code.mid(1, 3).toInt();
    Validation::checkMailboxCode(code, community);
    if (!db.hasCommunity(community))
        throw Error(QStringLiteral("Community %1 does not exist: add it first").arg(community));
    Validation::checkText(QStringLiteral("owner name"), owner, Validation::MaxOwnerLength, true);
    Validation::checkText(QStringLiteral("language"), language, Validation::MaxLanguageLength, true);
    if (db.mailbox(code))
        throw Error(QStringLiteral("Mailbox %1 exists already").arg(code));
    // The password is asked for only after every other check has passed, and only its hash is
    // stored.
    db.addMailbox({code, community, owner, language, PasswordHasher::hash(readPassword())});
    out() << "Mailbox " << code << " added to community " << community << "\n";
    return ExitOk;
}

int commandPasswd(const QCommandLineParser& p)
{
    const QString code = required(p, QStringLiteral("code"));
    Database db(p.value(QStringLiteral("db")));
    if (!db.mailbox(code))
        throw Error(QStringLiteral("There is no mailbox %1").arg(code));
    // The password is read and hashed before the transaction opens.
    const QString hash = PasswordHasher::hash(readPassword());
    // The new hash and the end of the other sessions are written in one transaction.
    db.transaction([&] {
        db.setPasswordHash(code, hash);
        // Whoever was signed in with the old password is out, connected or not.
        db.deleteOtherSessions(code);
    });
    out() << "Password of " << code << " changed; its sessions have ended\n";
    return ExitOk;
}

int commandPublish(const QCommandLineParser& p)
{
    Database db(p.value(QStringLiteral("db")));
    QStringList targets;
    // Exactly one of --to and --community: both or neither is a usage error.
    if (p.isSet(QStringLiteral("to")) == p.isSet(QStringLiteral("community")))
        throw UsageError(QStringLiteral("Give either --to MAILBOX or --community N"));
    if (p.isSet(QStringLiteral("to"))) {
        const QString code = p.value(QStringLiteral("to"));
        if (!db.mailbox(code))
            throw Error(QStringLiteral("There is no mailbox %1").arg(code));
        targets << code;
    } else {
        const int community = integerOption(p, QStringLiteral("community"), 0, 999);
        targets = db.mailboxesOf(community);
        if (targets.isEmpty())
            throw Error(QStringLiteral("Community %1 has no mailboxes").arg(community));
    }
    NewMessage m;
    m.subject = required(p, QStringLiteral("subject"));
    // --body-file wins over --body when both are given.
    m.body = p.isSet(QStringLiteral("body-file")) ? readFileText(p.value(QStringLiteral("body-file")))
                                                  : p.value(QStringLiteral("body"));
    m.type = required(p, QStringLiteral("type"));
    m.property = p.value(QStringLiteral("property"));
    m.employee = required(p, QStringLiteral("employee"));
    m.generated = QDateTime::currentDateTimeUtc();
    Validation::checkText(QStringLiteral("subject"), m.subject, Validation::MaxSubjectLength, true);
    Validation::checkMessageType(m.type);
    Validation::checkText(QStringLiteral("property"), m.property, Validation::MaxPropertyLength, false);
    Validation::checkText(QStringLiteral("employee"), m.employee, Validation::MaxEmployeeLength, true);
    // The PDF is opened and checked before publishing; the unique_ptr keeps the QFile open until
    // db.publish has taken it.
    std::unique_ptr<QFile> pdf;
    std::optional<DocumentSource> document;
    if (p.isSet(QStringLiteral("pdf"))) {
        pdf = Validation::openPdf(p.value(QStringLiteral("pdf")));
        document = DocumentSource{QFileInfo(p.value(QStringLiteral("pdf"))).fileName(), pdf.get()};
    }
    const QList<int> numbers = db.publish(targets, m, document);
    // Each returned number is printed next to the target at the same index.
    for (int i = 0; i < numbers.size(); ++i)
        out() << "Message " << numbers[i] << " published to " << targets[i] << "\n";
    return ExitOk;
}

int commandJournal(const QCommandLineParser& p)
{
    // --verify hands the whole command to ProofCommands.
    if (ProofCommands::wantsVerify(p))
        return ProofCommands::runVerify(p, out(), err());
    // These options mean something only with --verify.
    if (p.isSet(QStringLiteral("receipts")) || p.isSet(QStringLiteral("public-key")))
        throw UsageError(QStringLiteral("--receipts and --public-key go with --verify"));
    JournalFilter filter;
    filter.mailbox = p.value(QStringLiteral("mailbox"));
    if (p.isSet(QStringLiteral("message")))
        filter.message = integerOption(p, QStringLiteral("message"), 0, std::numeric_limits<int>::max());
    if (p.isSet(QStringLiteral("reason")))
        filter.reason = integerOption(p, QStringLiteral("reason"), 1, 5);
    Database db(p.value(QStringLiteral("db")));
    // Tab-separated output; each row gives the reason as its number followed by its name.
    out() << "id\ttime (UTC)\treason\tmessage\tmailbox\tpeer\n";
    for (const JournalEntry& e : db.journal(filter)) {
        out() << e.id << "\t" << e.at.toString(Qt::ISODate) << "\t" << e.reason << " " << reasonName(e.reason)
              << "\t" << e.message << "\t" << e.mailbox << "\t" << e.peer << "\n";
    }
    return ExitOk;
}

int commandDemo(const QCommandLineParser& p)
{
    const QString keyFile = ProofCommands::hasKeyPlace(p) ? ProofCommands::keyPath(p) : QString();
    Database db(p.value(QStringLiteral("db")));
    // A database that already has communities is refused, so the demo never mixes with real data.
    if (!db.communities().isEmpty())
        throw Error(QStringLiteral("The database %1 has communities already; demo fills only a fresh one")
                        .arg(p.value(QStringLiteral("db"))));
    const QList<DemoMailbox> mailboxes = fillDemo(db);
    out() << "Demo community ready in " << p.value(QStringLiteral("db")) << ". Mailboxes:\n";
    for (const DemoMailbox& m : mailboxes)
        out() << "  " << m.code << "  password " << m.password << "  (" << m.owner << ")\n";
    ProofCommands::prepareKeyIfPlaced(db, keyFile, out(), err());
    return ExitOk;
}

int commandCopy(const QCommandLineParser& p)
{
    const QString from = required(p, QStringLiteral("from"));
    const QString to = required(p, QStringLiteral("to"));
    // A source that is not there would be created empty: say so instead.
    if (!StorageLocation::parse(from).isPostgres() && !QFileInfo::exists(from))
        throw Error(QStringLiteral("The database file %1 does not exist").arg(from));
    Database source(from);
    Database target(to);
    // Each table's count is flushed at once, so progress shows while the copy runs.
    StorageCopy(source, target).run([](const QString& table, qint64 rows) {
        out() << table << ": " << rows << (rows == 1 ? " row\n" : " rows\n");
        out().flush();
    });
    out() << "Copied " << source.path() << " into " << target.path() << "\n";
    return ExitOk;
}

int commandServe(const QCommandLineParser& p)
{
    ServeOptions options;
    if (p.isSet(QStringLiteral("bind")) && !options.bind.setAddress(p.value(QStringLiteral("bind"))))
        throw UsageError(QStringLiteral("--bind needs an IP address"));
    // --community may repeat; each value must lie in 0 to 999.
    for (const QString& n : p.values(QStringLiteral("community"))) {
        bool ok = false;
        const int community = n.toInt(&ok);
        if (!ok || community < 0 || community > 999)
            throw UsageError(QStringLiteral("--community must be a whole number from 0 to 999"));
        options.communities << community;
    }
    // Timeouts are given in seconds and stored in milliseconds, e.g. 30 gives 30000; the idle
    // timeout allows up to 86400 seconds.
    if (p.isSet(QStringLiteral("login-timeout")))
        options.limits.loginTimeoutMs = integerOption(p, QStringLiteral("login-timeout"), 1, 3600) * 1000;
    if (p.isSet(QStringLiteral("frame-timeout")))
        options.limits.partialFrameTimeoutMs =
            integerOption(p, QStringLiteral("frame-timeout"), 1, 3600) * 1000;
    if (p.isSet(QStringLiteral("idle-timeout")))
        options.limits.idleTimeoutMs = integerOption(p, QStringLiteral("idle-timeout"), 1, 24 * 3600) * 1000;
    if (p.isSet(QStringLiteral("send-timeout")))
        options.limits.sendTimeoutMs = integerOption(p, QStringLiteral("send-timeout"), 1, 3600) * 1000;
    if (p.isSet(QStringLiteral("max-pending")))
        options.maxPending = integerOption(p, QStringLiteral("max-pending"), 1, 1000000);
    if (p.isSet(QStringLiteral("max-pending-per-address")))
        options.maxPendingPerAddress =
            integerOption(p, QStringLiteral("max-pending-per-address"), 1, 1000000);
    if (p.isSet(QStringLiteral("max-clients")))
        options.maxClients = integerOption(p, QStringLiteral("max-clients"), 1, 10000000);
    if (p.isSet(QStringLiteral("max-clients-per-address")))
        options.maxClientsPerAddress =
            integerOption(p, QStringLiteral("max-clients-per-address"), 1, 10000000);
    if (p.isSet(QStringLiteral("threads")))
        options.readThreads = integerOption(p, QStringLiteral("threads"), 1, 256);
    // Each --proxy-from is a single address or a range, parsed by AddressRange::parse.
    for (const QString& text : p.values(QStringLiteral("proxy-from"))) {
        const std::optional<AddressRange> range = AddressRange::parse(text);
        if (!range)
            throw UsageError(
                QStringLiteral("--proxy-from needs an IP address or a range such as 10.0.0.0/24, "
                               "not '%1'")
                    .arg(text));
        options.proxyFrom << *range;
    }
    options.tlsCertificate = p.value(QStringLiteral("tls-cert"));
    options.tlsKey = p.value(QStringLiteral("tls-key"));
    options.insecurePlain = p.isSet(QStringLiteral("insecure-plain"));
    // The certificate and key come as a pair, and neither may be given empty.
    if (p.isSet(QStringLiteral("tls-cert")) != p.isSet(QStringLiteral("tls-key")) ||
        (p.isSet(QStringLiteral("tls-cert")) &&
         (options.tlsCertificate.isEmpty() || options.tlsKey.isEmpty())))
        throw UsageError(QStringLiteral("--tls-cert FILE and --tls-key FILE go together"));
    if (options.insecurePlain && p.isSet(QStringLiteral("tls-cert")))
        throw UsageError(QStringLiteral("--insecure-plain and --tls-cert exclude each other"));
    // Called only for its check; the path is not kept here.
    if (!p.isSet(QStringLiteral("no-journal-chain")))
        ProofCommands::keyPath(p); // a missing --key is refused before anything is opened
    MessageServer server(p.value(QStringLiteral("db")), options);
    // The server starts before the notary is set; the comment below says why no entry is lost.
    server.start();
    // The key is opened once the server's own checks have passed. Nothing is
    // served before the event loop runs: no entry misses its receipt.
    server.writes().setNotary(ProofCommands::notaryForServe(p, p.value(QStringLiteral("db"))));
    // Lives for the whole event loop run below.
    StopSignals stopSignals;
    return QCoreApplication::exec();
}

QList<Command> baseCommands()
{
    // One --db option with a default value is shared by the commands that open a database.
    const auto db = QCommandLineOption(
        QStringLiteral("db"),
        QStringLiteral("The database: a SQLite file, or postgresql://user@host:port/name."),
        QStringLiteral("file|uri"), QStringLiteral("tamarel.db"));
    // printUsage lists the commands in this order.
    return {
        {QStringLiteral("init"),
         QStringLiteral("Create the database or bring it to the current schema"),
         {db},
         commandInit},
        {QStringLiteral("community add"),
         QStringLiteral("Add a community (its port is 9000 + number)"),
         {db, option("number", "Community number, 0 to 999.", "n"), option("name", "Community name.", "text"),
          option("info", "Information text (plain or RTF).", "text"),
          option("info-file", "Read the information text from a file.", "file")},
         commandCommunityAdd},
        {QStringLiteral("admin set"),
         QStringLiteral("Set the administrator record"),
         {db, option("name", "Administrator's name.", "text"), option("info", "Information text.", "text")},
         commandAdminSet},
        {QStringLiteral("mailbox add"),
         QStringLiteral("Add a mailbox; the password comes from a prompt or standard input"),
         {db,
          option("code", "Mailbox code: at most 10 characters, the community in characters 2 to 4.", "code"),
          option("owner", "Owner's name.", "text"),
          QCommandLineOption(QStringLiteral("language"),
                             QStringLiteral("Language code, at most 5 characters."), QStringLiteral("code"),
                             QStringLiteral("es"))},
         commandMailboxAdd},
        {QStringLiteral("passwd"),
         QStringLiteral("Change a mailbox's password (prompt or standard input)"),
         {db, option("code", "Mailbox code.", "code")},
         commandPasswd},
        {QStringLiteral("publish"),
         QStringLiteral("Publish a message to a mailbox or to every mailbox of a community"),
         {db, option("to", "Mailbox code.", "code"), option("community", "Community number.", "n"),
          option("subject", "Subject, at most 100 characters.", "text"),
          option("body", "Message text.", "text"),
          option("body-file", "Read the message text from a file.", "file"),
          option("type", "Document type: C, R, N or A.", "letter"),
          option("property", "Property reference, at most 40 characters.", "text"),
          option("employee", "Employee who publishes, at most 40 characters.", "text"),
          option("pdf", "PDF document to attach.", "file")},
         commandPublish},
        {QStringLiteral("journal"),
         QStringLiteral("List the access journal"),
         {db, option("mailbox", "Only this mailbox.", "code"), option("message", "Only this message.", "n"),
          option("reason", "Only this reason, 1 to 5.", "n")},
         commandJournal},
        {QStringLiteral("demo"),
         QStringLiteral("Fill a fresh database with a demo community"),
         {db},
         commandDemo},
        {QStringLiteral("copy"),
         QStringLiteral("Copy every row of one database into an empty one (SQLite or PostgreSQL)"),
         {option("from", "The database copied: a file or a postgresql:// URI.", "file|uri"),
          option("to", "The empty database that receives the copy.", "file|uri")},
         commandCopy},
        {QStringLiteral("serve"),
         QStringLiteral("Serve the communities on ports 9000 + N"),
         {db, option("bind", "Address to listen on (default 127.0.0.1).", "address"),
          option("community", "Serve only this community; repeatable.", "n"),
          option("login-timeout", "Seconds a new connection has to sign in (default 30).", "s"),
          option("frame-timeout", "Seconds a peer has to finish a message (default 30).", "s"),
          option("idle-timeout", "Seconds a signed-in connection may stay silent (default 14400).", "s"),
          option("send-timeout", "Seconds a peer may leave its answers untaken (default 60).", "s"),
          option("max-pending", "Most connections signing in at once (default 1024).", "n"),
          option("max-pending-per-address", "Most connections signing in from one address (default 64).",
                 "n"),
          option("max-clients", "Most signed-in connections (default: the file limit less 1088).", "n"),
          option("max-clients-per-address", "Most signed-in connections from one address (default 1024).",
                 "n"),
          option("threads", "Worker threads for reads (default: the cores, at least 2).", "n"),
          option("proxy-from",
                 "A load balancer (address or range) whose connections begin with a PROXY header; "
                 "repeatable.",
                 "address"),
          option("tls-cert", "Serve TLS with this PEM certificate (its chain may follow it).", "file"),
          option("tls-key", "The certificate's private key, PEM, unencrypted.", "file"),
          option("insecure-plain", "Serve clear text beyond loopback (a trusted private network only).")},
         commandServe},
        {QStringLiteral("key show"), QStringLiteral("Show the journal key's public half and its fingerprint"),
         QList<QCommandLineOption>{db} + ProofCommands::keyShowOptions(),
         [](const QCommandLineParser& p) {
             return ProofCommands::runKeyShow(p, out());
         }},
        {QStringLiteral("evidence"),
         QStringLiteral("Write a PDF report of a message's readings, or check one"),
         QList<QCommandLineOption>{db} + ProofCommands::evidenceOptions(),
         [](const QCommandLineParser& p) {
             return ProofCommands::runEvidence(p, out(), err());
         }},
        {QStringLiteral("tls self-signed"),
         QStringLiteral("Make a key and a self-signed certificate; prints its fingerprint"),
         TlsTools::selfSignedOptions(),
         [](const QCommandLineParser& p) {
             return TlsTools::runSelfSigned(p, out(), err());
         }},
        {QStringLiteral("tls show"), QStringLiteral("Show a certificate's fingerprint, subject and validity"),
         TlsTools::showOptions(),
         [](const QCommandLineParser& p) {
             return TlsTools::runShow(p, out());
         }},
    };
}

// The journal's proof: its options on the commands that make the key, list
// the journal and serve.
QList<Command> commands()
{
    // Proof options are added by command name onto the base table.
    QList<Command> list = baseCommands();
    for (Command& c : list) {
        if (c.name == u"init" || c.name == u"demo")
            c.options << ProofCommands::keyOption();
        else if (c.name == u"journal")
            c.options << ProofCommands::journalOptions();
        else if (c.name == u"serve")
            c.options << ProofCommands::serveOptions();
    }
    return list;
}

void printUsage()
{
    out() << "Usage: tamarel-server COMMAND [options]   (COMMAND --help for its options)\n\nCommands:\n";
    // Names are padded to 16 columns so the summaries line up.
    for (const Command& c : commands())
        out() << "  " << c.name.leftJustified(16) << c.summary << "\n";
    out() << Qt::flush;
}

} // namespace

namespace Validation {

void checkMailboxCode(const QString& code, int community)
{
    // 4 to MaxCodeLength characters, with no spaces and no control characters.
    if (code.size() < 4 || code.size() > MaxCodeLength)
        throw Error(QStringLiteral("A mailbox code has 4 to %1 characters").arg(MaxCodeLength));
    for (QChar c : code) {
        if (!c.isPrint() || c.isSpace())
            throw Error(QStringLiteral("A mailbox code holds no spaces or control characters"));
    }
    // The community padded to three digits, e.g. 7 gives "007".
    const QString digits = QStringLiteral("%1").arg(community, 3, 10, QLatin1Char('0'));
    if (code.mid(1, 3) != digits)
        throw Error(
            QStringLiteral("Characters 2 to 4 of the mailbox code must be the community's three digits (%1)")
                .arg(digits));
}

void checkText(const QString& what, const QString& value, int maxLength, bool needed)
{
    // Required text must be more than whitespace; the length limit counts the untrimmed value.
    if (needed && value.trimmed().isEmpty())
        throw Error(QStringLiteral("The %1 may not be empty").arg(what));
    if (value.size() > maxLength)
        throw Error(QStringLiteral("The %1 has %2 characters; at most %3 fit")
                        .arg(what)
                        .arg(value.size())
                        .arg(maxLength));
}

void checkPassword(const QString& password)
{
    if (password.size() < MinPasswordLength)
        throw Error(QStringLiteral("A password has at least %1 characters").arg(MinPasswordLength));
}

void checkMessageType(const QString& type)
{
    static const QStringList letters = {QStringLiteral("C"), QStringLiteral("R"), QStringLiteral("N"),
                                        QStringLiteral("A")};
    // Exactly one capital letter; "c" or "CR" is refused.
    if (!letters.contains(type))
        throw Error(QStringLiteral("The type is one of the letters C, R, N and A"));
}

std::unique_ptr<QFile> openPdf(const QString& path)
{
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("Cannot read %1: %2").arg(path, file->errorString()));
    // The limit is shown in MiB, MaxPdfBytes shifted right by 20.
    if (file->size() > MaxPdfBytes)
        throw Error(QStringLiteral("%1 is larger than %2 MiB").arg(path).arg(MaxPdfBytes >> 20));
    // peek reads the five bytes without moving the file position, so the caller reads from the
    // start.
    if (file->peek(5) != "%PDF-")
        throw Error(QStringLiteral("%1 is not a PDF file").arg(path));
    // The file name must leave 12 characters of MaxDocumentNameLength free.
    if (QFileInfo(path).fileName().size() > MaxDocumentNameLength - 12)
        throw Error(QStringLiteral("The document's file name is too long; at most %1 characters fit")
                        .arg(MaxDocumentNameLength - 12));
    return file;
}

} // namespace Validation

int runCommand(const QStringList& arguments)
{
    // arguments[0] is the program; the command is one or two words.
    const QStringList words = arguments.mid(1);
    // No words is a usage error (exit 2); an explicit --help or -h prints the same list and exits
    // 0.
    if (words.isEmpty() || words.first() == u"--help" || words.first() == u"-h") {
        printUsage();
        return words.isEmpty() ? ExitUsage : ExitOk;
    }
    for (const Command& command : commands()) {
        // The number of words in the command's name, e.g. 2 for "community add".
        const int length = int(command.name.count(u' ')) + 1;
        // "community" alone never matches "community add", because only that many leading words
        // are joined and compared.
        if (words.mid(0, length).join(u' ') != command.name)
            continue;
        QCommandLineParser parser;
        parser.setApplicationDescription(command.summary);
        parser.addHelpOption();
        parser.addOptions(command.options);
        // The parser's first argument is the program plus the command name, so help and errors
        // name the command; the rest are its options.
        const QStringList rest = QStringList{arguments.first() + u' ' + command.name} + words.mid(length);
        // An unknown option or a missing value fails the parse with exit code 2.
        if (!parser.parse(rest)) {
            err() << "tamarel-server " << command.name << ": " << parser.errorText() << "\n";
            return ExitUsage;
        }
        if (parser.isSet(QStringLiteral("help"))) {
            out() << parser.helpText();
            return ExitOk;
        }
        // No command takes positional arguments, so any leftover word is a usage error.
        if (!parser.positionalArguments().isEmpty()) {
            err() << "tamarel-server " << command.name << ": unexpected "
                  << parser.positionalArguments().join(u' ') << "\n";
            return ExitUsage;
        }
        try {
            return command.run(parser);
        } catch (const UsageError& e) {
            err() << "tamarel-server " << command.name << ": " << e.message() << "\n";
            return ExitUsage;
        } catch (const Error& e) {
            err() << "tamarel-server " << command.name << ": " << e.message() << "\n";
            return ExitFailure;
        }
    }
    // No command matched; the usage list follows the message.
    err() << "tamarel-server: unknown command '" << words.join(u' ') << "'\n";
    printUsage();
    return ExitUsage;
}

} // namespace msgserver
