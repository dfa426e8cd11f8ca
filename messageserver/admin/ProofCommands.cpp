/*
 * Runs the administrator's commands for the journal's proof: making, checking and showing the
 * server's signing key, verifying the journal's chain and a member's receipts, and writing or
 * checking an evidence report. The key's place comes from keyPath, and openKey reconciles the key
 * file with the key the database records. That reconciled key then feeds a JournalNotary, which is
 * opened over the stored journal before it signs anything. Verification goes through verifyJournal
 * with a trusted key chosen by trustedKey. Reports are written only after checkEvidence finds no
 * problem, and --check rebuilds a report byte for byte to compare it with the file.
 */
#include "messageserver/admin/ProofCommands.h"

#include "messageserver/log/ServerLog.h"
#include "messageserver/proof/EvidencePdf.h"
#include "messageserver/proof/EvidenceReport.h"
#include "messageserver/proof/JournalVerifier.h"
#include "messageserver/proof/KeptHead.h"
#include "messageserver/storage/Database.h"
#include "messageserver/storage/StorageLocation.h"
#include "wire/Error.h"

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

#include <cerrno>
#include <sys/stat.h>

namespace msgserver::ProofCommands {

namespace {

// Process exit codes: 0 for success, 1 when a check fails, 2 for wrong usage such as options that
// do not go together.
constexpr int ExitOk = 0;
constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;
// Size caps for files read whole into memory: 1 << 30 is 1 GiB for a report's PDF, and 256 << 20
// is 256 MiB for a receipts file.
constexpr qint64 MaxReport = qint64(1) << 30;
constexpr qint64 MaxReceipts = qint64(256) << 20;

// Builds an option that takes a value when valueName is given, and a plain flag otherwise, so the
// option lists below can mix both kinds.
QCommandLineOption option(const char* name, const char* description, const char* valueName = nullptr)
{
    return valueName ? QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(description),
                                          QString::fromLatin1(valueName))
                     : QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(description));
}

// Prints a moment in UTC with milliseconds and a literal UTC suffix, so output does not depend on
// the machine's time zone.
QString utc(const QDateTime& moment)
{
    return moment.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz 'UTC'"));
}

// Takes milliseconds since the epoch, the form in which signed heads keep their time.
QString utcMs(qint64 ms)
{
    return utc(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
}

// Reads a whole file or throws a remote::Error that names what the file was meant to be. A file
// larger than the limit is refused before any of it is read.
QByteArray readWhole(const QString& path, qint64 limit, const QString& what)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw remote::Error(QStringLiteral("Cannot read %1 %2: %3").arg(what, path, file.errorString()));
    if (file.size() > limit)
        throw remote::Error(QStringLiteral("%1 is too large for %2").arg(path, what));
    return file.readAll();
}

// Whether the key file is there. A place that this user may not look into
// is said to be so, rather than taken for a missing file.
bool keyFileExists(const QString& path)
{
    // A successful stat counts as present whatever the path names. Any failure other than EACCES,
    // such as ENOENT, counts as missing.
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) == 0)
        return true;
    if (errno == EACCES)
        throw remote::Error(
            QStringLiteral("Permission denied: this user may not look at the key file %1 (run "
                           "the command as the server's user, such as _tamarel)")
                .arg(path));
    return false;
}

// A whole number option within bounds; nothing when it is wrong.
std::optional<int> number(const QCommandLineParser& p, const QString& name, int low, int high, int fallback)
{
    // An unset option yields the fallback unchecked against the bounds. A value that is not an
    // integer, or lies outside low..high, yields nullopt: "0" or "abc" for --checkpoint-entries
    // both fail.
    if (!p.isSet(name))
        return fallback;
    bool ok = false;
    const int value = p.value(name).toInt(&ok);
    return ok && value >= low && value <= high ? std::optional<int>(value) : std::nullopt;
}

