/*
 * Stores and reads a message server's data over Qt SQL, on SQLite or PostgreSQL through a dialect
 * object chosen from the storage location: communities, mailboxes, messages with documents kept as
 * ordered chunks, sessions, and a hash-chained journal with signed checkpoints. Nearly every
 * statement goes through run, which prepares each SQL text once per connection, caches it in
 * m_queries, and reopens a connection marked lost before the next statement. transaction,
 * savepoint and readView share m_transactionDepth, so only the outermost one begins and ends the
 * engine transaction. The journal chain's head is cached in m_chain while a transaction appends
 * entries and is written back once, by commit. Long reads (the message list, document bytes, a
 * chain walk) go in bounded pages or pieces whose position is kept by the caller between calls.
 */
#include "messageserver/Database.h"

#include "messageserver/DatabaseError.h"
#include "remote/Error.h"
#include "remote/Frame.h"
#include "remote/RowStream.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QIODevice>
#include <QScopeGuard>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <atomic>

// The migrations live in the static library's resources, which must be
// registered by hand.
static void registerMigrations()
{
    // Q_INIT_RESOURCE must be called outside any namespace, which is why this wrapper sits above
    // msgserver.
    Q_INIT_RESOURCE(messageserver);
}

using remote::DataType;
using remote::protocol::FieldDescriptor;
using remote::protocol::RowSet;

namespace msgserver {

namespace {

// Test hook shared by every Database in the process: when set and it returns true, commit throws
// instead of committing, so the outer transaction rolls back.
std::function<bool()> commitFault;

// Always throws; the driver's error text is appended after the caller's description, as "what:
// text".
[[noreturn]] void fail(const QString& what, const QSqlError& error)
{
    throw DatabaseError(QStringLiteral("%1: %2").arg(what, error.text()));
}

// Runs a statement once, unprepared: pragmas and migrations.
void runOnce(QSqlDatabase& db, const QString& sql)
{
    // This query is neither prepared nor cached in m_queries, so each call parses the text again
    // and nothing of it stays open afterwards.
    QSqlQuery query(db);
    if (!query.exec(sql))
        fail(QStringLiteral("Storage error"), query.lastError());
}

// Milliseconds since the epoch, so a local time and its UTC equivalent store the same number.
qint64 toStored(const QDateTime& time)
{
    return time.toMSecsSinceEpoch();
}

// Read back always as UTC; the instant is kept, not the original time zone.
QDateTime fromStored(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
}

// A null QString would be stored as NULL.
QString notNull(const QString& text)
{
    // Columns written through this helper receive an empty string where the caller had no text.
    return text.isNull() ? QStringLiteral("") : text;
}

// SQL NULL becomes CBOR null, so a missing value stays distinct from an empty string in the row
// sent.
QCborValue textOrNull(const QVariant& v)
{
    return v.isNull() ? QCborValue(nullptr) : QCborValue(v.toString());
}

QCborValue bytesOrNull(const QVariant& v)
{
    return v.isNull() ? QCborValue(nullptr) : QCborValue(v.toByteArray());
}

// Five fields shared by community and administrator; their order must match the five columns both
// SELECTs return, since rows are built by position.
QList<FieldDescriptor> recordFields(const QString& codeName, const QString& nameName)
{
    return {
        {codeName, DataType::Integer, 0, true, false},
        {nameName, DataType::String, 60, true, false},
        {QStringLiteral("Informacion"), DataType::WideMemo, 0, false, false},
        {QStringLiteral("LogoMini"), DataType::Blob, 0, false, false},
        {QStringLiteral("LogoGrande"), DataType::Blob, 0, false, false},
    };
}

// Process-wide switch read by addJournalEntry and lockChainHeadFirst; atomic because it may be
// flipped while other threads append entries.
std::atomic<bool> chainOn{true};

// The rows of the journal as JournalEntry reads them.
const char* const journalColumns = "SELECT id, at, motivo, mensaje, mailbox, peer, seq, previous_hash, hash "
                                   "FROM journal ";

// Entries read per statement where the chain is walked: a page of them is
// held at once, and no statement stays open while the caller looks at them.
constexpr int ChainPage = 10000;

// Column positions follow journalColumns: id, at, motivo, mensaje, mailbox, peer, seq,
// previous_hash, hash. A NULL seq or hash reads as 0 or an empty array.
template <typename Row> JournalEntry journalEntry(const Row& q)
{
    return JournalEntry{q.value(0).toLongLong(), fromStored(q.value(1).toLongLong()),
                        q.value(2).toLongLong(), q.value(3).toLongLong(),
                        q.value(4).toString(),   q.value(5).toString(),
                        q.value(6).toLongLong(), q.value(7).toByteArray(),
                        q.value(8).toByteArray()};
}

// Column 9 counts the journal rows that refer to the message; writeMessages turns it into both
// Leido (count above zero) and NumAccesos. The trailing space lets the optional clauses below be
// appended.
const char* const messageColumns =
    "SELECT m.cod_mensaje, m.mailbox, m.subject, m.body, m.generated, m.tipo_doc, m.finca, m.employee, "
    "m.documento, (SELECT COUNT(*) FROM journal j WHERE j.mensaje = m.cod_mensaje) "
    "FROM messages m WHERE m.mailbox = ? ";
// A message counts as unread here when no journal row refers to it at all.
const char* const unreadOnly = "AND NOT EXISTS (SELECT 1 FROM journal j WHERE j.mensaje = m.cod_mensaje) ";
// Row-value comparison for keyset paging in newest-first order: after a last row of generated 1000
// and number 55, the next piece starts at the first pair below (1000, 55), so ties on generated
// are broken by number.
const char* const afterKey = "AND (m.generated, m.cod_mensaje) < (?, ?) ";
// Must sort on the same pair, in the same direction, that afterKey compares, or pieces would skip
// or repeat rows.
const char* const newestFirst = "ORDER BY m.generated DESC, m.cod_mensaje DESC";

// Rows of the message list per piece, where it is read with plain SQL.
constexpr int PieceRows = 2000;

} // namespace

// The UUID in the connection name gives every instance its own Qt connection, so several Database
// objects can exist side by side.
Database::Database(const QString& location, Start start)
    : m_location(StorageLocation::parse(location)), m_dialect(Dialect::forLocation(m_location)),
      m_connectionName(QStringLiteral("tamarel-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    registerMigrations();
    m_db = QSqlDatabase::addDatabase(m_dialect->driver(), m_connectionName);
    // An invalid handle means Qt has no plugin for the dialect's driver name.
    if (!m_db.isValid())
        throw remote::Error(QStringLiteral("The database driver %1 is missing (on Debian, the package "
                                           "libqt6sql6-sqlite or libqt6sql6-psql has it)")
                                .arg(m_dialect->driver()));
    m_dialect->configure(m_db);
    // A worker tolerates a database it cannot reach yet and does not migrate; only the other start
    // mode runs migrations, and a failure there propagates out of the constructor.
    if (start == Start::Worker) {
        try {
            open();
        } catch (const remote::Error&) {
            m_lost = true; // tried again at the first statement
        }
        return;
    }
    open();
    migrate();
}

Database::~Database()
{
    // Cached queries are bound to this connection and are destroyed before it closes.
    m_queries.clear();
    m_dialect->closing();
    m_db.close();
    // The handle is dropped before removeDatabase, since Qt warns about and cannot cleanly remove
    // a connection still referenced by a QSqlDatabase.
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connectionName);
}

QString Database::path() const
{
    return m_location.describe();
}

bool Database::isPostgres() const
{
    return m_location.isPostgres();
}

void Database::open()
{
    // On failure the error names the location as describe() gives it, followed by the driver's
    // text.
    if (!m_db.open())
        fail(QStringLiteral("Cannot open the database %1").arg(m_location.describe()), m_db.lastError());
    // Per-connection setup runs on every open, including each reopen after a loss.
    m_dialect->prepare(m_db);
    m_lost = false;
}

// A connection found gone is opened again at the next statement: the
// request that found it failed, the next one finds the database back.
void Database::reopenIfLost()
{
    // Does nothing unless noticeLoss, or a failed open in the worker constructor, set m_lost.
    if (!m_lost)
        return;
    // Prepared statements belong to the old connection and would be invalid on the new one.
    m_queries.clear();
    m_dialect->closing();
    m_db.close();
    open();
}

void Database::noticeLoss()
{
    // Inside a transaction a loss is not marked, so run and begin do not retry there;
    // transaction's rollback path, which first resets the depth to zero, marks it instead.
    if (m_transactionDepth == 0 && m_dialect->lost(m_db))
        m_lost = true;
}

void Database::setCommitFaultForTesting(std::function<bool()> fails)
{
    commitFault = std::move(fails);
}

// Prepares a statement once per connection and runs it with positional
// values; the query returned shares the prepared statement. A read outside
// a transaction that finds the connection gone is run once more on a new
// one; a write is not, since whether it was done is unknown.
Database::Query Database::run(const QString& sql, const QVariantList& values)
{
    // The retry below happens only when the failure marked the connection lost and the text begins
    // with "SELECT ", so writes and reads inside a transaction fail at once.
    reopenIfLost();
    try {
        return runOnConnection(sql, values);
    } catch (const remote::Error&) {
        if (!m_lost || !sql.startsWith(QStringLiteral("SELECT ")))
            throw;
    }
    reopenIfLost();
    return runOnConnection(sql, values);
}

Database::Query Database::runOnConnection(const QString& sql, const QVariantList& values)
{
    // operator[] inserts an empty slot on the first use of a text; a failed prepare erases that
    // slot again so the next call prepares afresh.
    std::unique_ptr<QSqlQuery>& cached = m_queries[sql];
    if (!cached) {
        auto query = std::make_unique<QSqlQuery>(m_db);
        // Forward-only results suit the single pass every caller makes and spare the driver from
        // buffering rows.
        query->setForwardOnly(true);
        if (!query->prepare(sql)) {
            const QSqlError error = query->lastError();
            m_queries.erase(sql);
            noticeLoss();
            fail(QStringLiteral("Storage error"), error);
        }
        cached = std::move(query);
    }
    QSqlQuery& query = *cached;
    // Values bind by position, so their order must match the placeholders of the text.
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values[i]);
    if (!query.exec()) {
        const QSqlError error = query.lastError();
        // finish releases the failed execution so the cached statement can run again later.
        query.finish();
        noticeLoss();
        fail(QStringLiteral("Storage error"), error);
    }
    // The returned Query shares the cached statement, so a second run of the same text before the
    // first result is read through would reuse and reset it.
    return Query(query);
}

