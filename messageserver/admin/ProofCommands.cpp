#include "messageserver/admin/ProofCommands.h"

#include "messageserver/log/ServerLog.h"
#include "messageserver/proof/EvidencePdf.h"
#include "messageserver/proof/EvidenceReport.h"
#include "messageserver/proof/JournalVerifier.h"
#include "messageserver/storage/Database.h"
#include "messageserver/storage/StorageLocation.h"
#include "remote/Error.h"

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

constexpr int ExitOk = 0;
constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;
constexpr qint64 MaxReport = qint64(1) << 30;
constexpr qint64 MaxReceipts = qint64(256) << 20;

QCommandLineOption option(const char* name, const char* description, const char* valueName = nullptr)
{
    return valueName ? QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(description),
                                          QString::fromLatin1(valueName))
                     : QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(description));
}

QString utc(const QDateTime& moment)
{
    return moment.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz 'UTC'"));
}

QString utcMs(qint64 ms)
{
    return utc(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
}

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
    if (p.isSet(QStringLiteral("public-key"))) {
        const QByteArray key = ServerKey::parsePublicKey(p.value(QStringLiteral("public-key")));
        if (key.isEmpty())
            throw remote::Error(QStringLiteral("--public-key needs the key's 64 hex digits"));
        source = QStringLiteral("given with --public-key");
        return key;
    }
    const QString path = hasKeyPlace(p) ? keyPath(p) : QString();
    if (!path.isEmpty() && keyFileExists(path)) {
        source = QStringLiteral("from the key file %1").arg(path);
        return ServerKey::load(path).publicKey();
    }
    source =
        QStringLiteral("recorded in the database; give --public-key to check against the key you published");
    return db.chainState().publicKey;
}

void printVerification(const Verification& v, QTextStream& out)
{
    if (v.chain.migratedThrough > 0) {
        out << "Entries 1 to " << v.chain.migratedThrough
            << " were stored before the journal was chained; they were chained in their stored order on "
            << utc(v.chain.migratedAt) << ".\n";
    }
    if (v.broken)
        out << "Broken at entry " << v.broken->seq << ": " << breakKindText(v.broken->kind) << ".\n";
    out << "Intact up to entry " << v.intactThrough;
    if (v.lastSigned)
        out << ", last signed checkpoint at entry " << v.lastSigned->seq << " (" << utcMs(v.lastSigned->atMs)
            << ")";
    else
        out << ", no signed checkpoint";
    out << ".\n";
    if (!v.broken && v.lastSigned && v.lastSigned->seq < v.intactThrough)
        out << "Entries after " << v.lastSigned->seq << " are not signed yet.\n";
}

// Several servers on one database may start at once and make the key
// together: the one that names the file first makes it, the others read it.
ServerKey createOrLoad(const QString& path, bool& made)
{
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

// Checks a member's receipts file; true when every receipt matches.
bool verifyReceipts(Database& db, const QByteArray& key, const QString& path, QTextStream& out)
{
    const QList<ReceiptCheck> checks =
        checkReceipts(db, key, readWhole(path, MaxReceipts, QStringLiteral("receipts")));
    int matching = 0;
    int unreadable = 0;
    for (const ReceiptCheck& c : checks) {
        if (c.outcome == ReceiptCheck::Matches) {
            ++matching;
            continue;
        }
        if (c.outcome == ReceiptCheck::Unreadable) {
            ++unreadable;
            out << "Line " << c.line << " of " << path << " is not a receipt; skipped.\n";
            continue;
        }
        out << "Receipt of entry " << c.receipt.seq << " (line " << c.line;
        if (!c.context.isEmpty())
            out << "; " << c.context;
        out << ") " << receiptOutcomeText(c.outcome) << ".\n";
    }
    const qsizetype receipts = checks.size() - unreadable;
    out << "Receipts: " << matching << " of " << receipts << " match the journal.\n";
    return matching == receipts;
}

// --from and --to as local days: from the first's start to the second's end.
QDateTime dayOption(const QCommandLineParser& p, const QString& name, bool end)
{
    if (!p.isSet(name))
        return QDateTime();
    const QDate day = QDate::fromString(p.value(name), Qt::ISODate);
    if (!day.isValid())
        return QDateTime::fromMSecsSinceEpoch(-1); // marks a wrong value
    return (end ? day.addDays(1) : day).startOfDay().toUTC();
}

int checkReport(const QCommandLineParser& p, QTextStream& out)
{
    const QString path = p.value(QStringLiteral("check"));
    const QByteArray pdf = readWhole(path, MaxReport, QStringLiteral("the report"));
    Evidence evidence;
    try {
        evidence = EvidencePdf::read(pdf);
    } catch (const remote::Error& e) {
        throw remote::Error(
            QStringLiteral("%1 is not a readable tamarel-server report: %2").arg(path, e.message()));
    }
    QStringList problems = checkEvidence(evidence);
    if (evidence.pagesLength <= 0 || evidence.pagesLength > pdf.size() ||
        JournalChain::sha256(pdf.left(evidence.pagesLength)) != evidence.pagesSha256)
        problems << QStringLiteral("the report's pages were changed after it was made");
    if (p.isSet(QStringLiteral("public-key"))) {
        const QByteArray pinned = ServerKey::parsePublicKey(p.value(QStringLiteral("public-key")));
        if (pinned.isEmpty())
            throw remote::Error(QStringLiteral("--public-key needs the key's 64 hex digits"));
        if (pinned != evidence.publicKey)
            problems << QStringLiteral("the report is signed with another key than the one given");
    }
    out << "Report " << path << ": " << evidence.entries.size() << " entries of mailbox " << evidence.mailbox
        << ", key SHA-256 fingerprint " << ServerKey::fingerprint(evidence.publicKey) << "\n";
    if (!problems.isEmpty()) {
        for (const QString& problem : std::as_const(problems))
            out << "  " << problem << "\n";
        out << "The report does NOT verify.\n";
        return ExitFailure;
    }
    out << "The report verifies: every entry's hash, its chain to a checkpoint and the checkpoint's "
           "signature.\n";
    return ExitOk;
}

} // namespace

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

