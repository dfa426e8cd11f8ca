/*
 * Command-line administration of the server's database. runCommand matches the leading one or two
 * words against a table of commands, parses that command's options with QCommandLineParser and
 * runs its handler, turning UsageError and remote::Error into exit codes. Handlers open the
 * database named by --db (copy uses --from and --to), validate their input and write through
 * Database; passwd and publish group their writes in one transaction. commands() builds the table
 * from baseCommands and the notice commands, then adds proof and notice options to init, demo,
 * journal and serve, and the same table drives both the usage list and dispatch.
 */
#include "messageserver/admin/AdminCommands.h"

#include "messageserver/admin/CommandLine.h"
#include "messageserver/admin/DemoData.h"
#include "messageserver/admin/NoticeCommands.h"
#include "messageserver/admin/ProofCommands.h"
#include "messageserver/admin/ServeCommand.h"
#include "messageserver/admin/TlsTools.h"
#include "messageserver/admin/Validation.h"
#include "messageserver/core/MessageServer.h"
#include "messageserver/core/PasswordHasher.h"
#include "messageserver/storage/Database.h"
#include "messageserver/storage/StorageCopy.h"
#include "messageserver/storage/StorageLocation.h"

#include <QFileInfo>

#include <limits>
#include <memory>

using remote::Error;