// Nothing has happened yet when a transaction cannot begin: on a connection
// found gone, it begins once more on a new one.
void Database::begin(const char* statement)
{
    reopenIfLost();
    try {
        // The statement is the dialect's begin text; a failure here leaves nothing done, which is
        // why a second attempt on a reopened connection is allowed.
        m_dialect->execute(m_db, statement);
        return;
    } catch (const remote::Error&) {
        noticeLoss();
        if (!m_lost)
            throw;
    }
    reopenIfLost();
    try {
        m_dialect->execute(m_db, statement);
    } catch (...) {
        // A second failure is noticed again so the following request reopens once more.
        noticeLoss();
        throw;
    }
}

void Database::transaction(const std::function<void()>& work)
{
    // Nested call: only the depth changes; commit and rollback are left to the outermost call, and
    // an inner exception still reaches it.
    if (m_transactionDepth > 0) {
        ++m_transactionDepth;
        try {
            work();
        } catch (...) {
            --m_transactionDepth;
            throw;
        }
        --m_transactionDepth;
        return;
    }
    // If begin throws, the depth is still zero and nothing needs undoing.
    begin(m_dialect->begin());
    m_transactionDepth = 1;
    try {
        work();
        commit();
    } catch (...) {
        // Depth is reset before the rollback so that noticeLoss can mark a lost connection, and
        // m_chain is cleared so the next transaction reads the stored head again.
        m_transactionDepth = 0;
        m_chain = {};
        try {
            // A failing commit also lands here, so a commit refused by the engine or by the test
            // hook is rolled back.
            m_dialect->execute(m_db, "ROLLBACK");
        } catch (const remote::Error&) {
            noticeLoss(); // nothing to undo where the connection is gone
        }
        throw;
    }
    m_transactionDepth = 0;
}