// The key that checkpoints and receipts are checked with: the one given,
// else the key file's, else the one the database records.
QByteArray trustedKey(const QCommandLineParser& p, Database& db, QString& source)
{
    // A key given with --public-key takes precedence over every other source and must parse. An
    // empty parse result means it was malformed.
    if (p.isSet(QStringLiteral("public-key"))) {
        const QByteArray key = ServerKey::parsePublicKey(p.value(QStringLiteral("public-key")));
        if (key.isEmpty())
            throw remote::Error(QStringLiteral("--public-key needs the key's 64 hex digits"));
        source = QStringLiteral("given with --public-key");
        return key;
    }
    // For PostgreSQL without --key there is no key path, so the search falls through to the
    // database's record. That record may be empty when no key was ever recorded.
    const QString path = hasKeyPlace(p) ? keyPath(p) : QString();
    if (!path.isEmpty() && keyFileExists(path)) {
        source = QStringLiteral("from the key file %1").arg(path);
        return ServerKey::load(path).publicKey();
    }
    source =
        QStringLiteral("recorded in the database; give --public-key to check against the key you published");
    return db.journalState().publicKey;
}

void printVerification(const Verification& v, QTextStream& out)
{
    const JournalState& s = v.state;
    // The two notes tell which leading entries were chained or logged after they were stored, and
    // when that was done. Each is printed only when its count is above zero.
    if (s.migratedThrough > 0) {
        out << "Entries 1 to " << s.migratedThrough
            << " were stored before the journal was chained; they were chained in their stored order on "
            << utc(s.migratedAt) << ".\n";
    }
    if (s.chainedThrough > 0) {
        out << "Entries 1 to " << s.chainedThrough
            << " were recorded in the hash chain before the log; the log "
            << "was built over them on " << utc(s.logBuiltAt) << ", and their chain is checked as before.\n";
    }
    if (v.broken) {
        out << "Broken at entry " << v.broken->seq << ": " << breakKindText(v.broken->kind);
        if (!v.broken->detail.isEmpty())
            out << " (" << v.broken->detail << ")";
        out << ".\n";
    }
    out << "Intact up to entry " << v.intactThrough;
    if (v.lastSigned)
        out << ", last signed head at entry " << v.lastSigned->head.size << " ("
            << utcMs(v.lastSigned->head.timeMs) << ")";
    else
        out << ", no signed head";
    out << ".\n";
    // Entries that are intact but past the last signed head are reported as not yet signed. This
    // note is left out when the chain is broken, since the break already explains the state.
    if (!v.broken && v.lastSigned && v.lastSigned->head.size < v.intactThrough)
        out << "Entries after " << v.lastSigned->head.size << " are under no stored head yet.\n";
}

// Several servers on one database may start at once and make the key
// together: the one that names the file first makes it, the others read it.
ServerKey createOrLoad(const QString& path, bool& made)
{
    // Creation is tried first. If it throws but the file now exists, another process won the race
    // and its key is loaded; any other failure is rethrown.
    try {
        const ServerKey key = ServerKey::create(path);
        made = true;
        return key;
    } catch (const remote::Error&) {
        if (!QFileInfo::exists(path))
            throw;
    }
    return ServerKey::load(path);
}

// Checks a member's receipts file; true when every line is a receipt that
// matches.
bool verifyReceipts(Database& db, const QByteArray& key, const ReceiptsFile& file, const QString& path,
                    const Verification& v, QTextStream& out)
{
    // Each line of the file gets one check. Matching lines are counted, unreadable lines are
    // named, and every other outcome is printed with its entry, context and detail.
    const QList<ReceiptCheck> checks = checkReceipts(db, key, file, v);
    int matching = 0;
    int unreadable = 0;
    for (const ReceiptCheck& c : checks) {
        if (c.outcome == ReceiptCheck::Matches) {
            ++matching;
            continue;
        }
        if (c.outcome == ReceiptCheck::Unreadable) {
            ++unreadable;
            out << "Line " << c.line << " of " << path << " is not a receipt.\n";
            continue;
        }
        out << "Receipt of entry " << c.seq << " (line " << c.line;
        if (!c.context.isEmpty())
            out << "; " << c.context;
        out << ") " << receiptOutcomeText(c.outcome);
        if (!c.detail.isEmpty())
            out << ": " << c.detail;
        out << ".\n";
    }
    // Unreadable lines are not counted as receipts. With 5 lines, 1 unreadable and 3 matching,
    // this prints "3 of 4" and returns false. An empty file gives "0 of 0" and returns true.
    const qsizetype receipts = checks.size() - unreadable;
    out << "Receipts: " << matching << " of " << receipts << " match the journal";
    if (unreadable > 0)
        out << "; " << unreadable << (unreadable == 1 ? " line is" : " lines are") << " not a receipt";
    out << ".\n";
    return matching == receipts && unreadable == 0;
}

