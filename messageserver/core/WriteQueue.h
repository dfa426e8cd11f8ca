#pragma once

#include <QString>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace msgserver {

class Database;
class JournalNotary;

// The server's one writer. Writes that arrive while a transaction commits
// wait for the next one, so that all of them share one transaction and one
// disk sync (group commit); a write that finds the writer idle is committed
// at once. Each write runs in a savepoint of its own: one that fails is undone
// alone; when the transaction cannot commit, every write in it fails. A
// write's `done` runs on the writer's thread after the commit, with the
// write's error or none.
//
// With a notary, the writer also signs the journal's checkpoints: after a
// batch, in its transaction, when one is due; when it has been idle a while
// and one is due; and when it stops, for whatever is unsigned.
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

    void setNotary(std::shared_ptr<const JournalNotary> notary);
    std::shared_ptr<const JournalNotary> notary() const;

    // Runs on the writer's thread after the `done` of every write of a
    // batch: what the writes left for their batch as a whole.
    void setAfterBatch(std::function<void()> work);

    // For benchmarks and tests: transactions committed and writes in them.
    qint64 transactions() const;
    qint64 writes() const;

private:
    struct Job {
        Work work;
        Done done;
    };
    void run();
    void commitBatch(Database& db, std::deque<Job>& batch, const JournalNotary* notary);
    void checkpoint(Database& db, const JournalNotary& notary, bool force);

    QString m_path;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    std::shared_ptr<const JournalNotary> m_notary;
    std::function<void()> m_afterBatch;
    qint64 m_transactions = 0;
    qint64 m_writes = 0;
    std::thread m_thread;
};

} // namespace msgserver