void Database::commit()
{
    // The moved chain head is written inside the transaction it belongs to, just before COMMIT, so
    // the journal rows and the head commit together.
    storeChainHead();
    m_chain = {};
    if (commitFault && commitFault())
        throw remote::Error(QStringLiteral("Storage error: cannot commit (a fault made for testing)"));
    m_dialect->execute(m_db, "COMMIT");
}

void Database::savepoint(const std::function<void()>& work)
{
    // Savepoints nest by name: the innermost of a name is the one meant.
    m_dialect->execute(m_db, "SAVEPOINT work");
    // Restoring the copy on failure drops any chain positions taken by entries the savepoint
    // undoes, so the next entry reuses them.
    const ChainInTransaction chainBefore = m_chain; // the entries undone give their places back
    try {
        work();
    } catch (...) {
        m_chain = chainBefore;
        m_dialect->execute(m_db, "ROLLBACK TO work");
        // RELEASE after ROLLBACK TO removes the savepoint itself, which otherwise would stay on
        // the stack of names.
        m_dialect->execute(m_db, "RELEASE work");
        throw;
    }
    m_dialect->execute(m_db, "RELEASE work");
}

void Database::readView(const std::function<void()>& work)
{
    // Raising the depth makes nested transaction calls join this read view and keeps run from
    // retrying reads inside it.
    begin(m_dialect->beginReading());
    ++m_transactionDepth;
    // The guard ends the view both when work returns and when it throws; it always rolls back,
    // since the view writes nothing to keep.
    const auto end = qScopeGuard([this] {
        --m_transactionDepth;
        try {
            m_dialect->execute(m_db, "ROLLBACK"); // nothing was changed
        } catch (const remote::Error&) {
            noticeLoss();
        }
    });
    work();
}

// The engine's migrations are the files of its folder, one per schema
// version, in name order (001_…, 002_…).
QStringList Database::migrationFiles() const
{
    // Only *.sql files directly in the dialect's folder count, sorted by name; the schema version
    // is their count, so a file in the middle must never be removed or renamed.
    QStringList files =
        QDir(m_dialect->migrations()).entryList({QStringLiteral("*.sql")}, QDir::Files, QDir::Name);
    // entryList gives bare names; the folder prefix makes them openable by QFile, which assumes
    // migrations() ends with a separator.
    for (QString& file : files)
        file.prepend(m_dialect->migrations());
    return files;
}

int Database::schemaVersion() const
{
    return int(migrationFiles().size());
}