// --from and --to as local days: from the first's start to the second's end.
QDateTime dayOption(const QCommandLineParser& p, const QString& name, bool end)
{
    // An unset option gives a null QDateTime, which the request takes as no bound.
    if (!p.isSet(name))
        return QDateTime();
    const QDate day = QDate::fromString(p.value(name), Qt::ISODate);
    if (!day.isValid())
        return QDateTime::fromMSecsSinceEpoch(-1); // marks a wrong value
    // An end bound moves to the start of the next local day, so --to includes its whole day. Both
    // bounds are turned into UTC from the local day's start.
    return (end ? day.addDays(1) : day).startOfDay().toUTC();
}

// Why the pages of a file that is not as this program made it cannot be
// checked.
QString uncheckablePages(const EvidencePdf::ReportFile& file)
{
    // Two cases are told apart: a file in an earlier layout, and any other form that is not as
    // made, which means a file saved again by another program.
    if (file.form == EvidencePdf::ReportFile::Form::EarlierLayout)
        return QStringLiteral(
                   "its pages cannot be checked: it was made by an earlier version of tamarel-server "
                   "(tamarel-evidence-%1), whose pages cannot be made again byte for byte; make the "
                   "report again with this version")
            .arg(Evidence::EarlierLayout);
    return QStringLiteral(
        "its pages cannot be checked: the file is not as tamarel-server made it, but saved "
        "again by another program (a PDF viewer, qpdf), and only the file as made can be checked; "
        "check the file as it was made, or make the report again");
}

int checkReport(const QCommandLineParser& p, QTextStream& out)
{
    // Works from the PDF alone, with no database. Files over 1 GiB are refused, and a parse
    // failure is rethrown with the path.
    const QString path = p.value(QStringLiteral("check"));
    const QByteArray pdf = readWhole(path, MaxReport, QStringLiteral("the report"));
    EvidencePdf::ReportFile file;
    try {
        file = EvidencePdf::read(pdf);
    } catch (const remote::Error& e) {
        throw remote::Error(
            QStringLiteral("%1 is not a readable tamarel-server report: %2").arg(path, e.message()));
    }
    // An optional pinned key: when given, the report must be signed with exactly this key, besides
    // its own signature being valid.
    QByteArray pinned;
    if (p.isSet(QStringLiteral("public-key"))) {
        pinned = ServerKey::parsePublicKey(p.value(QStringLiteral("public-key")));
        if (pinned.isEmpty())
            throw remote::Error(QStringLiteral("--public-key needs the key's 64 hex digits"));
    }
    QStringList problems;
    // When the attached data cannot be read, only its problem is printed; the signature and proofs
    // are not checked.
    if (!file.evidence) {
        out << "Report " << path << ": its attached data cannot be read (" << file.dataProblem << ")\n";
    } else {
        const Evidence& evidence = *file.evidence;
        out << "Report " << path << ": " << evidence.entries.size() << " entries of mailbox "
            << evidence.mailbox << " under the head of " << evidence.head.size << " entries signed "
            << utcMs(evidence.head.timeMs) << ", key SHA-256 fingerprint "
            << ServerKey::fingerprint(evidence.publicKey) << "\n";
        problems = checkEvidence(evidence);
        if (!pinned.isEmpty() && pinned != evidence.publicKey)
            problems << QStringLiteral("the report is signed with another key than the one given");
    }
    // For a file that is not as made, the page check is impossible. The line about what the
    // attached data holds is printed only when that data raised no problem.
    if (file.form != EvidencePdf::ReportFile::Form::AsMade) {
        if (file.evidence && problems.isEmpty())
            out << "  its attached data holds: the head's signature and every entry's inclusion proof\n";
        problems << uncheckablePages(file);
    } else {
        // No hash of the pages is taken on trust: the whole file is made
        // again from what the proofs prove.
        try {
            const QString difference = EvidencePdf::difference(pdf, *file.evidence);
            if (!difference.isEmpty())
                problems << difference;
        } catch (const remote::Error& e) {
            problems << QStringLiteral("the file cannot be made again from its data: %1").arg(e.message());
        }
    }
    // Any collected problem makes the whole report fail with exit code 1, and each problem is
    // printed on its own indented line.
    if (!problems.isEmpty()) {
        for (const QString& problem : std::as_const(problems))
            out << "  " << problem << "\n";
        out << "The report does NOT verify.\n";
        return ExitFailure;
    }
    out << "The report verifies: the head's signature, every entry's inclusion proof, and the whole file, "
           "made "
           "again byte for byte from the proven data. It proves that these entries exist, in this order, "
           "under "
           "this key; not that no other entry exists.\n";
    return ExitOk;
}

} // namespace