bool hasKeyPlace(const QCommandLineParser& p)
{
    return p.isSet(QStringLiteral("key")) ||
           !StorageLocation::parse(p.value(QStringLiteral("db"))).isPostgres();
}

QString keyPath(const QCommandLineParser& p)
{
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
    if (!StorageLocation::parse(location).isPostgres() && !QFileInfo::exists(location))
        throw remote::Error(QStringLiteral("There is no database %1").arg(location));
}

ServerKey openKey(Database& db, const QString& path, bool mayCreate, QTextStream& log)
{
    const QByteArray recorded = db.chainState().publicKey;
    const bool exists = keyFileExists(path);
    if (!recorded.isEmpty() && !exists)
        throw remote::Error(QStringLiteral("The journal of this database is signed with the key of SHA-256 "
                                           "fingerprint %1, but its key file %2 is missing: restore it from "
                                           "your backup, or give its place with --key")
                                .arg(ServerKey::fingerprint(recorded), path));
    if (!exists && !mayCreate)
        throw remote::Error(QStringLiteral("There is no key file %1: init makes it").arg(path));
    bool made = false;
    const ServerKey key = exists ? ServerKey::load(path) : createOrLoad(path, made);
    if (made)
        log << "Made the journal's key " << path << "\n";
    if (!recorded.isEmpty() && key.publicKey() != recorded)
        throw remote::Error(
            QStringLiteral("The key file %1 holds the key of SHA-256 fingerprint %2, but the "
                           "journal of this database is signed with the key of fingerprint %3")
                .arg(path, ServerKey::fingerprint(key.publicKey()), ServerKey::fingerprint(recorded)));
    if (recorded.isEmpty())
        db.setChainKey(key.publicKey());
    if (QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther))
        log << "Warning: others than its owner may read the key file " << path << "\n";
    return key;
}

void prepareKey(Database& db, const QString& path, QTextStream& out)
{
    const ServerKey key = openKey(db, path, true, out);
    JournalNotary::signHead(db, key, QDateTime::currentMSecsSinceEpoch());
    out << "Journal key " << path << ", SHA-256 fingerprint " << ServerKey::fingerprint(key.publicKey())
        << "\n";
}

void prepareKeyIfPlaced(Database& db, const QString& path, QTextStream& out, QTextStream& err)
{
    if (!path.isEmpty())
        return prepareKey(db, path, out);
    err << "No journal key: a PostgreSQL database keeps it in a file named with --key FILE, which serve "
           "needs (the same file for every server on this database)\n";
}

QList<QCommandLineOption> serveOptions()
{
    QCommandLineOption unchained(QStringLiteral("no-journal-chain"),
                                 QStringLiteral("For benchmarks only: journal entries without the chain."));
    unchained.setFlags(QCommandLineOption::HiddenFromHelp);
    return {
        keyOption(),
        option("checkpoint-entries", "Sign the journal's head after this many entries (default 100).", "n"),
        option("checkpoint-minutes", "Or when an entry has waited this long (default 10).", "m"), unchained};
}

