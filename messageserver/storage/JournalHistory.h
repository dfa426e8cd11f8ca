#pragma once

#include "messageserver/storage/JournalStore.h"

#include <QDateTime>
#include <QList>
#include <functional>
#include <optional>

namespace msgserver {

class StorageConnection;

// The journal as it was written, for whoever proves or checks it (the
// proofs, the verifier, the reports, the witness's answers): its entries,
// the heads stored with their frontiers, and the hashes of its complete
// subtrees. JournalStore writes it.
class JournalHistory {
public:
    explicit JournalHistory(StorageConnection& connection);

    // Entries at or after `from` and before `until` when they are valid.
    QList<JournalEntry> journal(const JournalFilter& filter, const QDateTime& from = QDateTime(),
                                const QDateTime& until = QDateTime());

    void addHead(const StoredHead& head);
    std::optional<StoredHead> lastHead();
    // The first head whose tree holds the entry at `seq`, if any.
    std::optional<StoredHead> headCovering(qint64 seq);
    std::optional<StoredHead> headOfSize(qint64 size);
    // Heads of at least `fromSize`, in order of size, a page at a time.
    QList<StoredHead> heads(qint64 fromSize, int limit);

    // The hashes of complete subtrees, in the order asked; each is one row's
    // leaf hash or one of its nodes. Throws remote::Error when the journal
    // lacks one.
    QList<QByteArray> subtreeHashes(const QList<remote::tlog::Range>& ranges);

    // Visits the entries in the order of their places from `fromSeq` until
    // `visit` returns false.
    void walkLog(qint64 fromSeq, const std::function<bool(const JournalEntry&)>& visit);
    std::optional<JournalEntry> entryAt(qint64 seq);
    // The place of the entry stored with this leaf hash, if any.
    std::optional<qint64> seqOfLeaf(const QByteArray& leafHash);
    // An entry stored without a place, if any, and the place of the first
    // entry with a place stored after a row.
    std::optional<JournalEntry> unplacedEntry();
    std::optional<qint64> placeAfterRow(qint64 id);

    // The hash chain's signed checkpoints (before the log).
    QList<Checkpoint> checkpoints();

private:
    QList<StoredHead> selectHeads(const QString& rest, const QVariantList& values = {});

    StorageConnection& m_connection;
};

} // namespace msgserver