// For example, "mail.db" gives "mail.db.journal-key".
QString defaultKeyPath(const QString& databasePath)
{
    return databasePath + QStringLiteral(".journal-key");
}

QCommandLineOption keyOption()
{
    return option("key",
                  "The journal's key file (default for a SQLite file: its path with .journal-key added; "
                  "required for PostgreSQL).",
                  "file");
}

// True when --key is given or the "db" location is not PostgreSQL. The parser must therefore
// define a "db" option.
bool hasKeyPlace(const QCommandLineParser& p)
{
    return p.isSet(QStringLiteral("key")) ||
           !StorageLocation::parse(p.value(QStringLiteral("db"))).isPostgres();
}

QString keyPath(const QCommandLineParser& p)
{
    // An explicit --key wins but must not be empty. Otherwise a PostgreSQL location throws, and a
    // SQLite file gets the default path beside it.
    if (p.isSet(QStringLiteral("key"))) {
        if (p.value(QStringLiteral("key")).isEmpty())
            throw remote::Error(QStringLiteral("--key needs the key file's path"));
        return p.value(QStringLiteral("key"));
    }
    if (!hasKeyPlace(p))
        throw remote::Error(QStringLiteral("A PostgreSQL database has no folder to keep the journal's key "
                                           "in: give its file with --key FILE (the same file for every "
                                           "server on this database)"));
    return defaultKeyPath(p.value(QStringLiteral("db")));
}

void requireDatabase(const QString& location)
{
    // Only a SQLite location is checked for existence; PostgreSQL locations pass unchecked.
    if (!StorageLocation::parse(location).isPostgres() && !QFileInfo::exists(location))
        throw remote::Error(QStringLiteral("There is no database %1").arg(location));
}