std::shared_ptr<const JournalNotary> notaryForServe(const QCommandLineParser& p, const QString& databasePath)
{
    if (p.isSet(QStringLiteral("no-journal-chain"))) {
        Database::setChainForBenchmark(false);
        logLine(QStringLiteral("the journal is not chained (benchmark): its entries will not verify"));
        return nullptr;
    }
    JournalNotary::Policy policy;
    const std::optional<int> entries = number(p, QStringLiteral("checkpoint-entries"), 1, 1000000, 100);
    const std::optional<int> minutes = number(p, QStringLiteral("checkpoint-minutes"), 1, 24 * 60, 10);
    if (!entries || !minutes)
        throw remote::Error(QStringLiteral("--checkpoint-entries must be from 1 to 1000000 and "
                                           "--checkpoint-minutes from 1 to 1440"));
    policy.everyEntries = *entries;
    policy.everyMinutes = *minutes;
    const QString keyFile = keyPath(p);
    Database db(databasePath);
    QString notes;
    QTextStream log(&notes);
    const ServerKey key = openKey(db, keyFile, true, log);
    // What was written while the server was down (or before a crash) is
    // signed now.
    JournalNotary::signHead(db, key, QDateTime::currentMSecsSinceEpoch());
    log.flush();
    for (const QString& line : notes.split(u'\n', Qt::SkipEmptyParts))
        logLine(line);
    logLine(QStringLiteral("journal key SHA-256 fingerprint %1; checkpoints every %2 entries or %3 minutes")
                .arg(ServerKey::fingerprint(key.publicKey()))
                .arg(policy.everyEntries)
                .arg(policy.everyMinutes));
    return std::make_shared<const JournalNotary>(key, policy, QDateTime::currentMSecsSinceEpoch());
}

QList<QCommandLineOption> keyShowOptions()
{
    return {keyOption()};
}

int runKeyShow(const QCommandLineParser& p, QTextStream& out)
{
    const QString path = keyPath(p);
    if (!keyFileExists(path))
        throw remote::Error(
            QStringLiteral("There is no key file %1: init makes it, or serve at its first start").arg(path));
    const ServerKey key = ServerKey::load(path);
    out << "Public key (Ed25519): " << key.publicKey().toHex() << "\n";
    out << "SHA-256 fingerprint: " << ServerKey::fingerprint(key.publicKey()) << "\n";
    return ExitOk;
}

QList<QCommandLineOption> journalOptions()
{
    return {option("verify", "Check the journal's hash chain and its signed checkpoints."),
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
    QElapsedTimer clock;
    clock.start();
    const Verification v = verifyJournal(db, key);
    const double seconds = clock.nsecsElapsed() / 1e9;
    out << "Checked " << v.entries << " entries in " << QString::number(seconds, 'f', 2) << " s ("
        << QString::number(seconds > 0 ? v.entries / seconds : 0.0, 'f', 0) << " entries/s), signatures with "
        << "the key of SHA-256 fingerprint "
        << (key.isEmpty() ? QStringLiteral("(none)") : ServerKey::fingerprint(key)) << ", " << source
        << ".\n";
    printVerification(v, out);
    bool receiptsMatch = true;
    if (p.isSet(QStringLiteral("receipts")))
        receiptsMatch = verifyReceipts(db, key, p.value(QStringLiteral("receipts")), out);
    return v.intact() && receiptsMatch ? ExitOk : ExitFailure;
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
    if (p.isSet(QStringLiteral("check")))
        return checkReport(p, out);
    EvidenceRequest request;
    if (p.isSet(QStringLiteral("message")) == p.isSet(QStringLiteral("mailbox"))) {
        err << "tamarel-server evidence: give --message N, or --mailbox CODE, or --check FILE\n";
        return ExitUsage;
    }
    if (p.isSet(QStringLiteral("message"))) {
        bool ok = false;
        request.message = p.value(QStringLiteral("message")).toInt(&ok);
        if (!ok || *request.message < 1) {
            err << "tamarel-server evidence: --message must be a message number\n";
            return ExitUsage;
        }
    } else {
        request.mailbox = p.value(QStringLiteral("mailbox"));
        request.from = dayOption(p, QStringLiteral("from"), false);
        request.until = dayOption(p, QStringLiteral("to"), true);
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
    if (QFileInfo::exists(target) && !p.isSet(QStringLiteral("force")))
        throw remote::Error(QStringLiteral("%1 exists already; give --force to replace it").arg(target));
    requireDatabase(p.value(QStringLiteral("db")));

    Database db(p.value(QStringLiteral("db")));
    const QString path = hasKeyPlace(p) ? keyPath(p) : QString();
    std::optional<ServerKey> key;
    if (!path.isEmpty() && keyFileExists(path))
        key = openKey(db, path, false, err);
    const Evidence evidence = gatherEvidence(db, request, key ? &*key : nullptr);
    const QStringList problems = checkEvidence(evidence);
    if (!problems.isEmpty())
        throw remote::Error(QStringLiteral("The journal does not bear out the report (%1); check it with "
                                           "'journal --verify'")
                                .arg(problems.join(QStringLiteral("; "))));
    const QByteArray pdf = EvidencePdf::write(evidence);
    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size() || !file.commit())
        throw remote::Error(QStringLiteral("Cannot write %1: %2").arg(target, file.errorString()));
    out << "Report written to " << target << ": " << evidence.entries.size() << " journal entries, "
        << evidence.messages.size() << " messages, key SHA-256 fingerprint "
        << ServerKey::fingerprint(evidence.publicKey) << "\n";
    return ExitOk;
}

} // namespace msgserver::ProofCommands
