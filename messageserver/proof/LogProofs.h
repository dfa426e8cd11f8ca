#pragma once

#include "messageserver/storage/JournalStore.h"
#include "wire/TransparencyLog.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

namespace msgserver {

class Database;

// The proofs of the journal's log (wire/TransparencyLog.h) as the server
// makes them: each hash of a proof is one complete subtree's, stored in the
// row of its last leaf, or the hash of the leaves from one of the tree's
// frontier subtrees to its end, taken from the frontier kept with the tree's
// head. A proof for a tree of n leaves reads at most log2(n) rows, in one
// statement.
namespace LogProofs {

using Subtrees = std::function<QList<QByteArray>(const QList<remote::tlog::Range>&)>;

// The hashes of the ranges of a proof for the tree of `size` leaves whose
// frontier is given; `subtrees` gives those of complete subtrees.
QList<QByteArray> resolve(const QList<remote::tlog::Range>& ranges, const LogState& tree,
                          const Subtrees& subtrees);
Subtrees storedSubtrees(Database& db);

QList<QByteArray> inclusion(Database& db, qint64 seq, const LogState& tree);
QList<QByteArray> consistency(Database& db, qint64 oldSize, const LogState& tree);

// The inclusion proofs of the entries one transaction appended, under the
// tree it left, made from what the writer holds: no read of the database.
QList<QList<QByteArray>> appendedInclusions(const Appended& appended);

// The frontier of the tree of the first `size` entries, from the stored
// subtrees.
QList<QByteArray> storedFrontier(Database& db, qint64 size);

// Whether the log as it now stands in the database extends an earlier one
// (its size and frontier): nothing when it does, else what differs, in
// words that name the first entries where they part.
std::optional<QString> divergence(Database& db, const LogState& now, const LogState& earlier);

} // namespace LogProofs

} // namespace msgserver