void Database::migrate()
{
    // Created unprepared before anything else so the MAX query below has a table on a fresh
    // database.
    runOnce(m_db, QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"));
    int current = 0;
    {
        auto q = run(QStringLiteral("SELECT MAX(version) FROM schema_version"));
        // MAX over an empty table yields one NULL row, which toInt reads as 0, so a fresh database
        // starts at version 0.
        current = q.next() ? q.value(0).toInt() : 0;
    }
    const QStringList files = migrationFiles();
    // A database written by a server with more migrations is refused rather than run against an
    // older schema.
    if (current > files.size())
        throw remote::Error(QStringLiteral("The database has schema version %1; this server knows up to %2")
                                .arg(current)
                                .arg(files.size()));
    // Applies only the missing versions: at version 2 with five files, versions 3, 4 and 5 run,
    // from files[2] to files[4].
    for (int version = current + 1; version <= files.size(); ++version) {
        QFile file(files[version - 1]);
        if (!file.open(QIODevice::ReadOnly))
            throw remote::Error(QStringLiteral("Migration %1 is missing").arg(version));
        const QString script = QString::fromUtf8(file.readAll());
        // Each migration runs in its own transaction together with the insert of its version, so a
        // failed script leaves the recorded version where it was.
        transaction([&] {
            // Statements are split at every semicolon and whole lines beginning with -- are
            // dropped; pieces left empty after that are skipped.
            for (const QString& statement : script.split(u';')) {
                QString sql;
                for (const QString& line : statement.split(u'\n')) {
                    if (!line.trimmed().startsWith(QStringLiteral("--")))
                        sql += line + u'\n';
                }
                if (!sql.trimmed().isEmpty())
                    runOnce(m_db, sql);
            }
            // The migration that adds the chain also chains all existing entries inside the same
            // transaction.
            if (files[version - 1].endsWith(QStringLiteral("_journal_chain.sql")))
                chainStoredEntries();
            run(QStringLiteral("INSERT INTO schema_version (version) VALUES (?)"), {version});
        });
    }
}

void Database::addCommunity(int number, const QString& name, const QString& information)
{
    run(QStringLiteral("INSERT INTO communities (number, name, information) VALUES (?, ?, ?)"),
        {number, notNull(name), notNull(information)});
}

bool Database::hasCommunity(int number)
{
    return run(QStringLiteral("SELECT 1 FROM communities WHERE number = ?"), {number}).next();
}

QList<int> Database::communities()
{
    QList<int> numbers;
    auto q = run(QStringLiteral("SELECT number FROM communities ORDER BY number"));
    while (q.next())
        numbers.append(q.value(0).toInt());
    return numbers;
}

void Database::setAdministrator(const QString& name, const QString& information)
{
    // Only row 1 exists: a second call overwrites the name and information instead of failing on
    // the key.
    run(QStringLiteral(
            "INSERT INTO administrator (cod_admin, name, information) VALUES (1, ?, ?) "
            "ON CONFLICT(cod_admin) DO UPDATE SET name = excluded.name, information = excluded.information"),
        {notNull(name), notNull(information)});
}

void Database::addMailbox(const Mailbox& m)
{
    // Stored as given; notNull is not applied here, so null strings from the caller reach the
    // table as NULL.
    run(QStringLiteral(
            "INSERT INTO mailboxes (code, community, owner, language, password_hash) VALUES (?, ?, ?, ?, ?)"),
        {m.code, m.community, m.owner, m.language, m.passwordHash});
}

std::optional<Mailbox> Database::mailbox(const QString& code)
{
    auto q = run(QStringLiteral(
                     "SELECT code, community, owner, language, password_hash FROM mailboxes WHERE code = ?"),
                 {code});
    // An unknown code gives nullopt rather than an error.
    if (!q.next())
        return std::nullopt;
    return Mailbox{q.value(0).toString(), q.value(1).toInt(), q.value(2).toString(), q.value(3).toString(),
                   q.value(4).toString()};
}

QStringList Database::mailboxesOf(int community)
{
    QStringList codes;
    auto q = run(QStringLiteral("SELECT code FROM mailboxes WHERE community = ? ORDER BY code"), {community});
    while (q.next())
        codes.append(q.value(0).toString());
    return codes;
}

void Database::setPasswordHash(const QString& code, const QString& hash)
{
    // An unknown code updates no row and reports nothing.
    run(QStringLiteral("UPDATE mailboxes SET password_hash = ? WHERE code = ?"), {hash, code});
}

QList<int> Database::publish(const QStringList& mailboxes, const NewMessage& m,
                             const std::optional<DocumentSource>& document)
{
    QList<int> numbers;
    // One transaction covers the document and every message, so a failure on any mailbox leaves
    // none of them stored.
    transaction([&] {
        QVariant documentId;
        if (document) {
            // The file row is created first with size 0 so chunks can reference its id; size and
            // hash are filled in after the last chunk.
            auto q = run(QStringLiteral("INSERT INTO document_files (size) VALUES (0) RETURNING id"));
            documentId = q.next() ? q.value(0) : QVariant();
            QCryptographicHash sha256(QCryptographicHash::Sha256);
            qint64 size = 0;
            for (int seq = 0;; ++seq) {
                // Chunk seq counts from 0 and every chunk but the last holds ChunkSize bytes, as
                // long as read returns full pieces; checkPiece later requires exactly that layout.
                const QByteArray piece = document->data->read(ChunkSize);
                // An empty read ends the loop only at the device's end; any other empty read is a
                // read error and undoes the transaction.
                if (piece.isEmpty()) {
                    if (document->data->atEnd())
                        break;
                    throw remote::Error(QStringLiteral("Cannot read %1: %2")
                                            .arg(document->name, document->data->errorString()));
                }
                run(QStringLiteral("INSERT INTO document_chunks (document, seq, data) VALUES (?, ?, ?)"),
                    {documentId, seq, piece});
                sha256.addData(piece);
                size += piece.size();
            }
            run(QStringLiteral("UPDATE document_files SET size = ?, sha256 = ? WHERE id = ?"),
                {size, sha256.result(), documentId});
        }
        // Messages for all mailboxes share the one document row; the numbers are returned in the
        // order of mailboxes.
        for (const QString& code : mailboxes) {
            auto q = run(QStringLiteral("INSERT INTO messages (mailbox, subject, body, generated, tipo_doc, "
                                        "finca, employee, document) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
                                        "RETURNING cod_mensaje"),
                         {code, notNull(m.subject), notNull(m.body), toStored(m.generated), notNull(m.type),
                          notNull(m.property), notNull(m.employee), documentId});
            const int number = q.next() ? q.value(0).toInt() : 0;
            numbers.append(number);
            if (!document)
                continue;
            // The message number makes the name unique on the server, since
            // clients reuse any local file of the same name.
            const QString unique = (QString::number(number) + u'_' + document->name).left(90);
            run(QStringLiteral("UPDATE messages SET documento = ? WHERE cod_mensaje = ?"), {unique, number});
        }
    });
    return numbers;
}

bool Database::messageBelongsTo(int message, const QString& mailbox)
{
    return run(QStringLiteral("SELECT 1 FROM messages WHERE cod_mensaje = ? AND mailbox = ?"),
               {message, mailbox})
        .next();
}

// The chain's logic, on plain SQL: the head is read and moved inside the
// transaction that writes the entry, so that entries are chained in the order
// their transactions commit.
JournalEntry Database::addJournalEntry(int reason, int message, const QString& mailbox, const QString& peer)
{
    JournalEntry entry;
    entry.at = fromStored(QDateTime::currentMSecsSinceEpoch());
    entry.reason = reason;
    entry.message = message;
    entry.mailbox = mailbox;
    entry.peer = notNull(peer);
    // With the chain switched off the entry is stored with NULL seq and hashes, and the returned
    // entry carries no id.
    if (!chainOn) {
        run(QStringLiteral("INSERT INTO journal (at, motivo, mensaje, mailbox, peer) VALUES (?, ?, ?, ?, ?)"),
            {toStored(entry.at), reason, message, mailbox, entry.peer});
        return entry;
    }
    transaction([&] {
        // Within one transaction, every entry after the first takes the head from m_chain, so
        // several entries chain in sequence: a head at seq 7 gives entries 8, 9 and so on.
        const ChainHead head = lockChainHead();
        entry.seq = head.seq + 1;
        entry.previousHash = head.hash;
        // The hash is computed before the insert from the filled fields, so id, which the insert
        // assigns, is not yet known to it.
        entry.hash = JournalChain::hashOf(entry);
        // The head's row is written once per transaction, at its commit.
        m_chain = {ChainHead{entry.seq, entry.hash}, true};
        auto q = run(QStringLiteral("INSERT INTO journal (at, motivo, mensaje, mailbox, peer, seq, "
                                    "previous_hash, hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING id"),
                     {toStored(entry.at), reason, message, mailbox, entry.peer, entry.seq, entry.previousHash,
                      entry.hash});
        if (q.next())
            entry.id = q.value(0).toLongLong();
    });
    return entry;
}

void Database::setChainForBenchmark(bool chained)
{
    chainOn = chained;
}

// The head's row is locked until the transaction ends where the engine
// locks rows (PostgreSQL), so that several servers append to one chain in
// turn; SQLite's write transaction holds the whole database already.
ChainHead Database::lockChainHead()
{
    // An already read or moved head is reused within the transaction, so the row is locked and
    // read at most once.
    if (m_transactionDepth > 0 && m_chain.head)
        return *m_chain.head;
    // forUpdate is the dialect's row-lock suffix; it is empty where the engine has no row locks.
    auto q = run(QStringLiteral("SELECT seq, hash FROM journal_chain WHERE id = 1") + m_dialect->forUpdate());
    if (!q.next())
        throw remote::Error(QStringLiteral("Storage error: the journal chain's record is missing"));
    const ChainHead head{q.value(0).toLongLong(), q.value(1).toByteArray()};
    // Outside a transaction nothing is cached, since no lock would outlive the statement.
    if (m_transactionDepth > 0)
        m_chain = {head, false};
    return head;
}

void Database::lockChainHeadFirst()
{
    // Reads and locks the head ahead of need only where row locks exist; inside a transaction the
    // head is then cached for later entries.
    if (chainOn && !m_dialect->forUpdate().isEmpty())
        lockChainHead();
}

void Database::storeChainHead()
{
    // Nothing is written when no entry moved the head, so transactions without journal writes
    // leave the row untouched.
    if (!m_chain.moved)
        return;
    run(QStringLiteral("UPDATE journal_chain SET seq = ?, hash = ? WHERE id = 1"),
        {m_chain.head->seq, m_chain.head->hash});
    m_chain.moved = false;
}

// Entries stored before the chain existed are chained in their stored order,
// a slice at a time; the chain's record keeps how far that went and when.
void Database::chainStoredEntries()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Inserts the single chain row with seq 0, the start hash and the current time as migrated_at.
    run(QStringLiteral("INSERT INTO journal_chain (id, seq, hash, migrated_through, migrated_at) "
                       "VALUES (1, 0, ?, 0, ?)"),
        {JournalChain::startHash(), now});
    ChainHead head{0, JournalChain::startHash()};
    qint64 lastId = -1;
    for (;;) {
        QList<JournalEntry> slice;
        {
            // Entries are read by id, the order they were stored in, a slice of 10000 at a time;
            // the inner block ends the read before the updates run.
            auto q = run(QString::fromLatin1(journalColumns) +
                             QStringLiteral("WHERE id > ? ORDER BY id LIMIT 10000"),
                         {lastId});
            while (q.next()) {
                JournalEntry entry = journalEntry(q);
                entry.seq = 0;
                slice.append(entry);
            }
        }
        if (slice.isEmpty())
            break;
        for (JournalEntry& entry : slice) {
            // Three stored entries become seq 1, 2 and 3, each carrying the previous entry's hash;
            // with an empty journal the head stays at seq 0 and the start hash.
            entry.seq = head.seq + 1;
            entry.previousHash = head.hash;
            entry.hash = JournalChain::hashOf(entry);
            run(QStringLiteral("UPDATE journal SET seq = ?, previous_hash = ?, hash = ? WHERE id = ?"),
                {entry.seq, entry.previousHash, entry.hash, entry.id});
            head = {entry.seq, entry.hash};
            lastId = entry.id;
        }
    }
    // migrated_through records the last seq given to a pre-existing entry.
    run(QStringLiteral("UPDATE journal_chain SET seq = ?, hash = ?, migrated_through = ? WHERE id = 1"),
        {head.seq, head.hash, head.seq});
}

