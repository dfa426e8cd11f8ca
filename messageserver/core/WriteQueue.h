#pragma once

#include "messageserver/storage/JournalStore.h"
#include "wire/TransparencyLog.h"

#include <QString>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace msgserver {

class Database;
class JournalNotary;

// The server's one writer. Writes that arrive while a transaction commits
// wait for the next one, so that all of them share one transaction and one
// disk sync (group commit); a write that finds the writer idle is committed
// at once. A write that fails is undone alone (in a savepoint of its own; see
// commitBatch); when the transaction cannot commit, every write in it fails.
// A write's work may therefore run twice, the first time undone: what it
// sets outside the database it sets again. A write's `done` runs on the writer's thread
// after the commit, with the write's error or none.
//
// With a notary, the writer also signs the journal's log: after a batch that
// appended entries, the head over them (which their receipts prove against),
// kept beside the key; a head stored in the database, in the batch's
// transaction, when one is due; when it has been idle a while and one is
// due; and when it stops, for whatever is not under a stored head. A batch
// whose log does not extend the head signed last fails whole.
//
// What a batch appended, and the head signed over it in its transaction
// (a stored head), or the notary that signs one on another thread.
struct BatchLog {
    Appended appended;
    std::optional<remote::tlog::TreeHead> head;
    std::shared_ptr<const JournalNotary> signer;

    // The head over the batch's entries, signed now and kept beside the key
    // when its transaction signed none. Throws remote::Error.
    remote::tlog::TreeHead signedHead() const;
};

class WriteQueue {
public:
    using Work = std::function<void(Database&)>;
    using Done = std::function<void(std::exception_ptr error)>;

    static constexpr int MaxBatch = 1024;
    static constexpr std::chrono::seconds IdleCheck{15};

    explicit WriteQueue(const QString& databasePath);
    // Commits what is queued, then stops.
    ~WriteQueue();

    void submit(Work work, Done done = nullptr);

    void setNotary(std::shared_ptr<JournalNotary> notary);
    bool hasNotary() const;
    // For writes that sign: used on the writer's thread only.
    std::shared_ptr<JournalNotary> notary() const;

    // Runs on the writer's thread after the `done` of every write of a
    // batch: what the writes left for their batch as a whole, with the
    // entries it appended to the log and their signed head, if any.
    void setAfterBatch(std::function<void(const std::optional<BatchLog>&)> work);

    // For benchmarks and tests: transactions committed and writes in them.
    qint64 transactions() const;
    qint64 writes() const;

private:
    struct Job {
        Work work;
        Done done;
    };
    void run();
    std::optional<BatchLog> commitBatch(Database& db, std::deque<Job>& batch,
                                        const std::shared_ptr<JournalNotary>& notary);
    bool writeBatch(Database& db, std::deque<Job>& batch, const std::shared_ptr<JournalNotary>& notary,
                    bool savepointEach, std::vector<std::exception_ptr>& errors,
                    std::optional<StoredHead>& stored);
    void checkpoint(Database& db, JournalNotary& notary, bool force);

    QString m_path;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    std::shared_ptr<JournalNotary> m_notary;
    std::function<void(const std::optional<BatchLog>&)> m_afterBatch;
    qint64 m_transactions = 0;
    qint64 m_writes = 0;
    bool m_savepointEach = false; // the writer's: the last batch had a failed write
    std::thread m_thread;
};

} // namespace msgserver
