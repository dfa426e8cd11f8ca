#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

namespace msgserver {

class StorageConnection;

// A pending notice, with what its mail says.
struct DueNotice {
    qint64 id = 0;
    int message = 0;
    QString mailbox;
    QString owner;
    QString address; // the mailbox's address now; empty when it has none
    QString community;
    QString subject;
    QString type; // C, R, N or A
    QDateTime generated;
    int attempts = 0;
    qint64 createdMs = 0;
    qint64 nextAttemptMs = 0;
};

// Where a pass over the pending notices stands: the order key of the last
// one read.
struct NoticeCursor {
    qint64 nextAttemptMs = -1;
    qint64 id = 0;
};

// A notice as the administrator's listing shows it.
struct NoticeRecord {
    qint64 id = 0;
    int message = 0;
    QString mailbox;
    QString address;
    QString state; // pending, sent or failed
    int attempts = 0;
    QDateTime created;
    QDateTime nextAttempt; // for a pending one
    QDateTime sent;        // for a sent one
    QString answer;
};

// Which notices: any of the three, or all when none is given.
struct NoticeFilter {
    std::optional<qint64> id;
    std::optional<int> message;
    QString mailbox;
    QString state;
};

// The outbox of e-mail notices: one per published message whose mailbox has
// an address, queued in the transaction that publishes it, and taken by the
// sender of a running server in the order of its next attempt.
class NoticeStore {
public:
    explicit NoticeStore(StorageConnection& connection) : m_connection(connection) {}

    // Queues a notice for each of the messages whose mailbox has an address
    // now; part of the transaction that published them. Returns how many.
    int queueNotices(const QList<int>& messages, const QDateTime& now);

    // Pending notices due at `nowMs`, after the cursor, in order.
    QList<DueNotice> dueNotices(qint64 nowMs, const NoticeCursor& after, int limit);
    // When the first pending notice due after `afterMs` is due, if any.
    std::optional<qint64> nextNoticeDue(qint64 afterMs);

    // The outcome of an attempt. Marking one sent says whether it was
    // pending still (a notice is marked sent once).
    bool markNoticeSent(qint64 id, const QString& address, const QString& answer, qint64 atMs);
    void markNoticeDeferred(qint64 id, const QString& address, int attempts, qint64 nextMs,
                            const QString& answer);
    void markNoticeFailed(qint64 id, const QString& address, int attempts, const QString& answer);
    // The relay could not be reached: every pending notice due at `nowMs`
    // counts an attempt and waits until `nextMs`; those that reach
    // `maxAttempts` fail. Returns how many failed.
    int deferDueNotices(qint64 nowMs, qint64 nextMs, const QString& answer, int maxAttempts);

    QList<NoticeRecord> notices(const NoticeFilter& filter);
    // The failed notices chosen are pending again, due now, with no attempt
    // counted, for their mailbox's address now; those whose mailbox has none
    // stay failed. Returns how many are pending again.
    int retryFailedNotices(const NoticeFilter& filter, qint64 nowMs);

private:
    StorageConnection& m_connection;
};

} // namespace msgserver
