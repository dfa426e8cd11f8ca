/*
 * Writes the access journal as an append-only Merkle-tree log: each entry gets a place (`seq`), a
 * leaf hash and the joined hashes of the subtrees it completes, all computed from the log record
 * (size and frontier). That record is read once per transaction by lockLog and written back once
 * by storeLog from beforeCommit. Public adders go through addEntry, which opens a transaction and
 * calls append. Held accesses are placed at once but checked in bulk by checkHeld and inserted in
 * slices by writeHeldEntries before any other write or the commit. The TransactionState hooks keep
 * m_log, m_appended and m_held in step with commits, rollbacks and savepoints. Migration helpers
 * chain older entries, build the log over stored entries and add publication entries.
 */
#include "messageserver/storage/JournalStore.h"

#include "messageserver/storage/JournalRows.h"

#include "messageserver/storage/SessionStore.h"
#include "messageserver/storage/StoredValues.h"
#include "wire/Error.h"

#include <QHash>
#include <QSet>
#include <QStringList>
#include <atomic>
#include <tuple>
#include <utility>

namespace msgserver {

namespace tlog = remote::tlog;
using namespace JournalRows;

namespace {

// Shared by every JournalStore in the process; columnsOf and rowOf both read it, so a row and its
// INSERT agree only while it is not switched between building the row and running the statement.
std::atomic<bool> logIsOn{true};

remote::Error missingRecord()
{
    return remote::Error(QStringLiteral("Storage error: the journal log's record is missing"));
}

} // namespace

JournalStore::JournalStore(StorageConnection& connection) : m_connection(connection)
{
    // Registers this TransactionState with the connection; the destructor's release balances it.
    m_connection.keep(this);
}

JournalStore::~JournalStore()
{
    m_connection.release(this);
}

void JournalStore::beforeCommit()
{
    // Held rows go first because their places were taken earlier; the record is then stored once
    // for the whole transaction. m_log.log is set whenever m_appended is non-empty, because
    // moveLog sets both.
    writeHeldEntries();
    storeLog();
    if (!m_appended.isEmpty())
        m_committed = Appended{m_before, m_appended, *m_log.log};
}

void JournalStore::forget()
{
    // With m_log.log empty, the next transaction's lockLog reads the record from the database
    // again.
    m_log = {};
    m_appended.clear();
    m_held.clear();
}

void JournalStore::restore(const std::any& saved)
{
    // m_appended is cut back to the count saved. For example, a savepoint taken after 3 appends
    // and undone after 5 keeps the first 3.
    std::tie(m_log, m_held) = std::any_cast<std::pair<LogInTransaction, QList<HeldAccess>>>(saved);
    m_appended.resize(m_log.appended);
}

void JournalStore::setLogForBenchmark(bool on)
{
    logIsOn = on;
}

bool JournalStore::logOn()
{
    return logIsOn;
}

JournalEntry JournalStore::newEntry(int reason, int message, const QString& mailbox, const QString& peer,
                                    const QString& detail) const
{
    JournalEntry entry;
    entry.at = stored::toTime(QDateTime::currentMSecsSinceEpoch());
    entry.reason = reason;
    entry.message = message;
    entry.mailbox = mailbox;
    // Peer and detail go through stored::notNull; the mailbox is stored as given.
    entry.peer = stored::notNull(peer);
    entry.detail = stored::notNull(detail);
    return entry;
}

JournalEntry JournalStore::addJournalEntry(int reason, int message, const QString& mailbox,
                                           const QString& peer, const QString& detail)
{
    // With an empty condition, addEntry returns an entry on both its paths, so the dereference
    // holds.
    return *addEntry(newEntry(reason, message, mailbox, peer, detail), {});
}

std::optional<JournalEntry> JournalStore::addAccessEntry(const QByteArray& tokenHash, qint64 now, int reason,
                                                         int message, bool aboutMessage,
                                                         const QString& mailbox, const QString& peer,
                                                         const QByteArray& request)
{
    JournalEntry entry = newEntry(reason, message, mailbox, peer, QString());
    entry.request = request;
    // Holding applies only inside a transaction; outside one, the flag is ignored and the single
    // conditional statement below is used.
    if (m_holding && m_connection.inTransaction()) {
        if (logIsOn) {
            LogState log;
            // The entry takes its place now, even though its row is inserted later by
            // writeHeldEntries.
            entry = placeOnLog(entry, log);
            moveLog(entry, log);
        }
        // The row is built now with its place fixed; the token, time and message are kept so that
        // checkHeld can repeat the statement's checks.
        m_held.append({rowOf(entry, true), tokenHash, now, aboutMessage, message, mailbox, request});
        return entry;
    }
    // One statement both checks and inserts. The session must belong to the mailbox, be unexpired
    // at `now` and not match the request's abandoned pattern. With aboutMessage false, `? = 0` is
    // true, so the message check is skipped.
    const Condition signedIn{
        QStringLiteral(
            "EXISTS (SELECT 1 FROM sessions WHERE token_hash = ? AND expires_at > ? AND mailbox = ? "
            "AND abandoned NOT LIKE ?) "
            "AND (? = 0 OR EXISTS (SELECT 1 FROM messages WHERE cod_mensaje = ? AND mailbox = ?))"),
        {tokenHash, now, mailbox, SessionStore::abandonedPattern(request), aboutMessage ? 1 : 0, message,
         mailbox}};
    return addEntry(entry, signedIn);
}

void JournalStore::holdAccessEntries(bool hold)
{
    m_holding = hold;
}

namespace {

const QString ChainedColumns =
    QStringLiteral("INSERT INTO journal (at, motivo, mensaje, mailbox, peer, seq, detail, leaf_hash, nodes");
const QString PlainColumns =
    QStringLiteral("INSERT INTO journal (at, motivo, mensaje, mailbox, peer, detail");

// The INSERT's columns: a member's access with the client's name for it
// (NULL for none); the server's own entries, which migrations write too,
// without.
QString columnsOf(bool withRequest)
{
    // The column list must match rowOf's order. With the log on and a request there are 10
    // columns: at, motivo, mensaje, mailbox, peer, seq, detail, leaf_hash, nodes, request.
    return (logIsOn ? ChainedColumns : PlainColumns) +
           (withRequest ? QStringLiteral(", request) ") : QStringLiteral(") "));
}

// "(?, ?), (?, ?)": `rows` groups of `perRow` places.
QString placeholders(qsizetype rows, qsizetype perRow)
{
    // For example, placeholders(2, 3) gives "(?, ?, ?), (?, ?, ?)".
    QStringList places(perRow, QStringLiteral("?"));
    const QString row = QLatin1Char('(') + places.join(QStringLiteral(", ")) + QLatin1Char(')');
    return QStringList(rows, row).join(QStringLiteral(", "));
}

// The INSERT of one row of `count` values under `columns`; with a condition,
// written only where it holds.
QString insertOne(const QString& columns, qsizetype count, const QString& condition)
{
    // With a condition, INSERT ... SELECT ... WHERE yields no row when the condition is false, so
    // RETURNING returns nothing and the caller's q.next() is false.
    if (condition.isEmpty())
        return columns + QStringLiteral("VALUES ") + placeholders(1, count) + QStringLiteral(" RETURNING id");
    return columns + QStringLiteral("SELECT ") +
           QStringList(count, QStringLiteral("?")).join(QStringLiteral(", ")) + QStringLiteral(" WHERE ") +
           condition + QStringLiteral(" RETURNING id");
}

// Runs `statement` over `items` in slices of 64, 32, ..., 1 of them: a few
// statement texts, each prepared once per connection.
template <typename Item, typename Run> void inSlices(const QList<Item>& items, Run statement)
{
    // For example, 100 items run as slices of 64, 32 and 4, since 16 and 8 do not fit the
    // remaining 4. An empty list runs nothing.
    qsizetype done = 0;
    for (qsizetype slice = 64; slice > 0; slice /= 2) {
        for (; items.size() - done >= slice; done += slice)
            statement(items.mid(done, slice));
    }
}

} // namespace

void JournalStore::writeHeldEntries()
{
    if (m_held.isEmpty())
        return;
    // m_held is emptied before the checks and inserts, so a later call, from another write or the
    // commit, does not insert these rows again.
    const QList<HeldAccess> held = std::exchange(m_held, {});
    checkHeld(held);
    const QString columns = columnsOf(true);
    // The placeholders are sized from the first row, so every held row must have the same columns;
    // all are built by rowOf(entry, true).
    inSlices(held, [&](const QList<HeldAccess>& slice) {
        QVariantList values;
        for (const HeldAccess& h : slice)
            values += h.row;
        m_connection.run(columns + QStringLiteral("VALUES ") +
                             placeholders(slice.size(), slice.first().row.size()),
                         values);
    });
}

// The checks addAccessEntry makes in its statement, for many entries at once:
// their sessions, then the messages they are about.
void JournalStore::checkHeld(const QList<HeldAccess>& held)
{
    // Tokens and (message, mailbox) pairs are deduplicated so that each is queried once.
    QSet<QByteArray> distinctTokens;
    QSet<std::pair<int, QString>> distinctMessages; // and their mailboxes
    for (const HeldAccess& h : held) {
        distinctTokens.insert(h.tokenHash);
        if (h.aboutMessage)
            distinctMessages.insert({h.message, h.mailbox});
    }
    const QList<QByteArray> tokens = distinctTokens.values();
    const QList<std::pair<int, QString>> messages = distinctMessages.values();
    struct Session {
        QString mailbox;
        qint64 expiresAt = 0;
        QString abandoned;
    };
    QHash<QByteArray, Session> sessions;
    inSlices(tokens, [&](const QList<QByteArray>& slice) {
        QVariantList values;
        for (const QByteArray& token : slice)
            values.append(token);
        auto q = m_connection.run(
            QStringLiteral(
                "SELECT token_hash, mailbox, expires_at, abandoned FROM sessions WHERE token_hash IN ") +
                placeholders(1, slice.size()),
            values);
        // A token with no session row gets no map entry, which makes its accesses fail the check
        // below.
        while (q.next())
            sessions.insert(q.value(0).toByteArray(),
                            {q.value(1).toString(), q.value(2).toLongLong(), q.value(3).toString()});
    });
    QSet<std::pair<int, QString>> owned;
    // The two IN lists match a cross product, so unrequested pairs may come back. That does no
    // harm, because only exact requested pairs are looked up in `owned`.
    inSlices(messages, [&](const QList<std::pair<int, QString>>& slice) {
        QVariantList values;
        for (const auto& owner : slice)
            values.append(owner.first);
        for (const auto& owner : slice)
            values.append(owner.second);
        const QString places = placeholders(1, slice.size());
        auto q = m_connection.run(
            QStringLiteral("SELECT cod_mensaje, mailbox FROM messages WHERE cod_mensaje IN ") + places +
                QStringLiteral(" AND mailbox IN ") + places,
            values);
        while (q.next())
            owned.insert({q.value(0).toInt(), q.value(1).toString()});
    });
    for (const HeldAccess& h : held) {
        const auto session = sessions.constFind(h.tokenHash);
        // This mirrors the SQL condition of addAccessEntry; an empty request skips the abandoned
        // check.
        const bool signedIn =
            session != sessions.cend() && session->mailbox == h.mailbox && session->expiresAt > h.now &&
            (h.request.isEmpty() || !session->abandoned.contains(SessionStore::abandonedMark(h.request)));
        // A single failure throws for the whole batch, and no row of it has been inserted yet.
        if (!signedIn || (h.aboutMessage && !owned.contains({h.message, h.mailbox})))
            throw remote::Error(
                QStringLiteral("Storage error: an access held for writing no longer passes its checks"));
    }
}

// Without a condition the entry is always written.
std::optional<JournalEntry> JournalStore::addEntry(JournalEntry entry, const Condition& condition)
{
    // With the log off there is no place and no transaction here. Held rows are still written
    // first so that stored order follows call order.
    if (!logIsOn) {
        writeHeldEntries();
        const QVariantList row = rowOf(entry, !entry.request.isNull());
        auto q = m_connection.run(insertOne(columnsOf(!entry.request.isNull()), row.size(), condition.sql),
                                  row + condition.values);
        if (!q.next() && !condition.sql.isEmpty())
            return std::nullopt;
        return entry;
    }
    std::optional<JournalEntry> added;
    // The record that lockLog reads and the inserted row commit together in this transaction.
    m_connection.transaction([&] { added = append(entry, condition); });
    return added;
}

// The log's logic, on plain SQL: the record is read and moved inside the
// transaction that writes the entry, so that entries take their places in the
// order their transactions commit. Rows are written in the order of their
// places: held ones first.
std::optional<JournalEntry> JournalStore::append(JournalEntry entry, const Condition& condition)
{
    // Held entries hold smaller places, so writing them first keeps rows in place order.
    writeHeldEntries();
    LogState log;
    entry = placeOnLog(entry, log);
    const QVariantList row = rowOf(entry, !entry.request.isNull());
    auto q = m_connection.run(insertOne(columnsOf(!entry.request.isNull()), row.size(), condition.sql),
                              row + condition.values);
    if (q.next())
        entry.id = q.value(0).toLongLong();
    else if (!condition.sql.isEmpty())
        return std::nullopt; // not written: the log stays as it was
    moveLog(entry, log);
    return entry;
}

// The entry's place, leaf hash and the subtrees it completes, on the log as
// the transaction holds it; `log` becomes the log with the entry.
JournalEntry JournalStore::placeOnLog(JournalEntry entry, LogState& log)
{
    // Within a transaction, lockLog returns the state already moved by earlier appends.
    log = lockLog();
    // For example, at size 5 the entry takes place 6. appendLeaf is called with the old size 5,
    // and only then does the size become 6.
    entry.seq = log.size + 1;
    entry.leafHash = JournalLeaf::hash(entry);
    entry.nodes = tlog::joinHashes(tlog::appendLeaf(log.frontier, log.size, entry.leafHash));
    log.size = entry.seq;
    return entry;
}

// The record's row is written once per transaction, at its commit.
void JournalStore::moveLog(const JournalEntry& entry, const LogState& log)
{
    // The next lockLog in the same transaction continues from this state instead of rereading the
    // record.
    m_log.log = log;
    m_log.moved = true;
    m_appended.append(entry);
}

// The journal row's values, in the order of columnsOf().
QVariantList JournalStore::rowOf(const JournalEntry& entry, bool withRequest)
{
    QVariantList row{stored::fromTime(entry.at), entry.reason, entry.message, entry.mailbox, entry.peer};
    if (logIsOn)
        row << entry.seq << entry.detail << entry.leafHash << entry.nodes;
    else
        row << entry.detail;
    if (withRequest)
        row << entry.request; // NULL for none
    return row;
}

// The record's row is locked until the transaction ends where the engine
// locks rows (PostgreSQL), so that several servers append to one log in
// turn; SQLite's write transaction holds the whole database already.
LogState JournalStore::lockLog()
{
    // Outside a transaction, every call reads the record and nothing is cached.
    if (m_connection.inTransaction() && m_log.log)
        return *m_log.log;
    auto q = m_connection.run(QStringLiteral("SELECT size, frontier FROM journal_log WHERE id = 1") +
                              m_connection.dialect().forUpdate());
    if (!q.next())
        throw missingRecord();
    const LogState log{q.value(0).toLongLong(), frontierOf(q.value(1).toByteArray())};
    // The first read in a transaction records the starting log and clears what an earlier
    // transaction appended.
    if (m_connection.inTransaction()) {
        m_log = {log, false, 0};
        m_before = log;
        m_appended.clear();
    }
    return log;
}

void JournalStore::lockLogFirst()
{
    // forUpdate() is empty where the engine does not lock rows, and then nothing is read early.
    if (logIsOn && !m_connection.dialect().forUpdate().isEmpty())
        lockLog();
}

void JournalStore::storeLog()
{
    // `moved` is cleared after the write, so a second call in the same transaction writes nothing.
    if (!m_log.moved)
        return;
    m_connection.run(QStringLiteral("UPDATE journal_log SET size = ?, frontier = ? WHERE id = 1"),
                     {m_log.log->size, tlog::joinHashes(m_log.log->frontier)});
    m_log.moved = false;
}

std::optional<LogState> JournalStore::logFoundByTransaction() const
{
    // m_before is valid only once this transaction has read the record, which m_log.log shows.
    return m_connection.inTransaction() && m_log.log ? std::optional<LogState>(m_before) : std::nullopt;
}

std::optional<Appended> JournalStore::takeAppended()
{
    std::optional<Appended> taken;
    // The swap leaves m_committed empty, so a second call returns nothing until another commit
    // appends.
    taken.swap(m_committed);
    return taken;
}

QByteArray JournalStore::recordKey(const QByteArray& publicKey)
{
    // Conditional, so that of two processes starting together only one
    // records its key; the other reads it back.
    m_connection.run(
        QStringLiteral("UPDATE journal_log SET public_key = ? WHERE id = 1 AND public_key IS NULL"),
        {publicKey});
    auto q = m_connection.run(QStringLiteral("SELECT public_key FROM journal_log WHERE id = 1"));
    if (!q.next())
        throw missingRecord();
    return q.value(0).toByteArray();
}

// Entries stored before the chain existed are chained in their stored order,
// a slice at a time; the chain's record keeps how far that went and when.
void JournalStore::chainStoredEntries()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    m_connection.run(
        QStringLiteral("INSERT INTO journal_chain (id, seq, hash, migrated_through, migrated_at) "
                       "VALUES (1, 0, ?, 0, ?)"),
        {JournalChain::startHash(), now});
    // The chain starts at place 0 with the start hash; each entry takes place head.seq + 1 and
    // links to the previous hash.
    ChainHead head{0, JournalChain::startHash()};
    qint64 lastId = -1;
    for (;;) {
        QList<JournalEntry> slice;
        {
            auto q =
                m_connection.run(QStringLiteral("SELECT id, at, motivo, mensaje, mailbox, peer FROM journal "
                                                "WHERE id > ? ORDER BY id LIMIT 10000"),
                                 {lastId});
            while (q.next()) {
                JournalEntry entry;
                entry.id = q.value(0).toLongLong();
                entry.at = stored::toTime(q.value(1).toLongLong());
                entry.reason = q.value(2).toLongLong();
                entry.message = q.value(3).toLongLong();
                entry.mailbox = q.value(4).toString();
                entry.peer = q.value(5).toString();
                slice.append(entry);
            }
        }
        // This loop ends on an empty page, unlike buildLog's, which ends on a short one.
        if (slice.isEmpty())
            break;
        for (JournalEntry& entry : slice) {
            entry.seq = head.seq + 1;
            entry.previousHash = head.hash;
            entry.hash = JournalChain::hashOf(entry);
            m_connection.run(
                QStringLiteral("UPDATE journal SET seq = ?, previous_hash = ?, hash = ? WHERE id = ?"),
                {entry.seq, entry.previousHash, entry.hash, entry.id});
            head = {entry.seq, entry.hash};
            lastId = entry.id;
        }
    }
    // migrated_through is the last place chained, so 0 when the journal was empty.
    m_connection.run(
        QStringLiteral("UPDATE journal_chain SET seq = ?, hash = ?, migrated_through = ? WHERE id = 1"),
        {head.seq, head.hash, head.seq});
}

