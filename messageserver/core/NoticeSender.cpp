#include "messageserver/core/NoticeSender.h"

#include "messageserver/core/WriteQueue.h"
#include "messageserver/log/ServerLog.h"
#include "messageserver/mail/MailAddress.h"
#include "messageserver/storage/Database.h"
#include "messageserver/storage/SenderRole.h"

#include <QDateTime>
#include <chrono>
#include <future>

namespace msgserver {

namespace {

using Outcome = SendResult::Outcome;

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QString timeText(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(Qt::ISODate);
}

// The journal's entry for a notice that the relay accepted, with the
// relay's answer (and its queue id) as the entry's detail.
void recordNoticeSent(Database& w, const DueNotice& notice, const QString& answer)
{
    w.addJournalEntry(int(JournalReason::NoticeSent), notice.message, notice.mailbox, QString(), answer);
}

// The same on every attempt, so that a copy sent again after a crash can be
// told for one.
QByteArray messageId(const DueNotice& notice, const QString& from)
{
    return QStringLiteral("<tamarel-notice-%1-%2@%3>")
        .arg(notice.id)
        .arg(notice.createdMs)
        .arg(mailDomain(from))
        .toLatin1();
}

// Notices read from the outbox at a time.
constexpr int Batch = 64;
// A connection that fails this soon after another got through is refused
// alone.
constexpr qint64 OthersGotThroughMs = 5000;

} // namespace

qint64 NoticeSettings::delayMs(int attempts) const
{
    const qint64 longest = qint64(maxDelaySecs) * 1000;
    qint64 delay = qint64(firstDelaySecs) * 1000;
    for (int i = 1; i < attempts && delay < longest; ++i)
        delay *= 2;
    return std::min(delay, longest);
}

NoticeSender::NoticeSender(const QString& databasePath, WriteQueue& writes, const NoticeSettings& settings)
    : m_databasePath(databasePath), m_writes(writes), m_settings(settings)
{
    m_coordinator = std::thread([this] { coordinate(); });
    for (int i = 0; i < m_settings.connections; ++i)
        m_connections.emplace_back([this] { deliver(); });
}

NoticeSender::~NoticeSender()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& connection : m_connections)
        connection.join();
    m_coordinator.join();
}

void NoticeSender::coordinate()
{
    std::unique_ptr<Database> db;
    std::unique_ptr<SenderRole> role;
    NoticeCursor cursor;
    qint64 idleUntil = 0;
    int failuresInRow = 0;
    bool waitingSaid = false;
    QString lastProblem;
    while (!m_stopping) {
        try {
            if (!db) {
                db = std::make_unique<Database>(m_databasePath, Database::Start::Worker);
                role = std::make_unique<SenderRole>(*db);
            }
            if (!role->held()) {
                {
                    std::lock_guard lock(m_mutex);
                    dropQueue();
                }
                if (!role->take()) {
                    if (!waitingSaid)
                        logLine(QStringLiteral("e-mail notices: another server on this database sends them; "
                                               "this one takes over should it stop"));
                    waitingSaid = true;
                    idleUntil = nowMs() + m_settings.pollMs;
                } else {
                    waitingSaid = false;
                    logLine(QStringLiteral("e-mail notices: sent from this server through %1, %2 connections")
                                .arg(m_settings.relay.describe())
                                .arg(m_settings.connections));
                    cursor = {};
                }
            }
            bool relayFailed = false;
            {
                std::unique_lock lock(m_mutex);
                if (m_relayFailed) {
                    // What is being sent gets its answer first.
                    m_wake.wait(lock, [this] { return m_busy == 0 || m_stopping; });
                    relayFailed = !m_stopping;
                } else if (m_relayUp && failuresInRow > 0) {
                    logLine(QStringLiteral("e-mail notices: the relay takes them again"));
                    failuresInRow = 0;
                }
                m_relayUp = false;
            }
            if (relayFailed)
                deferAll(failuresInRow);
            else if (role->held())
                take(*db, cursor, idleUntil);
            lastProblem.clear();
        } catch (const std::exception& e) {
            const QString problem = QString::fromUtf8(e.what());
            if (problem != lastProblem)
                logLine(
                    QStringLiteral("e-mail notices: cannot use the database: %1; trying again").arg(problem));
            lastProblem = problem;
            idleUntil = nowMs() + m_settings.pollMs;
        }
        std::unique_lock lock(m_mutex);
        const auto stopOrFailure = [this] {
            return m_stopping || m_relayFailed;
        };
        const qint64 now = nowMs();
        if (idleUntil > now) {
            m_wake.wait_for(lock, std::chrono::milliseconds(idleUntil - now), stopOrFailure);
        } else {
            m_wake.wait_for(lock, std::chrono::milliseconds(m_settings.pollMs), [&] {
                return stopOrFailure() || m_queue.size() < size_t(m_settings.connections);
            });
        }
    }
}