namespace msgserver {

using namespace CommandLine;

namespace {

// Reasons 1 to 7 map to the list by position (4 gives "login"); anything outside prints "?". The
// journal's --reason filter accepts the same 1 to 7.
QString reasonName(int reason)
{
    static const QStringList names = {QStringLiteral("revealed"),
                                      QStringLiteral("document fetched"),
                                      QStringLiteral("document reopened"),
                                      QStringLiteral("login"),
                                      QStringLiteral("exit"),
                                      QStringLiteral("published"),
                                      QStringLiteral("notice sent")};
    return reason >= 1 && reason <= names.size() ? names[reason - 1] : QStringLiteral("?");
}

QList<Command> commands();

// The key path is resolved before the database is opened; after constructing the Database, a
// journal key is prepared only when a key place was given.
int commandInit(const QCommandLineParser& p)
{
    const QString keyFile = ProofCommands::hasKeyPlace(p) ? ProofCommands::keyPath(p) : QString();
    Database db(p.value(QStringLiteral("db")));
    out() << "Database ready: " << p.value(QStringLiteral("db")) << "\n";
    ProofCommands::prepareKeyIfPlaced(db, keyFile, out(), err());
    return ExitOk;
}

int commandCommunityAdd(const QCommandLineParser& p)
{
    // Accepted range 0 to 999; the port printed is BasePort plus the number, so community 42
    // listens on 9042.
    const int number = integerOption(p, QStringLiteral("number"), 0, 999);
    const QString name = required(p, QStringLiteral("name"));
    Validation::checkText(QStringLiteral("community name"), name, 60, true);
    // When both are given, --info-file wins over --info.
    const QString info = p.isSet(QStringLiteral("info-file"))
                             ? readFileText(p.value(QStringLiteral("info-file")))
                             : p.value(QStringLiteral("info"));
    Database db(p.value(QStringLiteral("db")));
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
    const QString email = p.value(QStringLiteral("email"));
    // An address is validated only when the option was given.
    if (p.isSet(QStringLiteral("email")))
        Validation::checkEmail(email);
    Database db(p.value(QStringLiteral("db")));
    // The community is read from characters 2 to 4 of the code: "X042AB" gives "042", hence 42.
    // Digits that do not parse yield 0 from toInt; the code is then validated against that number.
    const int community = code.mid(1, 3).toInt();
    Validation::checkMailboxCode(code, community);
    if (!db.hasCommunity(community))
        throw Error(QStringLiteral("Community %1 does not exist: add it first").arg(community));
    Validation::checkText(QStringLiteral("owner name"), owner, Validation::MaxOwnerLength, true);
    Validation::checkText(QStringLiteral("language"), language, Validation::MaxLanguageLength, true);
    if (db.mailbox(code))
        throw Error(QStringLiteral("Mailbox %1 exists already").arg(code));
    // The password is read only after every other check passed, so a refused command never prompts
    // for it.
    db.addMailbox({code, community, owner, language, PasswordHasher::hash(readPassword()), email});
    out() << "Mailbox " << code << " added to community " << community << "\n";
    return ExitOk;
}

int commandPasswd(const QCommandLineParser& p)
{
    const QString code = required(p, QStringLiteral("code"));
    Database db(p.value(QStringLiteral("db")));
    if (!db.mailbox(code))
        throw Error(QStringLiteral("There is no mailbox %1").arg(code));
    // The mailbox is checked before prompting, so an unknown code fails without asking for a
    // password.
    const QString hash = PasswordHasher::hash(readPassword());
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
    // Equal answers mean both or neither were given; exactly one is required.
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
    m.body = p.isSet(QStringLiteral("body-file")) ? readFileText(p.value(QStringLiteral("body-file")))
                                                  : p.value(QStringLiteral("body"));
    m.type = required(p, QStringLiteral("type"));
    m.property = p.value(QStringLiteral("property"));
    m.employee = required(p, QStringLiteral("employee"));
    // One UTC timestamp serves both as the messages' time and for queuing their notices.
    m.generated = QDateTime::currentDateTimeUtc();
    Validation::checkText(QStringLiteral("subject"), m.subject, Validation::MaxSubjectLength, true);
    Validation::checkMessageType(m.type);
    Validation::checkText(QStringLiteral("property"), m.property, Validation::MaxPropertyLength, false);
    Validation::checkText(QStringLiteral("employee"), m.employee, Validation::MaxEmployeeLength, true);
    // The QFile stays open in this unique_ptr until publish has run, because DocumentSource holds
    // only its raw pointer.
    std::unique_ptr<QFile> pdf;
    std::optional<DocumentSource> document;
    if (p.isSet(QStringLiteral("pdf"))) {
        pdf = Validation::openPdf(p.value(QStringLiteral("pdf")));
        document = DocumentSource{QFileInfo(p.value(QStringLiteral("pdf"))).fileName(), pdf.get()};
    }
    QList<int> numbers;
    int notices = 0;
    // The messages and their e-mail notices are stored together, or neither.
    db.transaction([&] {
        numbers = db.publish(targets, m, document);
        notices = db.queueNotices(numbers, m.generated);
    });
    // Pairs each returned number with the target at the same index.
    for (int i = 0; i < numbers.size(); ++i)
        out() << "Message " << numbers[i] << " published to " << targets[i] << "\n";
    if (notices > 0)
        out() << notices << (notices == 1 ? " e-mail notice" : " e-mail notices") << " queued\n";
    return ExitOk;
}

int commandJournal(const QCommandLineParser& p)
{
    // Verification is its own mode; --receipts and --public-key are accepted only with it.
    if (ProofCommands::wantsVerify(p))
        return ProofCommands::runVerify(p, out(), err());
    if (p.isSet(QStringLiteral("receipts")) || p.isSet(QStringLiteral("public-key")))
        throw UsageError(QStringLiteral("--receipts and --public-key go with --verify"));
    JournalFilter filter;
    filter.mailbox = p.value(QStringLiteral("mailbox"));
    if (p.isSet(QStringLiteral("message")))
        filter.message = integerOption(p, QStringLiteral("message"), 0, std::numeric_limits<int>::max());
    if (p.isSet(QStringLiteral("reason")))
        filter.reason = integerOption(p, QStringLiteral("reason"), 1, 7);
    Database db(p.value(QStringLiteral("db")));
    // Tab-separated, one header line and then one line per journal entry.
    out() << "id\ttime (UTC)\treason\tmessage\tmailbox\tpeer\tdetail\n";
    for (const JournalEntry& e : db.journal(filter)) {
        out() << e.id << "\t" << e.at.toString(Qt::ISODate) << "\t" << e.reason << " " << reasonName(e.reason)
              << "\t" << e.message << "\t" << e.mailbox << "\t" << e.peer << "\t" << e.detail << "\n";
    }
    return ExitOk;
}

int commandDemo(const QCommandLineParser& p)
{
    const QString keyFile = ProofCommands::hasKeyPlace(p) ? ProofCommands::keyPath(p) : QString();
    Database db(p.value(QStringLiteral("db")));
    // Refuses any database that already has a community, whatever else it holds.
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
    // The source is opened before the target; each is a SQLite file or a PostgreSQL URI, as parsed
    // by Database.
    Database source(from);
    Database target(to);
    // The progress callback prints one line per table and flushes, so progress shows while a long
    // copy runs.
    StorageCopy(source, target).run([](const QString& table, qint64 rows) {
        out() << table << ": " << rows << (rows == 1 ? " row\n" : " rows\n");
        out().flush();
    });
    out() << "Copied " << source.path() << " into " << target.path() << "\n";
    return ExitOk;
}

// Defaults to tamarel.db, resolved against the working directory; copy and the two tls commands do
// not take it.
QCommandLineOption databaseOption()
{
    return QCommandLineOption(
        QStringLiteral("db"),
        QStringLiteral("The database: a SQLite file, or postgresql://user@host:port/name."),
        QStringLiteral("file|uri"), QStringLiteral("tamarel.db"));
}

// Each entry is a name of one or two words, a summary, its options and its handler; table order
// decides which name matches first.
QList<Command> baseCommands()
{
    const QCommandLineOption db = databaseOption();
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
                             QStringLiteral("es")),
          option("email", "The address that the mailbox's e-mail notices go to.", "address")},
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
          option("reason", "Only this reason, 1 to 7.", "n")},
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
        serveCommand(db),
        {QStringLiteral("key show"), QStringLiteral("Show the journal key's public half and its fingerprint"),
         QList<QCommandLineOption>{db} + ProofCommands::keyShowOptions(),
         [](const QCommandLineParser& p) {
             // These lambdas adapt handlers that take output streams to the single-parser
             // signature of Command.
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
    // Rebuilt on each call; runCommand and printUsage each build their own copy.
    QList<Command> list = baseCommands();
    list << NoticeCommands::commands(databaseOption());
    for (Command& c : list) {
        if (c.name == u"init" || c.name == u"demo")
            c.options << ProofCommands::keyOption();
        else if (c.name == u"journal")
            c.options << ProofCommands::journalOptions();
        else if (c.name == u"serve")
            c.options << ProofCommands::serveOptions() << NoticeCommands::serveOptions();
    }
    return list;
}

// Names are padded to 16 columns so the summaries line up.
void printUsage()
{
    out() << "Usage: tamarel-server COMMAND [options]   (COMMAND --help for its options)\n\nCommands:\n";
    for (const Command& c : commands())
        out() << "  " << c.name.leftJustified(16) << c.summary << "\n";
    out() << Qt::flush;
}

} // namespace

