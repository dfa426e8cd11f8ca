/*
 * Turns the ranges a tlog proof needs into hashes. resolve asks a Subtrees source for all complete
 * ranges in one call and fills each incomplete range from the frontier of the tree's head.
 * inclusion and consistency use subtrees stored in the database, while appendedInclusions uses
 * hashes the writer already holds for a fresh append. divergence combines the stored frontier with
 * a consistency proof to say whether, and where, the database's log departs from a log signed
 * earlier.
 */
#include "messageserver/proof/LogProofs.h"

#include "messageserver/storage/Database.h"
#include "wire/Error.h"

namespace msgserver::LogProofs {

namespace tlog = remote::tlog;

QList<QByteArray> resolve(const QList<tlog::Range>& ranges, const LogState& tree, const Subtrees& subtrees)
{
    // Only complete ranges are requested, in their order, so stored[k] answers the k-th complete
    // range and `next` walks through them in step in the second loop.
    QList<tlog::Range> complete;
    for (const tlog::Range& r : ranges) {
        if (r.complete())
            complete.append(r);
    }
    const QList<QByteArray> stored = subtrees(complete);
    QList<QByteArray> hashes;
    qsizetype next = 0;
    for (const tlog::Range& r : ranges) {
        if (r.complete()) {
            // value() yields an empty array if the source returned fewer hashes than requested,
            // instead of reading past the end.
            hashes.append(stored.value(next++));
            continue;
        }
        // An incomplete range is filled only when it ends at the tree's size, from the frontier;
        // one ending elsewhere, or one for which suffixHash returns nothing, becomes a storage
        // error naming 1-based entries.
        const QByteArray suffix =
            r.end == tree.size ? tlog::suffixHash(tree.frontier, tree.size, r.begin) : QByteArray();
        if (suffix.isEmpty())
            throw remote::Error(
                QStringLiteral("Storage error: the log's frontier does not cover entries %1 to %2")
                    .arg(r.begin + 1)
                    .arg(r.end));
        hashes.append(suffix);
    }
    return hashes;
}

Subtrees storedSubtrees(Database& db)
{
    return [&db](const QList<tlog::Range>& ranges) {
        return db.subtreeHashes(ranges);
    };
}

QList<QByteArray> inclusion(Database& db, qint64 seq, const LogState& tree)
{
    // seq counts entries from 1 while tlog counts leaves from 0, so entry 1 is leaf 0.
    return resolve(tlog::inclusionRanges(seq - 1, tree.size), tree, storedSubtrees(db));
}

QList<QByteArray> consistency(Database& db, qint64 oldSize, const LogState& tree)
{
    return resolve(tlog::consistencyRanges(oldSize, tree.size), tree, storedSubtrees(db));
}

// A complete subtree that ends within the appended entries is in the row of
// its last leaf, which the writer holds; one that ends before them is one of
// the frontier subtrees of the log as the transaction found it (a left
// sibling on the path of a later leaf always is).
QList<QList<QByteArray>> appendedInclusions(const Appended& a)
{
    const QList<tlog::Range> before = tlog::frontierRanges(a.before.size);
    const Subtrees held = [&](const QList<tlog::Range>& ranges) {
        QList<QByteArray> hashes;
        for (const tlog::Range& r : ranges) {
            // A range ending past the old size ends on an appended entry: with before.size 10, a
            // range ending at 12 reads entries.at(1), the second entry appended.
            if (r.end > a.before.size) {
                const JournalEntry& last = a.entries.at(r.end - a.before.size - 1);
                const int level = r.level();
                // Level 0 is the leaf hash itself; a range of level k ≥ 1 is the (k−1)-th HashSize
                // slice of its last leaf's nodes, so nodes holds levels 1 and up in order.
                hashes.append(level == 0 ? last.leafHash
                                         : last.nodes.mid((level - 1) * tlog::HashSize, tlog::HashSize));
                continue;
            }
            // A range ending at or before the old size is answered only if it equals one of the
            // old frontier ranges; anything else would need the database.
            const qsizetype at = before.indexOf(r);
            if (at < 0)
                throw remote::Error(
                    QStringLiteral("A proof needs entries %1 to %2 that the writer does not hold")
                        .arg(r.begin + 1)
                        .arg(r.end));
            hashes.append(a.before.frontier.at(at));
        }
        return hashes;
    };
    QList<QList<QByteArray>> proofs;
    for (const JournalEntry& e : a.entries)
        proofs.append(resolve(tlog::inclusionRanges(e.seq - 1, a.after.size), a.after, held));
    return proofs;
}

QList<QByteArray> storedFrontier(Database& db, qint64 size)
{
    return db.subtreeHashes(tlog::frontierRanges(size));
}

std::optional<QString> divergence(Database& db, const LogState& now, const LogState& earlier)
{
    // Equal states need no database read.
    if (now == earlier)
        return std::nullopt;
    if (now.size < earlier.size)
        return QStringLiteral("the journal has %1 entries, fewer than the %2 of the head signed before: "
                              "entries %3 to %2 are missing")
            .arg(now.size)
            .arg(earlier.size)
            .arg(now.size + 1);
    const QList<tlog::Range> ranges = tlog::frontierRanges(earlier.size);
    QList<QByteArray> stored;
    // A remote::Error from reading or proving becomes the returned description rather than
    // propagating.
    try {
        stored = storedFrontier(db, earlier.size);
        const QList<QByteArray> proof = consistency(db, earlier.size, now);
        // Both must hold: the database's subtrees for the old size reproduce the earlier frontier,
        // and a consistency proof built from the database links the earlier root to the current
        // one.
        if (stored == earlier.frontier &&
            tlog::verifyConsistency(earlier.size, now.size, earlier.root(), now.root(), proof))
            return std::nullopt;
    } catch (const remote::Error& e) {
        return e.message();
    }
    // The first frontier range whose stored hash differs (or is absent, via value()) names the
    // entries; if all match, the fault lies in what follows the old size.
    for (qsizetype i = 0; i < ranges.size(); ++i) {
        if (stored.value(i) != earlier.frontier.value(i))
            return QStringLiteral("entries %1 to %2 differ from those of the head signed before")
                .arg(ranges[i].begin + 1)
                .arg(ranges[i].end);
    }
    return QStringLiteral("the log's record after entry %1 does not extend the head signed before")
        .arg(earlier.size);
}

} // namespace msgserver::LogProofs
