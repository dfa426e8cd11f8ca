/*
 * Serializes database writes onto one worker thread that owns its own Database connection. submit
 * appends a job under the mutex and wakes the worker, which takes up to MaxBatch jobs at a time
 * and commits them as one transaction with a savepoint per job, so a throwing job is rolled back
 * alone. Each job's done callback runs on the worker thread with that job's exception, or a null
 * one. The destructor lets every queued job run before the thread ends.
 */
#include "messageserver/WriteQueue.h"

#include "messageserver/Database.h"
#include "remote/Error.h"

#include <vector>

namespace msgserver {

WriteQueue::WriteQueue(const QString& databasePath) : m_path(databasePath)
{
    // The worker opens its own Database inside run, so that connection is made and used on that
    // thread only.
    m_thread = std::thread([this] { run(); });
}

WriteQueue::~WriteQueue()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void WriteQueue::submit(Work work, Done done)
{
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back({std::move(work), std::move(done)});
    }
    m_wake.notify_one();
}

qint64 WriteQueue::transactions() const
{
    std::lock_guard lock(m_mutex);
    return m_transactions;
}

qint64 WriteQueue::writes() const
{
    std::lock_guard lock(m_mutex);
    return m_writes;
}

void WriteQueue::run()
{
    // A database out of reach now is tried again at each batch; only a
    // location that cannot be used at all fails every write.
    std::unique_ptr<Database> db;
    std::exception_ptr openError;
    try {
        db = std::make_unique<Database>(m_path, Database::Start::Worker);
    } catch (...) {
        openError = std::current_exception();
    }
    for (;;) {
        std::deque<Job> batch;
        {
            std::unique_lock lock(m_mutex);
            // Wakes only for work or for stopping; a stop request returns only once the queue is
            // empty, so pending writes still commit.
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty())
                return;
            while (!m_jobs.empty() && batch.size() < MaxBatch) {
                batch.push_back(std::move(m_jobs.front()));
                m_jobs.pop_front();
            }
        }
        if (db) {
            commitBatch(*db, batch);
            continue;
        }
        for (Job& job : batch) {
            if (job.done)
                job.done(openError);
        }
    }
}

void WriteQueue::commitBatch(Database& db, std::deque<Job>& batch)
{
    // Starts all null; a job whose savepoint throws keeps its exception here while the rest of the
    // batch still commits.
    std::vector<std::exception_ptr> errors(batch.size());
    try {
        db.transaction([&] {
            for (size_t i = 0; i < batch.size(); ++i) {
                try {
                    db.savepoint([&] { batch[i].work(db); });
                } catch (...) {
                    errors[i] = std::current_exception();
                }
            }
        });
        // Counters move only after the transaction returned, so they count committed batches and
        // jobs, including jobs whose own savepoint failed.
        std::lock_guard lock(m_mutex);
        ++m_transactions;
        m_writes += qint64(batch.size());
    } catch (...) {
        // Nothing of this transaction is on disk: every write in it failed.
        const std::exception_ptr failure = std::current_exception();
        for (std::exception_ptr& e : errors)
            e = failure;
    }
    // Callbacks run after the transaction and outside the mutex, in submission order.
    for (size_t i = 0; i < batch.size(); ++i) {
        if (batch[i].done)
            batch[i].done(errors[i]);
    }
}

} // namespace msgserver