// The next notices due, after those read before; when a pass over them has
// ended, the next begins from the first again, or waits for the next due.
void NoticeSender::take(Database& db, NoticeCursor& cursor, qint64& idleUntil)
{
    const qint64 now = nowMs();
    quint64 read = 0;
    {
        std::lock_guard lock(m_mutex);
        read = ++m_reads;
        // Outcomes written before this read began are in what it reads.
        m_settled.removeIf([read](const auto& settled) { return settled.value() < read; });
    }
    const QList<DueNotice> due = db.dueNotices(now, cursor, Batch);
    int added = 0;
    {
        std::lock_guard lock(m_mutex);
        for (const DueNotice& notice : due) {
            cursor = {notice.nextAttemptMs, notice.id};
            if (m_known.contains(notice.id) || m_settled.contains(notice.id))
                continue;
            m_known.insert(notice.id);
            m_queue.push_back(notice);
            ++added;
        }
    }
    if (added > 0)
        m_wake.notify_all();
    idleUntil = 0;
    if (due.size() == Batch)
        return;
    cursor = {};
    if (added == 0) {
        const std::optional<qint64> next = db.nextNoticeDue(now);
        idleUntil = now + std::min<qint64>(m_settings.pollMs, next ? *next - now : m_settings.pollMs);
    }
}

// The relay cannot be reached: every due notice counts an attempt and waits,
// the longer the more failures in a row.
void NoticeSender::deferAll(int& failuresInRow)
{
    QString answer;
    {
        std::lock_guard lock(m_mutex);
        answer = m_relayAnswer;
    }
    ++failuresInRow;
    const qint64 now = nowMs();
    const qint64 next = now + m_settings.delayMs(failuresInRow);
    int failed = 0;
    const bool written = write([&](Database& w) {
        failed = w.deferDueNotices(now, next, QStringLiteral("relay: ") + answer, m_settings.maxAttempts);
    });
    {
        std::lock_guard lock(m_mutex);
        m_relayFailed = false;
        dropQueue();
    }
    if (written)
        logLine(QStringLiteral("e-mail notices: the relay %1 failed: %2; the notices due wait until %3%4")
                    .arg(m_settings.relay.describe(), answer, timeText(next),
                         failed > 0 ? QStringLiteral(" (%1 failed after their last attempt)").arg(failed)
                                    : QString()));
}

// Forgets the notices that wait in the queue; those being sent stay known
// until their outcome is written, so that they are not read and sent again.
void NoticeSender::dropQueue()
{
    for (const DueNotice& notice : m_queue)
        m_known.remove(notice.id);
    m_queue.clear();
}

void NoticeSender::deliver()
{
    std::optional<SmtpClient> client;
    try {
        client.emplace(m_settings.relay);
    } catch (const std::exception& e) {
        logLine(QStringLiteral("e-mail notices: %1").arg(QString::fromUtf8(e.what())));
        return;
    }
    bool refusedAlone = false; // said in the log since this connection last got through
    for (;;) {
        DueNotice notice;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || (!m_queue.empty() && !m_relayFailed); });
            if (m_stopping)
                return;
            notice = m_queue.front();
            m_queue.pop_front();
            ++m_busy;
        }
        m_wake.notify_all(); // the queue may want filling
        const Attempt done{notice, attempt(*client, notice)};
        record(done);
        if (settle(done))
            rest(done.result.answer, refusedAlone);
        else
            refusedAlone = false;
    }
}

