#pragma once

#include "messageserver/storage/JournalChain.h"
#include "messageserver/storage/StorageConnection.h"
#include "wire/TransparencyLog.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <functional>
#include <optional>
#include <utility>

namespace msgserver {

struct JournalFilter {
    QString mailbox;
    std::optional<int> message;
    std::optional<int> reason;
};

// The log's size and frontier (wire/TransparencyLog.h).
struct LogState {
    qint64 size = 0;
    QList<QByteArray> frontier;
    QByteArray root() const { return remote::tlog::rootOf(frontier); }
    bool operator==(const LogState& o) const { return size == o.size && frontier == o.frontier; }
};

// A signed tree head as stored, with the frontier of its size, from which
// the proofs against it take the hashes of its incomplete subtrees.
struct StoredHead {
    remote::tlog::TreeHead head;
    QList<QByteArray> frontier;
};

// The journal's record: the log, the key that signs it, and the hash chain
// of the entries stored before the log (entries 1 to chainedThrough), which
// itself began with entries stored before the chain (1 to migratedThrough).
struct JournalState {
    LogState log;
    QByteArray publicKey; // empty before the server has a key
    qint64 chainedThrough = 0;
    QDateTime logBuiltAt;
    ChainHead chainHead; // the chain's last entry
    qint64 migratedThrough = 0;
    QDateTime migratedAt;
};

// What one transaction appended to the log: the log before it, the entries
// and the log after it.
struct Appended {
    LogState before;
    QList<JournalEntry> entries;
    LogState after;
};

// The access journal, an append-only Merkle-tree log (JournalChain.h,
// wire/TransparencyLog.h), with its signed heads. An entry is written with
// its place, its leaf hash and the subtrees it completes in the transaction
// that reads and moves the log's record, so that entries take their places
// in the order their transactions commit. Within a transaction the record is
// read once and written once, at its commit.
class JournalStore : private TransactionState {
public:
    explicit JournalStore(StorageConnection& connection);
    ~JournalStore() override;
    JournalStore(const JournalStore&) = delete;
    JournalStore& operator=(const JournalStore&) = delete;

    // Returns the entry as stored.
    JournalEntry addJournalEntry(int reason, int message, const QString& mailbox, const QString& peer,
                                 const QString& detail = QString());
    // A member's access, written only while the session of `tokenHash` lasts
    // (at `now`) for `mailbox`, has not given up the access's `request`
    // (SessionStore), and, with `aboutMessage`, when `message` is the
    // mailbox's: the checks and the write are one statement (unless held,
    // below). Returns nothing, with nothing written, where a check fails.
    std::optional<JournalEntry> addAccessEntry(const QByteArray& tokenHash, qint64 now, int reason,
                                               int message, bool aboutMessage, const QString& mailbox,
                                               const QString& peer, const QByteArray& request = QByteArray());
    // While held (in a transaction), accesses take their places at once and
    // are checked and written together by writeHeldEntries: a few statements
    // for many entries. Should a check fail there, it throws, and nothing of
    // the transaction may be kept. Reads of the journal do not see held
    // entries; a write of another entry, or the commit, writes them first.
    void holdAccessEntries(bool hold);
    void writeHeldEntries();
    JournalState journalState();
    // The log's record, read in a write transaction to be moved in it: its
    // row stays locked for the transaction where the engine locks rows, so
    // that writers in several processes take their turns.
    LogState lockLog();
    // Where the engine locks rows, a writer's transaction takes the record
    // before anything else, so that writers in several processes lock rows
    // in one order and never wait for each other in a circle.
    void lockLogFirst();
    // The log as the open transaction found it, once it has read it.
    std::optional<LogState> logFoundByTransaction() const;
    // What the last committed transaction appended, once; nothing when it
    // appended nothing.
    std::optional<Appended> takeAppended();

    // Records the key that signs the log unless one is recorded already;
    // returns the key recorded, which may be another process's.
    QByteArray recordKey(const QByteArray& publicKey);

    // Chains the entries stored before the hash chain existed, in their
    // stored order (by the migration that brought the chain).
    void chainStoredEntries();
    // Builds the log over the entries stored before it, in their places,
    // and records each message published before it (by the migration that
    // brings the log). `documentSha256` gives the hash of a stored document
    // that has none recorded.
    void buildLog(const std::function<QByteArray(qint64 document, qint64 size)>& documentSha256);

    // Benchmarks compare the journal with and without the log: without it,
    // entries are stored as plain rows (and fail verification).
    static void setLogForBenchmark(bool on);
    static bool logOn();

private:
    // The log as the open transaction read and moved it.
    struct LogInTransaction {
        std::optional<LogState> log;
        bool moved = false;
        qsizetype appended = 0; // entries of m_appended that this state includes
    };
    // An access whose row waits for writeHeldEntries, with what it checks.
    struct HeldAccess {
        QVariantList row;
        QByteArray tokenHash;
        qint64 now = 0;
        bool aboutMessage = false;
        int message = 0;
        QString mailbox;
        QByteArray request;
    };

    void beforeCommit() override;
    void forget() override;
    // Held accesses are saved whole: a savepoint undone may have written them.
    std::any saved() const override
    {
        return std::pair(LogInTransaction{m_log.log, m_log.moved, m_appended.size()}, m_held);
    }
    void restore(const std::any& saved) override;
    void storeLog();
    struct Condition {
        QString sql; // an expression, with its values after the entry's
        QVariantList values;
    };
    JournalEntry newEntry(int reason, int message, const QString& mailbox, const QString& peer,
                          const QString& detail) const;
    std::optional<JournalEntry> addEntry(JournalEntry entry, const Condition& condition);
    std::optional<JournalEntry> append(JournalEntry entry, const Condition& condition);
    JournalEntry placeOnLog(JournalEntry entry, LogState& log);
    void moveLog(const JournalEntry& entry, const LogState& log);
    static QVariantList rowOf(const JournalEntry& entry, bool withRequest);
    void checkHeld(const QList<HeldAccess>& held);
    void appendPublishedBefore(const std::function<QByteArray(qint64, qint64)>& documentSha256, qint64 now);

    StorageConnection& m_connection;
    LogInTransaction m_log;
    LogState m_before;              // the log as the transaction found it
    QList<JournalEntry> m_appended; // the entries the transaction appended
    bool m_holding = false;
    QList<HeldAccess> m_held;
    std::optional<Appended> m_committed; // handed out once by takeAppended
};

} // namespace msgserver