ServerKey openKey(Database& db, const QString& path, bool mayCreate, QTextStream& log)
{
    // Refuses to run when the database records a key but its file is missing, rather than making a
    // new key that would not match the signed journal.
    const QByteArray recorded = db.journalState().publicKey;
    const bool exists = keyFileExists(path);
    if (!recorded.isEmpty() && !exists)
        throw remote::Error(QStringLiteral("The journal of this database is signed with the key of SHA-256 "
                                           "fingerprint %1, but its key file %2 is missing: restore it from "
                                           "your backup, or give its place with --key")
                                .arg(ServerKey::fingerprint(recorded), path));
    // Without a file, a key is created only when mayCreate allows it. The verification and
    // evidence paths pass false, so they never create one.
    if (!exists && !mayCreate)
        throw remote::Error(QStringLiteral("There is no key file %1: init makes it").arg(path));
    bool made = false;
    const ServerKey key = exists ? ServerKey::load(path) : createOrLoad(path, made);
    if (made)
        log << "Made the journal's key " << path << "\n";
    // Recorded once: of two processes starting together, one records its
    // key and the other finds it.
    const QByteArray theDatabases = recorded.isEmpty() ? db.recordKey(key.publicKey()) : recorded;
    if (key.publicKey() != theDatabases)
        throw remote::Error(
            QStringLiteral("The key file %1 holds the key of SHA-256 fingerprint %2, but the "
                           "journal of this database is signed with the key of fingerprint %3")
                .arg(path, ServerKey::fingerprint(key.publicKey()), ServerKey::fingerprint(theDatabases)));
    // Only warns, and does not refuse, when the group or others can read the key file.
    if (QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther))
        log << "Warning: others than its owner may read the key file " << path << "\n";
    return key;
}

void prepareKey(Database& db, const QString& path, QTextStream& out)
{
    // Creating the key is allowed here. The notary is opened without accepting a restored journal,
    // and its notes are printed before the stored head is signed, since open must come first.
    const ServerKey key = openKey(db, path, true, out);
    JournalNotary notary(key, path, {}, QDateTime::currentMSecsSinceEpoch());
    for (const QString& note : notary.open(db, false))
        out << note << "\n";
    notary.signStoredHead(db, QDateTime::currentMSecsSinceEpoch());
    out << "Journal key " << path << ", SHA-256 fingerprint " << ServerKey::fingerprint(key.publicKey())
        << "\n";
}

void prepareKeyIfPlaced(Database& db, const QString& path, QTextStream& out, QTextStream& err)
{
    // An empty path means the key has no place (PostgreSQL without --key). The database is then
    // left ready with only a note on err.
    if (!path.isEmpty())
        return prepareKey(db, path, out);
    err << "No journal key: a PostgreSQL database keeps it in a file named with --key FILE, which serve "
           "needs (the same file for every server on this database)\n";
}

QList<QCommandLineOption> serveOptions()
{
    QCommandLineOption unchained(QStringLiteral("no-journal-chain"),
                                 QStringLiteral("For benchmarks only: journal entries without the log."));
    // The benchmark switch exists but is kept out of --help.
    unchained.setFlags(QCommandLineOption::HiddenFromHelp);
    return {keyOption(),
            option("checkpoint-entries",
                   "Store a signed head of the journal after this many entries (default 100).", "n"),
            option("checkpoint-minutes", "Or when an entry has waited this long (default 10).", "m"),
            option("accept-restored-journal",
                   "Start although the journal does not extend the head kept beside the key (a database "
                   "restored from a backup on purpose)."),
            unchained};
}