QList<JournalEntry> Database::journal(const JournalFilter& filter, const QDateTime& from,
                                      const QDateTime& until)
{
    // WHERE 1 = 1 lets every optional filter be appended as an AND clause.
    QString sql = QString::fromLatin1(journalColumns) + QStringLiteral("WHERE 1 = 1");
    QVariantList values;
    // An empty mailbox means no mailbox filter; the message and reason filters apply only when
    // set.
    if (!filter.mailbox.isEmpty()) {
        sql += QStringLiteral(" AND mailbox = ?");
        values << filter.mailbox;
    }
    if (filter.message) {
        sql += QStringLiteral(" AND mensaje = ?");
        values << *filter.message;
    }
    if (filter.reason) {
        sql += QStringLiteral(" AND motivo = ?");
        values << *filter.reason;
    }
    // The range is half-open, from inclusive and until exclusive; an invalid QDateTime leaves that
    // side unbounded.
    if (from.isValid()) {
        sql += QStringLiteral(" AND at >= ?");
        values << toStored(from);
    }
    if (until.isValid()) {
        sql += QStringLiteral(" AND at < ?");
        values << toStored(until);
    }
    // Ordered by id, the storage order, not by chain seq.
    auto q = run(sql + QStringLiteral(" ORDER BY id"), values);
    QList<JournalEntry> entries;
    while (q.next()) {
        entries.append({q.value(0).toLongLong(), fromStored(q.value(1).toLongLong()), q.value(2).toLongLong(),
                        q.value(3).toLongLong(), q.value(4).toString(), q.value(5).toString(),
                        q.value(6).toLongLong(), q.value(7).toByteArray(), q.value(8).toByteArray()});
    }
    return entries;
}

ChainState Database::chainState()
{
    // Writes back a head moved in the current transaction first, so the state read includes it.
    storeChainHead();
    auto q = run(QStringLiteral(
        "SELECT seq, hash, migrated_through, migrated_at, public_key FROM journal_chain WHERE id = 1"));
    if (!q.next())
        throw remote::Error(QStringLiteral("Storage error: the journal chain's record is missing"));
    // A NULL migrated_at or public_key reads as time 0 or an empty array.
    return ChainState{{q.value(0).toLongLong(), q.value(1).toByteArray()},
                      q.value(2).toLongLong(),
                      fromStored(q.value(3).toLongLong()),
                      q.value(4).toByteArray()};
}

void Database::setChainKey(const QByteArray& publicKey)
{
    run(QStringLiteral("UPDATE journal_chain SET public_key = ? WHERE id = 1"), {publicKey});
}

void Database::addCheckpoint(const Checkpoint& c)
{
    run(QStringLiteral("INSERT INTO journal_checkpoints (seq, hash, at, signature) VALUES (?, ?, ?, ?)"),
        {c.seq, c.hash, c.atMs, c.signature});
}

