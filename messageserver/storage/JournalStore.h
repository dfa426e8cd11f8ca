#pragma once

#include "messageserver/storage/JournalChain.h"
#include "messageserver/storage/StorageConnection.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

namespace msgserver {

struct JournalFilter {
    QString mailbox;
    std::optional<int> message;
    std::optional<int> reason;
};

// The journal chain's record: its head, how far the entries stored before
// the chain existed were chained when the database was migrated, and the
// public key of the checkpoints (empty before the server has a key).
struct ChainState {
    ChainHead head;
    qint64 migratedThrough = 0;
    QDateTime migratedAt;
    QByteArray publicKey;
};

// The access journal, a hash chain (JournalChain.h), with its signed
// checkpoints. An entry is written with its place and hashes in the
// transaction that reads and moves the chain's head, so that entries are
// chained in the order their transactions commit. Within a transaction the
// head is read once and written once, at its commit.
class JournalStore : private TransactionState {
public:
    explicit JournalStore(StorageConnection& connection);
    ~JournalStore() override;
    JournalStore(const JournalStore&) = delete;
    JournalStore& operator=(const JournalStore&) = delete;

    // Returns the entry as stored.
    JournalEntry addJournalEntry(int reason, int message, const QString& mailbox, const QString& peer);
    // Entries at or after `from` and before `until` when they are valid.
    QList<JournalEntry> journal(const JournalFilter& filter, const QDateTime& from = QDateTime(),
                                const QDateTime& until = QDateTime());
    ChainState chainState();
    // The chain's head, read in a write transaction to be moved in it: the
    // head's row stays locked for the transaction where the engine locks
    // rows, so that writers in several processes take their turns.
    ChainHead lockChainHead();
    // Where the engine locks rows, a writer's transaction takes the head
    // before anything else, so that writers in several processes lock rows
    // in one order and never wait for each other in a circle.
    void lockChainHeadFirst();
    void setChainKey(const QByteArray& publicKey);
    // Entries stored before the chain existed, chained in their stored order
    // (by the migration that brings the chain).
    void chainStoredEntries();

    void addCheckpoint(const Checkpoint& checkpoint);
    std::optional<Checkpoint> lastCheckpoint();
    // The first checkpoint at or after the entry, if any.
    std::optional<Checkpoint> checkpointCovering(qint64 seq);
    std::optional<Checkpoint> lastCheckpointBefore(qint64 seq);
    QList<Checkpoint> checkpoints();

    // Visits the chained entries in chain order from `fromSeq` until `visit`
    // returns false.
    void walkChain(qint64 fromSeq, const std::function<bool(const JournalEntry&)>& visit);
    std::optional<JournalEntry> chainedEntry(qint64 seq);
    // The place of the entry stored with this hash, if any.
    std::optional<qint64> seqOfHash(const QByteArray& hash);
    // An entry stored without a place in the chain, if any, and the place of
    // the first chained entry stored after a row.
    std::optional<JournalEntry> unchainedEntry();
    std::optional<qint64> placeAfterRow(qint64 id);

    // Benchmarks compare the journal with and without the chain: without it,
    // entries are stored as before the chain (and fail verification).
    static void setChainForBenchmark(bool chained);

private:
    // The head as the open transaction read and moved it.
    struct ChainInTransaction {
        std::optional<ChainHead> head;
        bool moved = false;
    };

    void beforeCommit() override;
    void forget() override { m_chain = {}; }
    std::any saved() const override { return m_chain; }
    void restore(const std::any& saved) override { m_chain = std::any_cast<ChainInTransaction>(saved); }
    void storeChainHead();
    QList<Checkpoint> selectCheckpoints(const QString& rest, const QVariantList& values = {});

    StorageConnection& m_connection;
    ChainInTransaction m_chain;
};

} // namespace msgserver