std::shared_ptr<JournalNotary> notaryForServe(const QCommandLineParser& p, const QString& databasePath)
{
    // With the benchmark switch, the journal's log is turned off globally and no notary is
    // returned, so callers must accept a null pointer.
    if (p.isSet(QStringLiteral("no-journal-chain"))) {
        Database::setLogForBenchmark(false);
        logLine(QStringLiteral("the journal has no log (benchmark): its entries will not verify"));
        return nullptr;
    }
    JournalNotary::Policy policy;
    // Both checkpoint bounds are validated before the database is opened. A value such as 0 or
    // 2000 minutes stops the start with one message naming both ranges.
    const std::optional<int> entries = number(p, QStringLiteral("checkpoint-entries"), 1, 1000000, 100);
    const std::optional<int> minutes = number(p, QStringLiteral("checkpoint-minutes"), 1, 24 * 60, 10);
    if (!entries || !minutes)
        throw remote::Error(QStringLiteral("--checkpoint-entries must be from 1 to 1000000 and "
                                           "--checkpoint-minutes from 1 to 1440"));
    policy.everyEntries = *entries;
    policy.everyMinutes = *minutes;
    const QString keyFile = keyPath(p);
    Database db(databasePath);
    // openKey's notes are gathered into a string instead of being logged at once. They are then
    // split into lines and logged together with the notary's notes, and only after open and
    // signing both succeed.
    QString notes;
    QTextStream log(&notes);
    const ServerKey key = openKey(db, keyFile, true, log);
    log.flush();
    auto notary = std::make_shared<JournalNotary>(key, keyFile, policy, QDateTime::currentMSecsSinceEpoch());
    // Nothing is signed over a journal that does not extend the last head.
    QStringList lines = notes.split(u'\n', Qt::SkipEmptyParts);
    // --accept-restored-journal lets open go on when the journal does not extend the head kept
    // beside the key; without it open refuses.
    lines += notary->open(db, p.isSet(QStringLiteral("accept-restored-journal")));
    // What was written while the server was down (or before a crash) is
    // signed now.
    notary->signStoredHead(db, QDateTime::currentMSecsSinceEpoch());
    for (const QString& line : std::as_const(lines))
        logLine(line);
    logLine(QStringLiteral("journal key SHA-256 fingerprint %1; heads stored every %2 entries or %3 minutes")
                .arg(ServerKey::fingerprint(key.publicKey()))
                .arg(policy.everyEntries)
                .arg(policy.everyMinutes));
    return notary;
}

QList<QCommandLineOption> keyShowOptions()
{
    return {keyOption()};
}

int runKeyShow(const QCommandLineParser& p, QTextStream& out)
{
    // The key file is checked before the database, so a missing key is reported even when the
    // database is also missing.
    const QString path = keyPath(p);
    if (!keyFileExists(path))
        throw remote::Error(
            QStringLiteral("There is no key file %1: init makes it, or serve at its first start").arg(path));
    const ServerKey key = ServerKey::load(path);
    requireDatabase(p.value(QStringLiteral("db")));
    Database db(p.value(QStringLiteral("db")));
    const QByteArray recorded = db.journalState().publicKey;
    // A key file that disagrees with the database's recorded key is an error. A database with no
    // recorded key accepts any file, and a note says so.
    if (!recorded.isEmpty() && recorded != key.publicKey())
        throw remote::Error(QStringLiteral("The key file %1 holds the key of SHA-256 fingerprint %2, but the "
                                           "journal of %3 is signed with the key of fingerprint %4")
                                .arg(path, ServerKey::fingerprint(key.publicKey()), db.path(),
                                     ServerKey::fingerprint(recorded)));
    out << "Public key (Ed25519): " << key.publicKey().toHex() << "\n";
    out << "SHA-256 fingerprint: " << ServerKey::fingerprint(key.publicKey()) << "\n";
    if (recorded.isEmpty())
        out << "The database records no key yet: serve or init records this one.\n";
    return ExitOk;
}

QList<QCommandLineOption> journalOptions()
{
    return {option("verify", "Check the journal's log, its signed heads and the head kept beside the key."),
            option("receipts", "With --verify: check a member's receipts file against the journal.", "file"),
            option("public-key", "With --verify: check signatures with this key (64 hex digits).", "key"),
            keyOption()};
}

bool wantsVerify(const QCommandLineParser& p)
{
    return p.isSet(QStringLiteral("verify"));
}