// The entries stored before the log take their leaves in the order of their
// places, a slice at a time; then each message published before the log
// gets its publication entry.
void JournalStore::buildLog(const std::function<QByteArray(qint64, qint64)>& documentSha256)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    ChainHead chain;
    QByteArray publicKey;
    {
        auto q =
            m_connection.run(QStringLiteral("SELECT seq, hash, public_key FROM journal_chain WHERE id = 1"));
        // Without a chain row, the chain head stays at its defaults and the public key stays
        // empty, so a NULL key is stored.
        if (q.next()) {
            chain = {q.value(0).toLongLong(), q.value(1).toByteArray()};
            publicKey = q.value(2).toByteArray();
        }
    }
    m_connection.run(
        QStringLiteral("INSERT INTO journal_log (id, size, frontier, public_key, chained_through, "
                       "built_at) VALUES (1, 0, ?, ?, ?, ?)"),
        {QByteArray(""), publicKey.isEmpty() ? QVariant(QMetaType(QMetaType::QByteArray)) : publicKey,
         chain.seq, now});
    LogState log;
    for (;;) {
        QList<JournalEntry> slice;
        {
            auto q = m_connection.run(QString::fromLatin1(journalColumns) +
                                          QStringLiteral("WHERE seq > ? ORDER BY seq LIMIT ") +
                                          QString::number(LogPage),
                                      {log.size});
            while (q.next())
                slice.append(journalEntry(q));
        }
        for (JournalEntry& entry : slice) {
            // Places must run from 1 with no gap. For example, at size 7, an entry with seq 9
            // throws, naming entry 8.
            if (entry.seq != log.size + 1)
                throw remote::Error(
                    QStringLiteral("The journal lacks entry %1: it cannot be brought into the "
                                   "log (check it with an older tamarel-server's "
                                   "'journal --verify')")
                        .arg(log.size + 1));
            entry.leafHash = JournalLeaf::hash(entry);
            // This is the same step as placeOnLog, applied to rows that already exist: the old
            // size feeds appendLeaf, then the size moves.
            entry.nodes = tlog::joinHashes(tlog::appendLeaf(log.frontier, log.size, entry.leafHash));
            log.size = entry.seq;
            m_connection.run(QStringLiteral("UPDATE journal SET leaf_hash = ?, nodes = ? WHERE id = ?"),
                             {entry.leafHash, entry.nodes, entry.id});
        }
        // A page shorter than LogPage is the last, so an exact multiple costs one extra empty
        // read.
        if (slice.size() < LogPage)
            break;
    }
    // The record is written once, after every existing entry has its leaf, before the publication
    // entries are appended on top of it.
    m_connection.run(QStringLiteral("UPDATE journal_log SET size = ?, frontier = ? WHERE id = 1"),
                     {log.size, tlog::joinHashes(log.frontier)});
    appendPublishedBefore(documentSha256, now);
}

