#include "messageserver/core/WriteQueue.h"

#include "messageserver/log/ServerLog.h"
#include "messageserver/proof/JournalNotary.h"
#include "messageserver/storage/Database.h"
#include "wire/Error.h"

#include <QDateTime>
#include <QScopeGuard>
#include <algorithm>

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

void WriteQueue::setNotary(std::shared_ptr<JournalNotary> notary)
{
    {
        std::lock_guard lock(m_mutex);
        m_notary = std::move(notary);
    }
    m_wake.notify_one();
}

void WriteQueue::setAfterBatch(std::function<void(const std::optional<BatchLog>&)> work)
{
    std::lock_guard lock(m_mutex);
    m_afterBatch = std::move(work);
}

bool WriteQueue::hasNotary() const
{
    std::lock_guard lock(m_mutex);
    return m_notary != nullptr;
}

std::shared_ptr<JournalNotary> WriteQueue::notary() const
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
        std::shared_ptr<JournalNotary> notary;
        std::function<void(const std::optional<BatchLog>&)> afterBatch;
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
        std::optional<BatchLog> log;
        if (db) {
            log = commitBatch(*db, batch, notary);
        } else {
            for (Job& job : batch) {
                if (job.done)
                    job.done(openError);
            }
        }
        if (afterBatch)
            afterBatch(log);
    }
}

void WriteQueue::checkpoint(Database& db, JournalNotary& notary, bool force)
{
    try {
        notary.flushKept();
        std::optional<StoredHead> stored;
        db.transaction(
            [&] { stored = notary.storeHeadIfDue(db, force, QDateTime::currentMSecsSinceEpoch()); });
        if (stored)
            notary.confirm(*stored, true);
    } catch (const std::exception& e) {
        logRepeating(QStringLiteral("cannot sign the journal's head: %1").arg(reasonOf(e)));
    }
}

remote::tlog::TreeHead BatchLog::signedHead() const
{
    if (head)
        return *head;
    const StoredHead made = signer->sign(appended.after, QDateTime::currentMSecsSinceEpoch());
    signer->keep(made, false);
    return made.head;
}

// Runs the batch's writes in one transaction. Returns false, with nothing
// written and no error set, when a write failed outside a savepoint.
bool WriteQueue::writeBatch(Database& db, std::deque<Job>& batch,
                            const std::shared_ptr<JournalNotary>& notary, bool savepointEach,
                            std::vector<std::exception_ptr>& errors, std::optional<StoredHead>& stored)
{
    struct WriteFailed {
        std::exception_ptr error;
    };
    try {
        db.transaction([&] {
            db.lockLogFirst();
            if (savepointEach) {
                for (size_t i = 0; i < batch.size(); ++i) {
                    try {
                        db.savepoint([&] { batch[i].work(db); });
                    } catch (...) {
                        errors[i] = std::current_exception();
                    }
                }
            } else {
                // Members' accesses are checked and written together; with
                // two writes or fewer each is checked as it is written, in
                // one statement, which costs no more.
                db.holdAccessEntries(batch.size() > 2);
                const auto release = qScopeGuard([&db] { db.holdAccessEntries(false); });
                try {
                    for (Job& job : batch)
                        job.work(db);
                    db.writeHeldEntries();
                } catch (...) {
                    throw WriteFailed{std::current_exception()};
                }
            }
            if (!notary || !db.logFoundByTransaction())
                return;
            // Entries on a log that does not extend the head signed last are
            // not kept: the whole batch fails.
            notary->checkExtends(db);
            // A stored head due now goes with the batch: no disk sync of its
            // own. Should it fail, the writes stand. The savepoint that
            // ensures it costs two statements: only when a head is due.
            const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
            if (!notary->headDue(db.lockLog().size, false, nowMs))
                return;
            try {
                db.savepoint([&] { stored = notary->storeHead(db, nowMs); });
            } catch (const std::exception& e) {
                logRepeating(QStringLiteral("cannot sign the journal's head: %1").arg(reasonOf(e)));
            }
        });
        std::lock_guard lock(m_mutex);
        ++m_transactions;
        m_writes += qint64(batch.size());
    } catch (const WriteFailed& failed) {
        db.takeAppended();
        // A write alone has its outcome: undone with its transaction.
        if (batch.size() == 1) {
            errors.front() = failed.error;
            return true;
        }
        return false;
    } catch (...) {
        // Nothing of this transaction is on disk: every write in it failed.
        const std::exception_ptr failure = std::current_exception();
        for (std::exception_ptr& e : errors)
            e = failure;
        stored.reset();
        db.takeAppended();
    }
    return true;
}

// Most batches have no failing write, and a savepoint costs two statements
// per write (two round trips on PostgreSQL): a batch runs without them unless
// the one before had a write that failed, and its members' accesses are
// checked and written together, a few statements for the batch. Should a
// write or a check fail there, nothing of the transaction is kept and the
// batch runs again, each write in its savepoint, so that the others stand.
std::optional<BatchLog> WriteQueue::commitBatch(Database& db, std::deque<Job>& batch,
                                                const std::shared_ptr<JournalNotary>& notary)
{
    std::vector<std::exception_ptr> errors(batch.size());
    std::optional<StoredHead> stored;
    if (!writeBatch(db, batch, notary, m_savepointEach, errors, stored))
        writeBatch(db, batch, notary, true, errors, stored);
    m_savepointEach =
        std::any_of(errors.cbegin(), errors.cend(), [](const std::exception_ptr& e) { return e; });
    std::optional<BatchLog> log;
    if (std::optional<Appended> appended = db.takeAppended(); appended && notary) {
        // The head over the batch's entries is signed off the writer, for
        // their receipts, unless the transaction stored one of that size.
        // The writer moves on from the log it committed.
        try {
            const bool same = stored && stored->head.size == appended->after.size;
            if (same)
                notary->confirm(*stored, true);
            else
                notary->advance(appended->after);
            log = BatchLog{std::move(*appended), same ? std::optional(stored->head) : std::nullopt, notary};
        } catch (const std::exception& e) {
            logRepeating(QStringLiteral("cannot keep the journal's head: %1").arg(reasonOf(e)));
        }
    } else if (stored) {
        try {
            notary->confirm(*stored, true);
        } catch (const std::exception& e) {
            logRepeating(QStringLiteral("cannot keep the journal's head: %1").arg(reasonOf(e)));
        }
    }
    for (size_t i = 0; i < batch.size(); ++i) {
        if (batch[i].done)
            batch[i].done(errors[i]);
    }
    return log;
}

} // namespace msgserver
