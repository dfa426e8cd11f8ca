/*
 * Keeps the notices table: one row per message to send to its mailbox's email address, moving from
 * 'pending' to 'sent' or 'failed'. queueNotices creates pending rows for published messages. A
 * sender pages through dueNotices by (next_attempt_at, id), then records each outcome with
 * markNoticeSent, markNoticeDeferred or markNoticeFailed, which change only rows still pending.
 * nextNoticeDue tells when to look again. deferDueNotices postpones every due notice and fails
 * those at the attempt limit. notices and retryFailedNotices list and requeue through a shared
 * NoticeFilter.
 */
#include "messageserver/storage/NoticeStore.h"

#include "messageserver/storage/StorageConnection.h"
#include "messageserver/storage/StoredValues.h"

#include <algorithm>

namespace msgserver {

namespace {

// The filter as conditions on the notices `n`, with their values.
QString conditions(const NoticeFilter& filter, QVariantList& values)
{
    // Each filter field that is set adds one condition and appends its value in the same order, so
    // the placeholders line up with any values already in the list. An empty filter adds nothing.
    QString sql;
    if (filter.id) {
        sql += QStringLiteral(" AND n.id = ?");
        values << *filter.id;
    }
    if (filter.message) {
        sql += QStringLiteral(" AND n.message = ?");
        values << *filter.message;
    }
    // A mailbox's notices through its messages, whose index there is: one on
    // the notices' mailboxes would cost every publication its upkeep.
    if (!filter.mailbox.isEmpty()) {
        sql += QStringLiteral(" AND n.message IN (SELECT m.cod_mensaje FROM messages m WHERE m.mailbox = ?)");
        values << filter.mailbox;
    }
    if (!filter.state.isEmpty()) {
        sql += QStringLiteral(" AND n.state = ?");
        values << filter.state;
    }
    return sql;
}

QDateTime timeOrNone(const QVariant& value)
{
    // A null time, such as a notice never sent, becomes an invalid QDateTime.
    return value.isNull() ? QDateTime() : stored::toTime(value.toLongLong());
}

} // namespace

// A publication's messages are numbered in runs, one run on SQLite, where a
// writer is alone; one statement per run queues the notices of a whole
// community.
int NoticeStore::queueNotices(const QList<int>& messages, const QDateTime& now)
{
    QList<int> sorted = messages;
    // Messages {12, 10, 11, 15} sort into runs [10, 12] and [15, 15], so two INSERT statements
    // queue them all.
    std::sort(sorted.begin(), sorted.end());
    int queued = 0;
    for (qsizetype first = 0; first < sorted.size();) {
        qsizetype last = first;
        while (last + 1 < sorted.size() && sorted[last + 1] == sorted[last] + 1)
            ++last;
        // Mailboxes without an email get no notice. The address is copied at queue time, and the
        // affected rows are counted as queued.
        auto q = m_connection.run(
            QStringLiteral("INSERT INTO notices (message, mailbox, address, state, attempts, created_at, "
                           "next_attempt_at) SELECT m.cod_mensaje, m.mailbox, b.email, 'pending', 0, ?, ? "
                           "FROM messages m JOIN mailboxes b ON b.code = m.mailbox "
                           "WHERE m.cod_mensaje BETWEEN ? AND ? AND b.email IS NOT NULL"),
            {stored::fromTime(now), stored::fromTime(now), sorted[first], sorted[last]});
        queued += q.numRowsAffected();
        first = last + 1;
    }
    return queued;
}

QList<DueNotice> NoticeStore::dueNotices(qint64 nowMs, const NoticeCursor& after, int limit)
{
    // Keyset paging: only rows strictly after the cursor pair come back. After (5000, 17), rows
    // due at 5000 with id up to 17 are skipped. Pass the last row's pair to get the next page.
    auto q = m_connection.run(
        QStringLiteral(
            "SELECT n.id, n.message, n.mailbox, b.owner, b.email, c.name, m.subject, m.tipo_doc, "
            "m.generated, "
            "n.attempts, n.created_at, n.next_attempt_at FROM notices n "
            "JOIN messages m ON m.cod_mensaje = n.message JOIN mailboxes b ON b.code = n.mailbox "
            "JOIN communities c ON c.number = b.community "
            "WHERE n.state = 'pending' AND n.next_attempt_at <= ? AND (n.next_attempt_at, n.id) > (?, ?) "
            "ORDER BY n.next_attempt_at, n.id LIMIT ?"),
        {nowMs, after.nextAttemptMs, after.id, limit});
    QList<DueNotice> due;
    while (q.next()) {
        due.append(DueNotice{q.value(0).toLongLong(), q.value(1).toInt(), q.value(2).toString(),
                             q.value(3).toString(), q.value(4).toString(), q.value(5).toString(),
                             q.value(6).toString(), q.value(7).toString(),
                             stored::toTime(q.value(8).toLongLong()), q.value(9).toInt(),
                             q.value(10).toLongLong(), q.value(11).toLongLong()});
    }
    return due;
}

std::optional<qint64> NoticeStore::nextNoticeDue(qint64 afterMs)
{
    auto q = m_connection.run(
        QStringLiteral(
            "SELECT MIN(next_attempt_at) FROM notices WHERE state = 'pending' AND next_attempt_at > ?"),
        {afterMs});
    // Only times strictly after afterMs count. With no such pending notice, nullopt.
    if (!q.next() || q.value(0).isNull())
        return std::nullopt;
    return q.value(0).toLongLong();
}

bool NoticeStore::markNoticeSent(qint64 id, const QString& address, const QString& answer, qint64 atMs)
{
    // True only if the notice was still pending, so a notice already sent or failed is not counted
    // again. Here attempts goes up by one, while the deferred and failed cases take the count from
    // the caller.
    return m_connection
               .run(QStringLiteral("UPDATE notices SET state = 'sent', attempts = attempts + 1, address = ?, "
                                   "answer = ?, sent_at = ? WHERE id = ? AND state = 'pending'"),
                    {address, answer, atMs, id})
               .numRowsAffected() == 1;
}

void NoticeStore::markNoticeDeferred(qint64 id, const QString& address, int attempts, qint64 nextMs,
                                     const QString& answer)
{
    m_connection.run(QStringLiteral("UPDATE notices SET attempts = ?, address = ?, answer = ?, "
                                    "next_attempt_at = ? WHERE id = ? AND state = 'pending'"),
                     {attempts, address, answer, nextMs, id});
}

void NoticeStore::markNoticeFailed(qint64 id, const QString& address, int attempts, const QString& answer)
{
    m_connection.run(QStringLiteral("UPDATE notices SET state = 'failed', attempts = ?, address = ?, "
                                    "answer = ? WHERE id = ? AND state = 'pending'"),
                     {attempts, address, answer, id});
}

int NoticeStore::deferDueNotices(qint64 nowMs, qint64 nextMs, const QString& answer, int maxAttempts)
{
    // First, every due pending notice gets one more attempt and the new time.
    m_connection.run(QStringLiteral("UPDATE notices SET attempts = attempts + 1, answer = ?, "
                                    "next_attempt_at = ? WHERE state = 'pending' AND next_attempt_at <= ?"),
                     {answer, nextMs, nowMs});
    // Then any pending notice at or over maxAttempts fails, not only those just deferred. With
    // maxAttempts 5, a due notice at 4 attempts reaches 5 and fails. Only the failed count is
    // returned.
    return m_connection
        .run(QStringLiteral("UPDATE notices SET state = 'failed' WHERE state = 'pending' AND attempts >= ?"),
             {maxAttempts})
        .numRowsAffected();
}

QList<NoticeRecord> NoticeStore::notices(const NoticeFilter& filter)
{
    QVariantList values;
    const QString where = conditions(filter, values);
    auto q =
        m_connection.run(QStringLiteral("SELECT n.id, n.message, n.mailbox, n.address, n.state, n.attempts, "
                                        "n.created_at, n.next_attempt_at, n.sent_at, n.answer "
                                        "FROM notices n WHERE 1 = 1") +
                             where + QStringLiteral(" ORDER BY n.id"),
                         values);
    QList<NoticeRecord> records;
    while (q.next()) {
        NoticeRecord r{q.value(0).toLongLong(),
                       q.value(1).toInt(),
                       q.value(2).toString(),
                       q.value(3).toString(),
                       q.value(4).toString(),
                       q.value(5).toInt(),
                       stored::toTime(q.value(6).toLongLong()),
                       QDateTime(),
                       timeOrNone(q.value(8)),
                       q.value(9).toString()};
        // The next attempt is shown only for pending notices. For sent or failed ones it stays an
        // invalid QDateTime.
        if (r.state == u"pending")
            r.nextAttempt = stored::toTime(q.value(7).toLongLong());
        records.append(r);
    }
    return records;
}

int NoticeStore::retryFailedNotices(const NoticeFilter& filter, qint64 nowMs)
{
    // nowMs comes first because its placeholder, in SET, comes before those the filter adds.
    QVariantList values = {nowMs};
    const QString where = conditions(filter, values);
    // Requeued notices start again at zero attempts, due now, with the mailbox's current email.
    // Failed notices whose mailbox has no email stay failed.
    return m_connection
        .run(QStringLiteral("UPDATE notices SET state = 'pending', attempts = 0, next_attempt_at = ?, "
                            "address = (SELECT b.email FROM mailboxes b WHERE b.code = notices.mailbox) "
                            "WHERE id IN (SELECT n.id FROM notices n JOIN mailboxes b ON b.code = n.mailbox "
                            "WHERE n.state = 'failed' AND b.email IS NOT NULL") +
                 where + QStringLiteral(")"),
             values)
        .numRowsAffected();
}

} // namespace msgserver