int runVerify(const QCommandLineParser& p, QTextStream& out, QTextStream& err)
{
    // --verify always checks the whole journal, so any of the filter options ends the command with
    // exit code 2 before the database is opened.
    for (const char* filter : {"mailbox", "message", "reason"}) {
        if (p.isSet(QLatin1String(filter))) {
            err << "tamarel-server journal: --verify checks the whole journal; --" << filter
                << " does not go with it\n";
            return ExitUsage;
        }
    }
    requireDatabase(p.value(QStringLiteral("db")));
    Database db(p.value(QStringLiteral("db")));
    QString source;
    const QByteArray key = trustedKey(p, db, source);
    const QByteArray recorded = db.journalState().publicKey;
    const QString path = hasKeyPlace(p) ? keyPath(p) : QString();
    const bool keyFileThere = !path.isEmpty() && keyFileExists(path);
    QStringList problems;
    // A key file that differs from the recorded key is collected as a problem rather than thrown,
    // so the rest of the verification still runs and reports.
    if (keyFileThere && ServerKey::load(path).publicKey() != recorded)
        problems << QStringLiteral(
                        "The key file %1 holds another key (SHA-256 fingerprint %2) than the one this "
                        "database records (%3).")
                        .arg(path, ServerKey::fingerprint(ServerKey::load(path).publicKey()),
                             recorded.isEmpty() ? QStringLiteral("none") : ServerKey::fingerprint(recorded));
    std::optional<KeptHead> kept;
    const QString keptPath = keyFileThere ? KeptHead::pathFor(path) : QString();
    // The head kept beside the key is read only when the key file is there. A failure to read it
    // becomes a problem instead of stopping the run.
    if (keyFileThere) {
        try {
            kept = KeptHead::load(keptPath);
        } catch (const remote::Error& e) {
            problems << e.message() + u'.';
        }
    }
    ReceiptsFile receipts;
    // Receipts are read before the journal is checked because their head sizes are passed to
    // verifyJournal.
    if (p.isSet(QStringLiteral("receipts")))
        receipts.lines =
            readWhole(p.value(QStringLiteral("receipts")), MaxReceipts, QStringLiteral("receipts"));
    QElapsedTimer clock;
    clock.start();
    const Verification v = verifyJournal(db, key, kept, receipts.headSizes());
    // The elapsed time is in nanoseconds converted to seconds. The rate is guarded against zero
    // seconds to avoid a division by zero.
    const double seconds = clock.nsecsElapsed() / 1e9;
    out << "Checked " << v.entries << " entries in " << QString::number(seconds, 'f', 2) << " s ("
        << QString::number(seconds > 0 ? v.entries / seconds : 0.0, 'f', 0) << " entries/s), signatures with "
        << "the key of SHA-256 fingerprint "
        << (key.isEmpty() ? QStringLiteral("(none)") : ServerKey::fingerprint(key)) << ", " << source
        << ".\n";
    printVerification(v, out);
    if (kept) {
        out << "Head kept beside the key (" << keptPath << "): " << kept->head.head.size
            << " entries, signed " << utcMs(kept->head.head.timeMs);
        // The kept head is said to be missing from the database only when the break is one of the
        // two kept-head kinds; any other break leaves it "in the database".
        out << (v.broken && (v.broken->kind == BreakKind::KeptHeadMismatch ||
                             v.broken->kind == BreakKind::KeptHeadMissing)
                    ? QStringLiteral(": NOT in the database.\n")
                    : QStringLiteral(": in the database.\n"));
    } else if (keyFileThere && problems.isEmpty()) {
        // "Not kept yet" is printed only when no problem arose, because a failed load also leaves
        // kept empty.
        out << "No head is kept beside the key yet (" << keptPath << ").\n";
    }
    for (const QString& problem : std::as_const(problems))
        out << problem << "\n";
    bool receiptsMatch = true;
    if (p.isSet(QStringLiteral("receipts")))
        receiptsMatch = verifyReceipts(db, key, receipts, p.value(QStringLiteral("receipts")), v, out);
    // Success needs an intact chain, matching receipts when a file was given, and no collected
    // problem.
    return v.intact() && receiptsMatch && problems.isEmpty() ? ExitOk : ExitFailure;
}

QList<QCommandLineOption> evidenceOptions()
{
    return {
        option("message", "The message the report is about.", "n"),
        option("mailbox", "Or a mailbox's entries (with --from and --to).", "code"),
        option("from", "With --mailbox: from this day (YYYY-MM-DD, the server's time).", "day"),
        option("to", "With --mailbox: to this day, inclusive.", "day"),
        option("out", "The PDF to write (default: informe-mensaje-N.pdf or informe-buzon-CODE.pdf).", "file"),
        option("force", "Replace an existing file."),
        option("check", "Check a report's PDF without the database.", "file"),
        option("public-key", "With --check: the key the report must be signed with (64 hex digits).", "key"),
        keyOption()};
}

