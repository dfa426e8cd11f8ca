/*
 * Reads the access journal and the Merkle log's stored signed heads back from storage through the
 * shared StorageConnection, and writes new heads. Entries use JournalRows' column list and row
 * decoder. They can be filtered by mailbox, message, reason and time, walked page by page in seq
 * order, or looked up by place, leaf hash or row id. Each head row stores the signed tree head
 * together with its frontier hashes joined into one value. subtreeHashes serves proof building by
 * reading each complete subtree's hash from the row of its last leaf.
 */
#include "messageserver/storage/JournalHistory.h"

#include "messageserver/storage/JournalRows.h"
#include "messageserver/storage/StorageConnection.h"
#include "messageserver/storage/StoredValues.h"
#include "wire/Error.h"

#include <QHash>
#include <QPair>

namespace msgserver {

namespace tlog = remote::tlog;
using namespace JournalRows;

JournalHistory::JournalHistory(StorageConnection& connection) : m_connection(connection) {}

QList<JournalEntry> JournalHistory::journal(const JournalFilter& filter, const QDateTime& from,
                                            const QDateTime& until)
{
    // "1 = 1" lets each filter that is present add " AND …" without tracking which clause comes
    // first. The values are appended in the same order as their marks.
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
    // The lower bound is inclusive and the upper one exclusive; an invalid time means no bound.
    if (from.isValid()) {
        sql += QStringLiteral(" AND at >= ?");
        values << stored::fromTime(from);
    }
    if (until.isValid()) {
        sql += QStringLiteral(" AND at < ?");
        values << stored::fromTime(until);
    }
    // Ordered by row id, with no seq condition, so entries that have no place yet are returned as
    // well.
    auto q = m_connection.run(sql + QStringLiteral(" ORDER BY id"), values);
    QList<JournalEntry> entries;
    while (q.next())
        entries.append(journalEntry(q));
    return entries;
}

void JournalHistory::addHead(const StoredHead& h)
{
    // The frontier's hashes are joined into one column, and frontierOf splits them again on
    // reading.
    m_connection.run(
        QStringLiteral(
            "INSERT INTO journal_heads (size, at, root, signature, frontier) VALUES (?, ?, ?, ?, ?)"),
        {h.head.size, h.head.timeMs, h.head.root, h.head.signature, tlog::joinHashes(h.frontier)});
}

QList<StoredHead> JournalHistory::selectHeads(const QString& rest, const QVariantList& values)
{
    auto q = m_connection.run(
        QStringLiteral("SELECT size, at, root, signature, frontier FROM journal_heads ") + rest, values);
    QList<StoredHead> found;
    while (q.next()) {
        found.append({{q.value(0).toLongLong(), q.value(1).toLongLong(), q.value(2).toByteArray(),
                       q.value(3).toByteArray()},
                      frontierOf(q.value(4).toByteArray())});
    }
    return found;
}

std::optional<StoredHead> JournalHistory::lastHead()
{
    // The head with the largest size is the newest.
    const QList<StoredHead> found = selectHeads(QStringLiteral("ORDER BY size DESC LIMIT 1"));
    return found.isEmpty() ? std::nullopt : std::optional<StoredHead>(found.first());
}

std::optional<StoredHead> JournalHistory::headCovering(qint64 seq)
{
    // This is the smallest head whose size is at least seq, which is the first head that contains
    // that place. With heads of sizes 10 and 20, seq 11 gets the head of size 20.
    const QList<StoredHead> found =
        selectHeads(QStringLiteral("WHERE size >= ? ORDER BY size LIMIT 1"), {seq});
    return found.isEmpty() ? std::nullopt : std::optional<StoredHead>(found.first());
}

std::optional<StoredHead> JournalHistory::headOfSize(qint64 size)
{
    const QList<StoredHead> found = selectHeads(QStringLiteral("WHERE size = ?"), {size});
    return found.isEmpty() ? std::nullopt : std::optional<StoredHead>(found.first());
}

// The limit is written into the SQL as a number; the result runs upward in size from fromSize.
QList<StoredHead> JournalHistory::heads(qint64 fromSize, int limit)
{
    return selectHeads(QStringLiteral("WHERE size >= ? ORDER BY size LIMIT ") + QString::number(limit),
                       {fromSize});
}

// A complete subtree's hash is in the row of its last leaf: the leaf hash
// for a leaf, else among the nodes that row completed. All rows in one read.
QList<QByteArray> JournalHistory::subtreeHashes(const QList<tlog::Range>& ranges)
{
    if (ranges.isEmpty())
        return {};
    QString marks;
    QVariantList places;
    // An incomplete range has no single stored hash, so it is refused before any read.
    for (const tlog::Range& r : ranges) {
        if (!r.complete())
            throw remote::Error(QStringLiteral("Storage error: leaves %1 to %2 are no subtree of the log")
                                    .arg(r.begin)
                                    .arg(r.end));
        marks += marks.isEmpty() ? QStringLiteral("?") : QStringLiteral(", ?");
        places << r.end;
    }
    // Keyed by seq, so ranges that end at the same place share one row.
    QHash<qint64, QPair<QByteArray, QByteArray>> rows; // place -> leaf hash, nodes
    {
        // The statement is prepared once for each count of places.
        auto q = m_connection.run(
            QStringLiteral("SELECT seq, leaf_hash, nodes FROM journal WHERE seq IN (%1)").arg(marks), places);
        while (q.next())
            rows.insert(q.value(0).toLongLong(), {q.value(1).toByteArray(), q.value(2).toByteArray()});
    }
    QList<QByteArray> hashes;
    for (const tlog::Range& r : ranges) {
        const auto row = rows.constFind(r.end);
        const int level = r.level();
        QByteArray hash;
        // Level 0 is the leaf hash. A higher level L takes the 32 bytes at (L - 1) × 32 in nodes,
        // so level 2 takes bytes 32 to 63.
        if (row != rows.cend())
            hash = level == 0 ? row->first : row->second.mid((level - 1) * tlog::HashSize, tlog::HashSize);
        // A missing row, or nodes too short for the level, leaves the hash short, and the call
        // then throws instead of returning a partial proof.
        if (hash.size() != tlog::HashSize)
            throw remote::Error(
                QStringLiteral("The journal lacks the hash of entries %1 to %2: check it with "
                               "'journal --verify'")
                    .arg(r.begin + 1)
                    .arg(r.end));
        hashes.append(hash);
    }
    return hashes;
}

// Verification walks every entry, a million and more: a page at a time, in
// the order of their places.
void JournalHistory::walkLog(qint64 fromSeq, const std::function<bool(const JournalEntry&)>& visit)
{
    qint64 next = fromSeq;
    for (;;) {
        QList<JournalEntry> page;
        page.reserve(LogPage);
        {
            // Each page starts from the last seq seen plus one, not from an offset, so the read
            // cost does not grow with depth. Rows with no seq never match.
            auto q = m_connection.run(QString::fromLatin1(journalColumns) +
                                          QStringLiteral("WHERE seq >= ? ORDER BY seq LIMIT ") +
                                          QString::number(LogPage),
                                      {next});
            while (q.next())
                page.append(journalEntry(q));
        }
        for (const JournalEntry& entry : page) {
            if (!visit(entry))
                return;
        }
        // A short page means the end was reached; a full last page costs one extra empty read.
        if (page.size() < LogPage)
            return;
        next = page.last().seq + 1;
    }
}

std::optional<JournalEntry> JournalHistory::entryAt(qint64 seq)
{
    auto q = m_connection.run(QString::fromLatin1(journalColumns) + QStringLiteral("WHERE seq = ?"), {seq});
    return q.next() ? std::optional<JournalEntry>(journalEntry(q)) : std::nullopt;
}

std::optional<qint64> JournalHistory::seqOfLeaf(const QByteArray& leafHash)
{
    // Only rows that already have a place count; if several rows share the hash, LIMIT 1 returns
    // one of them.
    auto q = m_connection.run(
        QStringLiteral("SELECT seq FROM journal WHERE leaf_hash = ? AND seq IS NOT NULL LIMIT 1"),
        {leafHash});
    return q.next() ? std::optional<qint64>(q.value(0).toLongLong()) : std::nullopt;
}

std::optional<qint64> JournalHistory::placeAfterRow(qint64 id)
{
    // MIN over no rows still gives one row, holding NULL, which the null check turns into nothing.
    auto q = m_connection.run(QStringLiteral("SELECT MIN(seq) FROM journal WHERE id > ? AND seq IS NOT NULL"),
                              {id});
    return q.next() && !q.value(0).isNull() ? std::optional<qint64>(q.value(0).toLongLong()) : std::nullopt;
}

std::optional<JournalEntry> JournalHistory::unplacedEntry()
{
    // The oldest row that still lacks its place or its leaf hash.
    auto q = m_connection.run(QString::fromLatin1(journalColumns) +
                              QStringLiteral("WHERE seq IS NULL OR leaf_hash IS NULL ORDER BY id LIMIT 1"));
    if (!q.next())
        return std::nullopt;
    return journalEntry(q);
}

QList<Checkpoint> JournalHistory::checkpoints()
{
    // Returned in seq order, with their time in milliseconds.
    auto q = m_connection.run(
        QStringLiteral("SELECT seq, hash, at, signature FROM journal_checkpoints ORDER BY seq"));
    QList<Checkpoint> found;
    while (q.next()) {
        found.append({q.value(0).toLongLong(), q.value(1).toByteArray(), q.value(2).toLongLong(),
                      q.value(3).toByteArray()});
    }
    return found;
}

} // namespace msgserver