// rest follows the FROM clause directly and supplies the filter, order and limit; values bind to
// its placeholders.
QList<Checkpoint> Database::selectCheckpoints(const QString& rest, const QVariantList& values)
{
    auto q = run(QStringLiteral("SELECT seq, hash, at, signature FROM journal_checkpoints ") + rest, values);
    QList<Checkpoint> found;
    while (q.next()) {
        found.append({q.value(0).toLongLong(), q.value(1).toByteArray(), q.value(2).toLongLong(),
                      q.value(3).toByteArray()});
    }
    return found;
}

std::optional<Checkpoint> Database::lastCheckpoint()
{
    const QList<Checkpoint> found = selectCheckpoints(QStringLiteral("ORDER BY seq DESC LIMIT 1"));
    return found.isEmpty() ? std::nullopt : std::optional<Checkpoint>(found.first());
}

std::optional<Checkpoint> Database::checkpointCovering(qint64 seq)
{
    // The checkpoint with the smallest seq at or after the given place, the first one that
    // includes it.
    const QList<Checkpoint> found =
        selectCheckpoints(QStringLiteral("WHERE seq >= ? ORDER BY seq LIMIT 1"), {seq});
    return found.isEmpty() ? std::nullopt : std::optional<Checkpoint>(found.first());
}

QList<Checkpoint> Database::checkpoints()
{
    return selectCheckpoints(QStringLiteral("ORDER BY seq"));
}

// Verification walks every entry, a million and more: a page at a time, in
// the order of their places.
void Database::walkChain(qint64 fromSeq, const std::function<bool(const JournalEntry&)>& visit)
{
    // With 25000 entries from seq 1 the pages are 1–10000, 10001–20000 and 20001–25000; the short
    // last page ends the walk without another query.
    qint64 next = fromSeq;
    for (;;) {
        QList<JournalEntry> page;
        page.reserve(ChainPage);
        {
            auto q =
                run(QString::fromLatin1(journalColumns) +
                        QStringLiteral("WHERE seq >= ? ORDER BY seq LIMIT ") + QString::number(ChainPage),
                    {next});
            while (q.next())
                page.append(journalEntry(q));
        }
        for (const JournalEntry& entry : page) {
            // The visitor returns false to stop; the rest of the page and later pages are then
            // skipped.
            if (!visit(entry))
                return;
        }
        // A full last page costs one more query that returns nothing and then stops.
        if (page.size() < ChainPage)
            return;
        // The next page starts after the last seq seen, so a gap in seq numbers is stepped over,
        // not treated as an end.
        next = page.last().seq + 1;
    }
}

std::optional<qint64> Database::seqOfHash(const QByteArray& hash)
{
    // Unchained rows are excluded, since their hash column is not part of the chain.
    auto q =
        run(QStringLiteral("SELECT seq FROM journal WHERE hash = ? AND seq IS NOT NULL LIMIT 1"), {hash});
    return q.next() ? std::optional<qint64>(q.value(0).toLongLong()) : std::nullopt;
}

std::optional<JournalEntry> Database::chainedEntry(qint64 seq)
{
    std::optional<JournalEntry> found;
    // walkChain starts at the first entry at or after seq; only an exact match is kept and the
    // walk stops after one entry either way.
    walkChain(seq, [&](const JournalEntry& entry) {
        if (entry.seq == seq)
            found = entry;
        return false;
    });
    return found;
}

std::optional<qint64> Database::placeAfterRow(qint64 id)
{
    // The aggregate always returns a row, NULL when no later row is chained, which becomes
    // nullopt.
    auto q = run(QStringLiteral("SELECT MIN(seq) FROM journal WHERE id > ? AND seq IS NOT NULL"), {id});
    return q.next() && !q.value(0).isNull() ? std::optional<qint64>(q.value(0).toLongLong()) : std::nullopt;
}

std::optional<Checkpoint> Database::lastCheckpointBefore(qint64 seq)
{
    const QList<Checkpoint> found =
        selectCheckpoints(QStringLiteral("WHERE seq < ? ORDER BY seq DESC LIMIT 1"), {seq});
    return found.isEmpty() ? std::nullopt : std::optional<Checkpoint>(found.first());
}

std::optional<JournalEntry> Database::unchainedEntry()
{
    // The earliest row by id that lacks any of the three chain columns; nullopt means every row is
    // chained.
    auto q =
        run(QString::fromLatin1(journalColumns) +
            QStringLiteral("WHERE seq IS NULL OR hash IS NULL OR previous_hash IS NULL ORDER BY id LIMIT 1"));
    if (!q.next())
        return std::nullopt;
    return JournalEntry{q.value(0).toLongLong(), fromStored(q.value(1).toLongLong()),
                        q.value(2).toLongLong(), q.value(3).toLongLong(),
                        q.value(4).toString(),   q.value(5).toString(),
                        q.value(6).toLongLong(), q.value(7).toByteArray(),
                        q.value(8).toByteArray()};
}

std::optional<MessageRecord> Database::messageRecord(int message)
{
    // LEFT JOIN keeps messages without a document; a NULL file id then leaves record.document
    // empty.
    auto q = run(QStringLiteral("SELECT m.cod_mensaje, m.mailbox, m.subject, m.generated, m.documento, f.id, "
                                "f.size, f.sha256 FROM messages m LEFT JOIN document_files f "
                                "ON f.id = m.document WHERE m.cod_mensaje = ?"),
                 {message});
    if (!q.next())
        return std::nullopt;
    MessageRecord record{q.value(0).toInt(),    q.value(1).toString(),
                         q.value(2).toString(), fromStored(q.value(3).toLongLong()),
                         q.value(4).toString(), std::nullopt};
    if (!q.value(5).isNull())
        record.document =
            StoredDocument{q.value(5).toLongLong(), q.value(6).toLongLong(), q.value(7).toByteArray()};
    return record;
}

QString Database::communityName(int number)
{
    auto q = run(QStringLiteral("SELECT name FROM communities WHERE number = ?"), {number});
    // An unknown community gives a null QString.
    return q.next() ? q.value(0).toString() : QString();
}

QByteArray Database::documentSha256(const StoredDocument& document)
{
    QCryptographicHash sha256(QCryptographicHash::Sha256);
    // Hashes the chunks as stored, in seq order, so the result can be compared with the sha256
    // stored in document_files.
    auto q = run(QStringLiteral("SELECT data FROM document_chunks WHERE document = ? ORDER BY seq"),
                 {document.id});
    while (q.next())
        sha256.addData(q.value(0).toByteArray());
    return sha256.result();
}