int runEvidence(const QCommandLineParser& p, QTextStream& out, QTextStream& err)
{
    // --check is handled before anything else and needs no database.
    if (p.isSet(QStringLiteral("check")))
        return checkReport(p, out);
    EvidenceRequest request;
    // Exactly one of --message and --mailbox must be given: equal isSet values mean both or
    // neither were given.
    if (p.isSet(QStringLiteral("message")) == p.isSet(QStringLiteral("mailbox"))) {
        err << "tamarel-server evidence: give --message N, or --mailbox CODE, or --check FILE\n";
        return ExitUsage;
    }
    if (p.isSet(QStringLiteral("message"))) {
        bool ok = false;
        request.message = p.value(QStringLiteral("message")).toInt(&ok);
        // Message numbers start at 1, so 0, negative values and non-numbers are usage errors.
        if (!ok || *request.message < 1) {
            err << "tamarel-server evidence: --message must be a message number\n";
            return ExitUsage;
        }
    } else {
        request.mailbox = p.value(QStringLiteral("mailbox"));
        request.from = dayOption(p, QStringLiteral("from"), false);
        request.until = dayOption(p, QStringLiteral("to"), true);
        // The -1 marker from dayOption shows an unparsable day in either bound.
        if (request.from.toMSecsSinceEpoch() == -1 || request.until.toMSecsSinceEpoch() == -1) {
            err << "tamarel-server evidence: --from and --to take a day as YYYY-MM-DD\n";
            return ExitUsage;
        }
    }
    const QString target =
        p.isSet(QStringLiteral("out"))
            ? p.value(QStringLiteral("out"))
            : (request.message ? QStringLiteral("informe-mensaje-%1.pdf").arg(*request.message)
                               : QStringLiteral("informe-buzon-%1.pdf").arg(request.mailbox));
    // An existing target is refused before the database is opened, unless --force is given.
    if (QFileInfo::exists(target) && !p.isSet(QStringLiteral("force")))
        throw remote::Error(QStringLiteral("%1 exists already; give --force to replace it").arg(target));
    requireDatabase(p.value(QStringLiteral("db")));

    Database db(p.value(QStringLiteral("db")));
    const QString path = hasKeyPlace(p) ? keyPath(p) : QString();
    std::optional<JournalNotary> notary;
    // A notary is opened only when a key file exists, and never creates one (mayCreate is false).
    // Its notes go to err so out holds only the result.
    if (!path.isEmpty() && keyFileExists(path)) {
        notary.emplace(openKey(db, path, false, err), path, JournalNotary::Policy{},
                       QDateTime::currentMSecsSinceEpoch());
        for (const QString& note : notary->open(db, false))
            err << note << "\n";
    }
    const Evidence evidence = gatherEvidence(db, request, notary ? &*notary : nullptr);
    // The gathered evidence is checked the same way --check would check it. A report the journal
    // does not bear out is never written.
    const QStringList problems = checkEvidence(evidence);
    if (!problems.isEmpty())
        throw remote::Error(QStringLiteral("The journal does not bear out the report (%1); check it with "
                                           "'journal --verify'")
                                .arg(problems.join(QStringLiteral("; "))));
    const QByteArray pdf = EvidencePdf::write(evidence);
    // QSaveFile writes to a temporary file and replaces the target only on commit. A short write
    // or a failed commit leaves any existing file as it was.
    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size() || !file.commit())
        throw remote::Error(QStringLiteral("Cannot write %1: %2").arg(target, file.errorString()));
    out << "Report written to " << target << ": " << evidence.entries.size() << " journal entries, "
        << evidence.messages().size() << " messages, key SHA-256 fingerprint "
        << ServerKey::fingerprint(evidence.publicKey) << "\n";
    return ExitOk;
}

} // namespace msgserver::ProofCommands