// Exit codes: ExitOk on success or help, ExitUsage for bad words or options, ExitFailure for a
// remote::Error from the handler.
int runCommand(const QStringList& arguments)
{
    // arguments[0] is the program; the command is one or two words.
    const QStringList words = arguments.mid(1);
    // With no words the usage is printed as an error; asked for with --help or -h it is a success.
    if (words.isEmpty() || words.first() == u"--help" || words.first() == u"-h") {
        printUsage();
        return words.isEmpty() ? ExitUsage : ExitOk;
    }
    for (const Command& command : commands()) {
        // The name's word count decides how many leading words to compare: "community add" has one
        // space, so the first two words joined with a space must equal it.
        const int length = int(command.name.count(u' ')) + 1;
        if (words.mid(0, length).join(u' ') != command.name)
            continue;
        QCommandLineParser parser;
        parser.setApplicationDescription(command.summary);
        parser.addHelpOption();
        parser.addOptions(command.options);
        // The parser skips the first element as the program, so the program and command name are
        // joined into that slot and only the words after the command are parsed as options.
        const QStringList rest = QStringList{arguments.first() + u' ' + command.name} + words.mid(length);
        if (!parser.parse(rest)) {
            err() << "tamarel-server " << command.name << ": " << parser.errorText() << "\n";
            return ExitUsage;
        }
        if (parser.isSet(QStringLiteral("help"))) {
            out() << parser.helpText();
            return ExitOk;
        }
        // Stray words after the options are refused rather than ignored.
        if (!parser.positionalArguments().isEmpty()) {
            err() << "tamarel-server " << command.name << ": unexpected "
                  << parser.positionalArguments().join(u' ') << "\n";
            return ExitUsage;
        }
        // UsageError ends with ExitUsage and any other remote::Error with ExitFailure; other
        // exceptions are not caught here.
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
    // Reached when no command name matched the leading words; the full usage follows the message.
    err() << "tamarel-server: unknown command '" << words.join(u' ') << "'\n";
    printUsage();
    return ExitUsage;
}

} // namespace msgserver