// What the connection's attempt tells the others; true when this connection
// was refused while others get through (a relay that takes fewer
// connections at once than the server opens): its notice goes back to the
// queue as it was, and the connection rests.
bool NoticeSender::settle(const Attempt& done)
{
    bool alone = false;
    {
        std::lock_guard lock(m_mutex);
        --m_busy;
        const qint64 now = nowMs();
        if (done.result.outcome == Outcome::Accepted) {
            m_relayUp = true;
            m_lastAcceptedMs = now;
        } else if (done.result.outcome == Outcome::RelayFailed) {
            alone = m_busy > 0 || now - m_lastAcceptedMs < OthersGotThroughMs;
            if (alone) {
                m_queue.push_front(done.notice);
            } else if (!m_relayFailed) {
                m_relayFailed = true;
                m_relayAnswer = done.result.answer;
            }
        }
        if (!alone && m_known.remove(done.notice.id))
            m_settled.insert(done.notice.id, m_reads);
    }
    m_wake.notify_all();
    return alone;
}

void NoticeSender::rest(const QString& answer, bool& said)
{
    const qint64 until = nowMs() + m_settings.delayMs(1);
    if (!said)
        logLine(
            QStringLiteral("e-mail notices: a connection to the relay failed while others get through (%1); "
                           "it rests until %2")
                .arg(answer, timeText(until)));
    said = true;
    std::unique_lock lock(m_mutex);
    m_wake.wait_for(lock, std::chrono::milliseconds(until - nowMs()), [this] { return m_stopping.load(); });
}

SendResult NoticeSender::attempt(SmtpClient& client, const DueNotice& notice)
{
    if (notice.address.isEmpty())
        return {Outcome::Refused, QStringLiteral("the mailbox has no e-mail address now")};
    if (const QString problem = mailAddressProblem(notice.address); !problem.isEmpty())
        return {Outcome::Refused, problem};
    const NoticeFacts facts{notice.owner, notice.community, notice.type, notice.subject, notice.generated};
    const NoticeEnvelope envelope{m_settings.relay.from, notice.address,
                                  messageId(notice, m_settings.relay.from), QDateTime::currentDateTime()};
    return client.send(notice.address, composeNotice(m_settings.texts, facts, envelope), m_stopping);
}

void NoticeSender::record(const Attempt& a)
{
    const DueNotice& n = a.notice;
    const QString& answer = a.result.answer;
    const qint64 now = nowMs();
    const int attempts = n.attempts + 1;
    switch (a.result.outcome) {
    case Outcome::Accepted:
        // An accepted notice not on record would go out again: its record is
        // tried until it is written, or the server stops.
        while (!write([&](Database& w) {
            if (w.markNoticeSent(n.id, n.address, answer, now))
                recordNoticeSent(w, n, answer);
        })) {
            if (m_stopping) {
                logLine(QStringLiteral("e-mail notices: notice %1 was accepted by the relay but could not be "
                                       "recorded; it may be sent again")
                            .arg(n.id));
                return;
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        return;
    case Outcome::Deferred:
        if (attempts < m_settings.maxAttempts) {
            const qint64 next = now + m_settings.delayMs(attempts);
            if (write([&](Database& w) { w.markNoticeDeferred(n.id, n.address, attempts, next, answer); }))
                logLine(QStringLiteral("e-mail notice %1 to mailbox %2 deferred until %3: %4")
                            .arg(n.id)
                            .arg(n.mailbox, timeText(next), answer));
            return;
        }
        [[fallthrough]];
    case Outcome::Refused:
        if (write([&](Database& w) { w.markNoticeFailed(n.id, n.address, attempts, answer); }))
            logLine(
                QStringLiteral("e-mail notice %1 to mailbox %2 failed: %3").arg(n.id).arg(n.mailbox, answer));
        return;
    case Outcome::RelayFailed: // the coordinator defers every due notice
    case Outcome::Stopped:     // not sent: it stays as it was
        return;
    }
}

bool NoticeSender::write(const std::function<void(Database&)>& work)
{
    auto done = std::make_shared<std::promise<std::exception_ptr>>();
    std::future<std::exception_ptr> outcome = done->get_future();
    m_writes.submit(work, [done](std::exception_ptr error) { done->set_value(error); });
    const std::exception_ptr error = outcome.get();
    if (!error)
        return true;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        logLine(
            QStringLiteral("e-mail notices: cannot record an outcome: %1").arg(QString::fromUtf8(e.what())));
    }
    return false;
}

} // namespace msgserver
