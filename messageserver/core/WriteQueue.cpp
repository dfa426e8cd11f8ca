#include "messageserver/core/WriteQueue.h"

#include "messageserver/log/ServerLog.h"
#include "messageserver/proof/JournalNotary.h"
#include "messageserver/storage/Database.h"
#include "remote/Error.h"

#include <QDateTime>
#include <vector>

namespace msgserver {

WriteQueue::WriteQueue(const QString& databasePath) : m_path(databasePath)
{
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

void WriteQueue::setNotary(std::shared_ptr<const JournalNotary> notary)
{
    {
        std::lock_guard lock(m_mutex);
        m_notary = std::move(notary);
    }
    m_wake.notify_one();
}

void WriteQueue::setAfterBatch(std::function<void()> work)
{
    std::lock_guard lock(m_mutex);
    m_afterBatch = std::move(work);
}

std::shared_ptr<const JournalNotary> WriteQueue::notary() const
{
    std::lock_guard lock(m_mutex);
    return m_notary;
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
        std::shared_ptr<const JournalNotary> notary;
        std::function<void()> afterBatch;
        bool stopping = false;
        {
            std::unique_lock lock(m_mutex);
            const auto ready = [this] {
                return m_stopping || !m_jobs.empty();
            };
            if (m_notary)
                m_wake.wait_for(lock, IdleCheck, ready);
            else
                m_wake.wait(lock, ready);
            notary = m_notary;
            afterBatch = m_afterBatch;
            stopping = m_stopping;
            while (!m_jobs.empty() && batch.size() < MaxBatch) {
                batch.push_back(std::move(m_jobs.front()));
                m_jobs.pop_front();
            }
        }
        if (batch.empty()) {
            // Idle, or stopping with nothing queued: sign what waits.
            if (db && notary)
                checkpoint(*db, *notary, stopping);
            if (stopping)
                return;
            continue;
        }
        if (db) {
            commitBatch(*db, batch, notary.get());
        } else {
            for (Job& job : batch) {
                if (job.done)
                    job.done(openError);
            }
        }
        if (afterBatch)
            afterBatch();
    }
}

void WriteQueue::checkpoint(Database& db, const JournalNotary& notary, bool force)
{
    try {
        notary.checkpointIfDue(db, force, QDateTime::currentMSecsSinceEpoch());
    } catch (const std::exception& e) {
        logRepeating(QStringLiteral("cannot sign a journal checkpoint: %1").arg(reasonOf(e)));
    }
}

void WriteQueue::commitBatch(Database& db, std::deque<Job>& batch, const JournalNotary* notary)
{
    std::vector<std::exception_ptr> errors(batch.size());
    try {
        db.transaction([&] {
            db.lockChainHeadFirst();
            for (size_t i = 0; i < batch.size(); ++i) {
                try {
                    db.savepoint([&] { batch[i].work(db); });
                } catch (...) {
                    errors[i] = std::current_exception();
                }
            }
            // A checkpoint due now goes with the batch: no disk sync of its
            // own. Should it fail, the writes stand.
            if (notary) {
                try {
                    db.savepoint(
                        [&] { notary->checkpointIfDue(db, false, QDateTime::currentMSecsSinceEpoch()); });
                } catch (const std::exception& e) {
                    logRepeating(QStringLiteral("cannot sign a journal checkpoint: %1").arg(reasonOf(e)));
                }
            }
        });
        std::lock_guard lock(m_mutex);
        ++m_transactions;
        m_writes += qint64(batch.size());
    } catch (...) {
        // Nothing of this transaction is on disk: every write in it failed.
        const std::exception_ptr failure = std::current_exception();
        for (std::exception_ptr& e : errors)
            e = failure;
    }
    for (size_t i = 0; i < batch.size(); ++i) {
        if (batch[i].done)
            batch[i].done(errors[i]);
    }
}

} // namespace msgserver