void JournalStore::appendPublishedBefore(const std::function<QByteArray(qint64, qint64)>& documentSha256,
                                         qint64 now)
{
    qint64 lastNumber = 0;
    for (;;) {
        QList<QPair<JournalEntry, Publication>> slice;
        QList<QPair<qint64, qint64>> documents; // id and size, where no hash was recorded
        {
            auto q = m_connection.run(
                QStringLiteral(
                    "SELECT m.cod_mensaje, m.mailbox, m.subject, m.generated, m.tipo_doc, m.documento, "
                    "f.id, f.size, f.sha256, b.owner, b.community, c.name FROM messages m "
                    "JOIN mailboxes b ON b.code = m.mailbox JOIN communities c ON c.number = b.community "
                    "LEFT JOIN document_files f ON f.id = m.document "
                    "WHERE m.cod_mensaje > ? ORDER BY m.cod_mensaje LIMIT 1000"),
                {lastNumber});
            while (q.next()) {
                JournalEntry e;
                e.at = stored::toTime(now);
                e.reason = JournalReason::Published;
                e.message = q.value(0).toLongLong();
                e.mailbox = q.value(1).toString();
                e.peer = stored::notNull(QString());
                Publication p{
                    q.value(2).toString(),    q.value(4).toString(),
                    q.value(3).toLongLong(),  q.value(6).isNull() ? QString() : q.value(5).toString(),
                    q.value(8).toByteArray(), q.value(9).toString(),
                    q.value(10).toInt(),      q.value(11).toString()};
                // The document id is 0 when the message has no document_files row, so no hash is
                // asked for it.
                documents.append(
                    {q.value(6).isNull() ? 0 : q.value(6).toLongLong(), q.value(7).toLongLong()});
                slice.append({e, p});
            }
        }
        for (qsizetype i = 0; i < slice.size(); ++i) {
            auto& [entry, publication] = slice[i];
            // The callback supplies the hash only where a document exists and the recorded hash is
            // not exactly JournalChain::HashSize bytes long.
            if (documents[i].first > 0 && publication.documentSha256.size() != JournalChain::HashSize)
                publication.documentSha256 = documentSha256(documents[i].first, documents[i].second);
            entry.detail = publication.toDetail();
            // With an empty condition, append always writes, taking the next place after the
            // record stored above.
            append(entry, {});
            // Paging continues past the last message number seen, 1000 messages at a time.
            lastNumber = entry.message;
        }
        if (slice.size() < 1000)
            break;
    }
}

JournalState JournalStore::journalState()
{
    // A record moved in the open transaction is written first, so the read below sees it.
    storeLog();
    JournalState state;
    {
        auto q = m_connection.run(QStringLiteral(
            "SELECT size, frontier, public_key, chained_through, built_at FROM journal_log WHERE id = 1"));
        if (!q.next())
            throw missingRecord();
        state.log = {q.value(0).toLongLong(), frontierOf(q.value(1).toByteArray())};
        state.publicKey = q.value(2).toByteArray();
        state.chainedThrough = q.value(3).toLongLong();
        state.logBuiltAt = stored::toTime(q.value(4).toLongLong());
    }
    auto q = m_connection.run(
        QStringLiteral("SELECT seq, hash, migrated_through, migrated_at FROM journal_chain WHERE id = 1"));
    // The chain row may be absent; the chain fields then keep their defaults.
    if (q.next()) {
        state.chainHead = {q.value(0).toLongLong(), q.value(1).toByteArray()};
        state.migratedThrough = q.value(2).toLongLong();
        state.migratedAt = stored::toTime(q.value(3).toLongLong());
    }
    return state;
}

} // namespace msgserver