void Database::insertSession(const StoredSession& s)
{
    // Selections are stored as Base64 text and decoded again by session.
    run(QStringLiteral("INSERT INTO sessions (token_hash, mailbox, community, selections, expires_at) "
                       "VALUES (?, ?, ?, ?, ?)"),
        {s.tokenHash, s.mailbox, s.community, QString::fromLatin1(s.selections.toBase64()), s.expiresAt});
}

std::optional<StoredSession> Database::session(const QByteArray& tokenHash, qint64 now)
{
    // An expired session reads as absent even before purgeExpiredSessions removes it.
    auto q = run(QStringLiteral("SELECT mailbox, community, selections, expires_at FROM sessions "
                                "WHERE token_hash = ? AND expires_at > ?"),
                 {tokenHash, now});
    if (!q.next())
        return std::nullopt;
    return StoredSession{tokenHash, q.value(0).toString(), q.value(1).toInt(),
                         QByteArray::fromBase64(q.value(2).toString().toLatin1()), q.value(3).toLongLong()};
}

bool Database::touchSession(const QByteArray& tokenHash, qint64 expiresAt, qint64 now)
{
    // True only when an unexpired session was found and extended; an expired one is not revived.
    return run(QStringLiteral("UPDATE sessions SET expires_at = ? WHERE token_hash = ? AND expires_at > ?"),
               {expiresAt, tokenHash, now})
               .numRowsAffected() > 0;
}

bool Database::saveSelections(const QByteArray& tokenHash, const QByteArray& selections, qint64 expiresAt,
                              qint64 now)
{
    // Same expiry rule as touchSession: selections of an expired session are not saved and the
    // call returns false.
    return run(QStringLiteral("UPDATE sessions SET selections = ?, expires_at = ? "
                              "WHERE token_hash = ? AND expires_at > ?"),
               {QString::fromLatin1(selections.toBase64()), expiresAt, tokenHash, now})
               .numRowsAffected() > 0;
}

void Database::deleteSession(const QByteArray& tokenHash)
{
    run(QStringLiteral("DELETE FROM sessions WHERE token_hash = ?"), {tokenHash});
}

void Database::deleteOtherSessions(const QString& mailbox, const QByteArray& keepTokenHash)
{
    // An empty token would be bound as NULL, which compares as nothing.
    if (keepTokenHash.isEmpty())
        run(QStringLiteral("DELETE FROM sessions WHERE mailbox = ?"), {mailbox});
    else
        run(QStringLiteral("DELETE FROM sessions WHERE mailbox = ? AND token_hash <> ?"),
            {mailbox, keepTokenHash});
}

void Database::purgeExpiredSessions(qint64 now)
{
    // <= is the complement of the > used by the reads, so a session is either usable or purged,
    // never both.
    run(QStringLiteral("DELETE FROM sessions WHERE expires_at <= ?"), {now});
}

QList<FieldDescriptor> Database::messageFields() const
{
    // Eleven fields, in the order writeMessages appends each row's values; the two must change
    // together.
    return {
        {QStringLiteral("Cod_Mensaje"), DataType::Integer, 0, true, false},
        {QStringLiteral("Buzon"), DataType::String, 10, false, false},
        {QStringLiteral("Asunto"), DataType::String, 100, true, false},
        {QStringLiteral("Mensaje"), DataType::WideMemo, 0, false, false},
        {QStringLiteral("Generado"), DataType::Timestamp, 0, true, false},
        {QStringLiteral("TipoDoc"), DataType::WideString, 25, false, false},
        {QStringLiteral("Finca"), DataType::String, 40, false, false},
        {QStringLiteral("Empleado"), DataType::String, 40, true, false},
        {QStringLiteral("Documento"), DataType::String, 90, false, false},
        {QStringLiteral("Leido"), DataType::Boolean, 0, true, false},
        {QStringLiteral("NumAccesos"), DataType::LargeInt, 0, false, true},
    };
}

QByteArray Database::messageListSql(bool unread, bool afterLast)
{
    // Clause order matters: the filters extend the WHERE of messageColumns, and the ORDER BY comes
    // last so a LIMIT can follow.
    return QByteArray(messageColumns) + (unread ? unreadOnly : "") + (afterLast ? afterKey : "") +
           newestFirst;
}

bool Database::writeMessages(const QString& mailbox, bool unread, MessageCursor& cursor, QByteArray& out,
                             qsizetype budget)
{
    reopenIfLost();
    // A dialect may write the list itself and return whether it finished; nullopt means it leaves
    // the work to the plain SQL below.
    if (const std::optional<bool> done = m_dialect->writeMessages(mailbox, unread, cursor, out, budget))
        return *done;
    // Plain SQL: a bounded number of rows per piece, from where the last
    // piece ended.
    QVariantList values = {mailbox};
    // The first piece binds only the mailbox; later ones also bind the last row's generated time
    // and number for afterKey.
    if (cursor.started)
        values << cursor.generated << cursor.number;
    auto q = run(QString::fromLatin1(messageListSql(unread, cursor.started)) +
                     QStringLiteral(" LIMIT %1").arg(PieceRows),
                 values);
    std::optional<remote::protocol::BatchWriter> batch;
    int rows = 0;
    // Rows are grouped into batches, each finished and restarted once it reaches BatchSize; a
    // piece with no rows writes no batch.
    while (q.next()) {
        if (!batch)
            batch.emplace(out, MessageFieldCount);
        const qint64 accesses = q.value(9).toLongLong();
        batch->beginRow();
        batch->appendInteger(q.value(0).toLongLong());
        for (int column : {1, 2, 3})
            batch->appendText(q.value(column).toString());
        batch->appendInteger(q.value(4).toLongLong());
        for (int column : {5, 6, 7, 8})
            batch->appendText(q.value(column).toString());
        batch->appendBoolean(accesses > 0);
        batch->appendInteger(accesses);
        batch->endRow();
        // The cursor moves row by row, so the next piece starts right after the last row written.
        cursor.started = true;
        cursor.generated = q.value(4).toLongLong();
        cursor.number = q.value(0).toLongLong();
        ++cursor.rowsSent;
        ++rows;
        if (batch->size() >= remote::protocol::BatchSize) {
            batch->finish();
            batch.reset();
        }
    }
    if (batch)
        batch->finish();
    // A full piece may not be the last, so more is reported; when the list holds an exact multiple
    // of PieceRows, the next call gets no rows and writes only the end frame.
    if (rows == PieceRows)
        return false;
    // The end frame carries the count of rows over all pieces, not just this one.
    out += remote::encodeFrame(remote::protocol::encodeEnd(cursor.rowsSent));
    return true;
}

