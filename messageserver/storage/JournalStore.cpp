#include "messageserver/storage/JournalStore.h"

#include "messageserver/storage/StoredValues.h"
#include "remote/Error.h"

#include <atomic>

namespace msgserver {

namespace {

std::atomic<bool> chainOn{true};

// The rows of the journal as JournalEntry reads them.
const char* const journalColumns = "SELECT id, at, motivo, mensaje, mailbox, peer, seq, previous_hash, hash "
                                   "FROM journal ";

// Entries read per statement where the chain is walked: a page of them is
// held at once, and no statement stays open while the caller looks at them.
constexpr int ChainPage = 10000;

template <typename Row> JournalEntry journalEntry(const Row& q)
{
    return JournalEntry{q.value(0).toLongLong(), stored::toTime(q.value(1).toLongLong()),
                        q.value(2).toLongLong(), q.value(3).toLongLong(),
                        q.value(4).toString(),   q.value(5).toString(),
                        q.value(6).toLongLong(), q.value(7).toByteArray(),
                        q.value(8).toByteArray()};
}

} // namespace

JournalStore::JournalStore(StorageConnection& connection) : m_connection(connection)
{
    m_connection.keep(this);
}

JournalStore::~JournalStore()
{
    m_connection.release(this);
}

void JournalStore::beforeCommit()
{
    storeChainHead();
}

// The chain's logic, on plain SQL: the head is read and moved inside the
// transaction that writes the entry, so that entries are chained in the order
// their transactions commit.
JournalEntry JournalStore::addJournalEntry(int reason, int message, const QString& mailbox,
                                           const QString& peer)
{
    JournalEntry entry;
    entry.at = stored::toTime(QDateTime::currentMSecsSinceEpoch());
    entry.reason = reason;
    entry.message = message;
    entry.mailbox = mailbox;
    entry.peer = stored::notNull(peer);
    if (!chainOn) {
        m_connection.run(
            QStringLiteral("INSERT INTO journal (at, motivo, mensaje, mailbox, peer) VALUES (?, ?, ?, ?, ?)"),
            {stored::fromTime(entry.at), reason, message, mailbox, entry.peer});
        return entry;
    }
    m_connection.transaction([&] {
        const ChainHead head = lockChainHead();
        entry.seq = head.seq + 1;
        entry.previousHash = head.hash;
        entry.hash = JournalChain::hashOf(entry);
        // The head's row is written once per transaction, at its commit.
        m_chain = {ChainHead{entry.seq, entry.hash}, true};
        auto q = m_connection.run(
            QStringLiteral("INSERT INTO journal (at, motivo, mensaje, mailbox, peer, seq, "
                           "previous_hash, hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING id"),
            {stored::fromTime(entry.at), reason, message, mailbox, entry.peer, entry.seq, entry.previousHash,
             entry.hash});
        if (q.next())
            entry.id = q.value(0).toLongLong();
    });
    return entry;
}

void JournalStore::setChainForBenchmark(bool chained)
{
    chainOn = chained;
}

// The head's row is locked until the transaction ends where the engine
// locks rows (PostgreSQL), so that several servers append to one chain in
// turn; SQLite's write transaction holds the whole database already.
ChainHead JournalStore::lockChainHead()
{
    if (m_connection.inTransaction() && m_chain.head)
        return *m_chain.head;
    auto q = m_connection.run(QStringLiteral("SELECT seq, hash FROM journal_chain WHERE id = 1") +
                              m_connection.dialect().forUpdate());
    if (!q.next())
        throw remote::Error(QStringLiteral("Storage error: the journal chain's record is missing"));
    const ChainHead head{q.value(0).toLongLong(), q.value(1).toByteArray()};
    if (m_connection.inTransaction())
        m_chain = {head, false};
    return head;
}

void JournalStore::lockChainHeadFirst()
{
    if (chainOn && !m_connection.dialect().forUpdate().isEmpty())
        lockChainHead();
}

void JournalStore::storeChainHead()
{
    if (!m_chain.moved)
        return;
    m_connection.run(QStringLiteral("UPDATE journal_chain SET seq = ?, hash = ? WHERE id = 1"),
                     {m_chain.head->seq, m_chain.head->hash});
    m_chain.moved = false;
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
    ChainHead head{0, JournalChain::startHash()};
    qint64 lastId = -1;
    for (;;) {
        QList<JournalEntry> slice;
        {
            auto q = m_connection.run(QString::fromLatin1(journalColumns) +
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
    m_connection.run(
        QStringLiteral("UPDATE journal_chain SET seq = ?, hash = ?, migrated_through = ? WHERE id = 1"),
        {head.seq, head.hash, head.seq});
}

QList<JournalEntry> JournalStore::journal(const JournalFilter& filter, const QDateTime& from,
                                          const QDateTime& until)
{
    QString sql = QString::fromLatin1(journalColumns) + QStringLiteral("WHERE 1 = 1");
    QVariantList values;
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
    if (from.isValid()) {
        sql += QStringLiteral(" AND at >= ?");
        values << stored::fromTime(from);
    }
    if (until.isValid()) {
        sql += QStringLiteral(" AND at < ?");
        values << stored::fromTime(until);
    }
    auto q = m_connection.run(sql + QStringLiteral(" ORDER BY id"), values);
    QList<JournalEntry> entries;
    while (q.next()) {
        entries.append(journalEntry(q));
    }
    return entries;
}

ChainState JournalStore::chainState()
{
    storeChainHead();
    auto q = m_connection.run(QStringLiteral(
        "SELECT seq, hash, migrated_through, migrated_at, public_key FROM journal_chain WHERE id = 1"));
    if (!q.next())
        throw remote::Error(QStringLiteral("Storage error: the journal chain's record is missing"));
    return ChainState{{q.value(0).toLongLong(), q.value(1).toByteArray()},
                      q.value(2).toLongLong(),
                      stored::toTime(q.value(3).toLongLong()),
                      q.value(4).toByteArray()};
}

void JournalStore::setChainKey(const QByteArray& publicKey)
{
    m_connection.run(QStringLiteral("UPDATE journal_chain SET public_key = ? WHERE id = 1"), {publicKey});
}

void JournalStore::addCheckpoint(const Checkpoint& c)
{
    m_connection.run(
        QStringLiteral("INSERT INTO journal_checkpoints (seq, hash, at, signature) VALUES (?, ?, ?, ?)"),
        {c.seq, c.hash, c.atMs, c.signature});
}

QList<Checkpoint> JournalStore::selectCheckpoints(const QString& rest, const QVariantList& values)
{
    auto q = m_connection.run(
        QStringLiteral("SELECT seq, hash, at, signature FROM journal_checkpoints ") + rest, values);
    QList<Checkpoint> found;
    while (q.next()) {
        found.append({q.value(0).toLongLong(), q.value(1).toByteArray(), q.value(2).toLongLong(),
                      q.value(3).toByteArray()});
    }
    return found;
}

std::optional<Checkpoint> JournalStore::lastCheckpoint()
{
    const QList<Checkpoint> found = selectCheckpoints(QStringLiteral("ORDER BY seq DESC LIMIT 1"));
    return found.isEmpty() ? std::nullopt : std::optional<Checkpoint>(found.first());
}

std::optional<Checkpoint> JournalStore::checkpointCovering(qint64 seq)
{
    const QList<Checkpoint> found =
        selectCheckpoints(QStringLiteral("WHERE seq >= ? ORDER BY seq LIMIT 1"), {seq});
    return found.isEmpty() ? std::nullopt : std::optional<Checkpoint>(found.first());
}

QList<Checkpoint> JournalStore::checkpoints()
{
    return selectCheckpoints(QStringLiteral("ORDER BY seq"));
}

// Verification walks every entry, a million and more: a page at a time, in
// the order of their places.
void JournalStore::walkChain(qint64 fromSeq, const std::function<bool(const JournalEntry&)>& visit)
{
    qint64 next = fromSeq;
    for (;;) {
        QList<JournalEntry> page;
        page.reserve(ChainPage);
        {
            auto q = m_connection.run(QString::fromLatin1(journalColumns) +
                                          QStringLiteral("WHERE seq >= ? ORDER BY seq LIMIT ") +
                                          QString::number(ChainPage),
                                      {next});
            while (q.next())
                page.append(journalEntry(q));
        }
        for (const JournalEntry& entry : page) {
            if (!visit(entry))
                return;
        }
        if (page.size() < ChainPage)
            return;
        next = page.last().seq + 1;
    }
}

std::optional<qint64> JournalStore::seqOfHash(const QByteArray& hash)
{
    auto q = m_connection.run(
        QStringLiteral("SELECT seq FROM journal WHERE hash = ? AND seq IS NOT NULL LIMIT 1"), {hash});
    return q.next() ? std::optional<qint64>(q.value(0).toLongLong()) : std::nullopt;
}

std::optional<JournalEntry> JournalStore::chainedEntry(qint64 seq)
{
    std::optional<JournalEntry> found;
    walkChain(seq, [&](const JournalEntry& entry) {
        if (entry.seq == seq)
            found = entry;
        return false;
    });
    return found;
}

std::optional<qint64> JournalStore::placeAfterRow(qint64 id)
{
    auto q = m_connection.run(QStringLiteral("SELECT MIN(seq) FROM journal WHERE id > ? AND seq IS NOT NULL"),
                              {id});
    return q.next() && !q.value(0).isNull() ? std::optional<qint64>(q.value(0).toLongLong()) : std::nullopt;
}

std::optional<Checkpoint> JournalStore::lastCheckpointBefore(qint64 seq)
{
    const QList<Checkpoint> found =
        selectCheckpoints(QStringLiteral("WHERE seq < ? ORDER BY seq DESC LIMIT 1"), {seq});
    return found.isEmpty() ? std::nullopt : std::optional<Checkpoint>(found.first());
}

std::optional<JournalEntry> JournalStore::unchainedEntry()
{
    auto q = m_connection.run(
        QString::fromLatin1(journalColumns) +
        QStringLiteral("WHERE seq IS NULL OR hash IS NULL OR previous_hash IS NULL ORDER BY id LIMIT 1"));
    if (!q.next())
        return std::nullopt;
    return journalEntry(q);
}

} // namespace msgserver