std::optional<StoredDocument> Database::documentOf(int message)
{
    auto q = run(QStringLiteral("SELECT f.id, f.size, f.sha256 FROM messages m "
                                "JOIN document_files f ON f.id = m.document WHERE m.cod_mensaje = ?"),
                 {message});
    // The inner join gives nullopt both for an unknown message and for one without a document.
    if (!q.next())
        return std::nullopt;
    return StoredDocument{q.value(0).toLongLong(), q.value(1).toLongLong(), q.value(2).toByteArray()};
}

void Database::documentIncomplete(const StoredDocument& document)
{
    throw remote::Error(QStringLiteral("Storage error: document %1 is incomplete").arg(document.id));
}

void Database::checkPiece(const StoredDocument& document, qint64 at, qint64 seq, qint64 length)
{
    const bool last = at + length >= document.size;
    // Piece seq must start at seq × ChunkSize, every piece but the last must be exactly ChunkSize
    // long, none may run past the recorded size, and none may be empty.
    if (seq * ChunkSize != at || (!last && length != ChunkSize) || at + length > document.size || length <= 0)
        throw remote::Error(
            QStringLiteral("Storage error: document %1 does not match its size").arg(document.id));
}

qint64 Database::writeDocument(const StoredDocument& document, qint64 offset, QByteArray& out,
                               qsizetype budget)
{
    // Reading only from piece boundaries lets offset / ChunkSize name the first chunk.
    if (offset % ChunkSize != 0)
        throw remote::Error(QStringLiteral("Storage error: a document is read from a piece's start"));
    reopenIfLost();
    if (const std::optional<qint64> written = m_dialect->writeDocument(document, offset, out, budget))
        return *written;
    // At least one piece is read even when the budget is already spent; with room for 2.5 pieces,
    // 2 are read.
    const qint64 pieces = std::max<qint64>(1, (budget - out.size()) / ChunkSize);
    auto q = run(QStringLiteral("SELECT seq, data FROM document_chunks WHERE document = ? AND seq >= ? "
                                "ORDER BY seq LIMIT ?"),
                 {document.id, offset / ChunkSize, pieces});
    qint64 written = 0;
    // Stops at the recorded size even if more chunks exist, and returns 0 when offset is already
    // at or past the end.
    while (offset + written < document.size && q.next()) {
        const QByteArray data = q.value(1).toByteArray();
        checkPiece(document, offset + written, q.value(0).toLongLong(), data.size());
        remote::protocol::appendChunk(out, data);
        written += data.size();
    }
    // Chunks missing where the size says data remains mean the document is incomplete, reported as
    // an error instead of returning 0.
    if (written == 0 && offset < document.size)
        documentIncomplete(document);
    return written;
}

RowSet Database::community(int number)
{
    RowSet set;
    set.fields = recordFields(QStringLiteral("Cod_Comunidad"), QStringLiteral("Nombre_Comunidad"));
    auto q =
        run(QStringLiteral(
                "SELECT number, name, information, logo_mini, logo_large FROM communities WHERE number = ?"),
            {number});
    // The number is unique, so the set holds zero or one row; an unknown number gives the fields
    // with no rows.
    while (q.next()) {
        set.rows.append(QCborArray{q.value(0).toInt(), q.value(1).toString(), textOrNull(q.value(2)),
                                   bytesOrNull(q.value(3)), bytesOrNull(q.value(4))});
    }
    return set;
}

RowSet Database::administrator()
{
    RowSet set;
    set.fields = recordFields(QStringLiteral("cod_admin"), QStringLiteral("Nombre"));
    auto q = run(QStringLiteral("SELECT cod_admin, name, information, logo_mini, logo_large "
                                "FROM administrator ORDER BY cod_admin"));
    while (q.next()) {
        set.rows.append(QCborArray{q.value(0).toInt(), q.value(1).toString(), textOrNull(q.value(2)),
                                   bytesOrNull(q.value(3)), bytesOrNull(q.value(4))});
    }
    return set;
}

RowSet Database::messages(const QString& mailbox, bool unread)
{
    // Builds the whole list as the same frames sent to clients, then decodes them into a RowSet,
    // so both paths share one encoding.
    QByteArray out = remote::encodeFrame(remote::protocol::encodeRowsHeader(messageFields()));
    MessageCursor cursor;
    // Each call is given about one mebibyte of room past what is already written, and is repeated
    // with the same cursor until the end frame is written.
    while (!writeMessages(mailbox, unread, cursor, out, out.size() + (1 << 20))) {
    }
    remote::protocol::RowSetSink sink;
    remote::protocol::RowStreamReader reader(sink);
    // The frames come from writeMessages above, so every one is read back into the sink.
    remote::FrameReader frames(remote::protocol::MaxAnswerFrame);
    frames.append(out);
    while (auto payload = frames.next())
        reader.take(*payload);
    return sink.result;
}

QByteArray Database::documentBytes(int message)
{
    const std::optional<StoredDocument> document = documentOf(message);
    // No document gives an empty array, the same as a document of zero bytes.
    if (!document)
        return QByteArray();
    QByteArray bytes;
    // Every chunk is concatenated in seq order into one array, with no size or layout check.
    auto q = run(QStringLiteral("SELECT data FROM document_chunks WHERE document = ? ORDER BY seq"),
                 {document->id});
    while (q.next())
        bytes += q.value(0).toByteArray();
    return bytes;
}

} // namespace msgserver
