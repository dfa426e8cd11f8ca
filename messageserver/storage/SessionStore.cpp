/*
 * Keeps login sessions in the sessions table, keyed by a token hash. A session is live only while
 * its expires_at is later than the `now` passed in, so an expired row reads as absent until
 * purgeExpiredSessions deletes it. Selections are stored as Base64 text. The abandoned column is a
 * text of hex request ids, each followed by a comma. settleAccessRequest appends to it,
 * abandonedRequests counts its entries, and requestAbandoned searches it.
 */
#include "messageserver/storage/SessionStore.h"

#include "messageserver/storage/StorageConnection.h"

namespace msgserver {

void SessionStore::insertSession(const StoredSession& s)
{
    // first_journal_id is the journal's newest id when the session is created (0 for an empty
    // journal), so settleAccessRequest only sees entries written after the session began.
    m_connection.run(
        QStringLiteral(
            "INSERT INTO sessions (token_hash, mailbox, community, selections, expires_at, "
            "first_journal_id) VALUES (?, ?, ?, ?, ?, (SELECT COALESCE(MAX(id), 0) FROM journal))"),
        {s.tokenHash, s.mailbox, s.community, QString::fromLatin1(s.selections.toBase64()), s.expiresAt});
}

// expires_at > now means a session expiring exactly now is already gone, which matches the <= of
// purgeExpiredSessions.
std::optional<StoredSession> SessionStore::session(const QByteArray& tokenHash, qint64 now)
{
    auto q =
        m_connection.run(QStringLiteral("SELECT mailbox, community, selections, expires_at FROM sessions "
                                        "WHERE token_hash = ? AND expires_at > ?"),
                         {tokenHash, now});
    if (!q.next())
        return std::nullopt;
    return StoredSession{tokenHash, q.value(0).toString(), q.value(1).toInt(),
                         QByteArray::fromBase64(q.value(2).toString().toLatin1()), q.value(3).toLongLong()};
}

bool SessionStore::touchSession(const QByteArray& tokenHash, qint64 expiresAt, qint64 now)
{
    // False when no live session matched: it expired, was deleted, or never existed.
    return m_connection
               .run(QStringLiteral(
                        "UPDATE sessions SET expires_at = ? WHERE token_hash = ? AND expires_at > ?"),
                    {expiresAt, tokenHash, now})
               .numRowsAffected() > 0;
}

bool SessionStore::saveSelections(const QByteArray& tokenHash, const QByteArray& selections, qint64 expiresAt,
                                  qint64 now)
{
    return m_connection
               .run(QStringLiteral("UPDATE sessions SET selections = ?, expires_at = ? "
                                   "WHERE token_hash = ? AND expires_at > ?"),
                    {QString::fromLatin1(selections.toBase64()), expiresAt, tokenHash, now})
               .numRowsAffected() > 0;
}

void SessionStore::deleteSession(const QByteArray& tokenHash)
{
    m_connection.run(QStringLiteral("DELETE FROM sessions WHERE token_hash = ?"), {tokenHash});
}

void SessionStore::deleteOtherSessions(const QString& mailbox, const QByteArray& keepTokenHash)
{
    // An empty token would be bound as NULL, which compares as nothing.
    if (keepTokenHash.isEmpty())
        m_connection.run(QStringLiteral("DELETE FROM sessions WHERE mailbox = ?"), {mailbox});
    else
        m_connection.run(QStringLiteral("DELETE FROM sessions WHERE mailbox = ? AND token_hash <> ?"),
                         {mailbox, keepTokenHash});
}

void SessionStore::purgeExpiredSessions(qint64 now)
{
    m_connection.run(QStringLiteral("DELETE FROM sessions WHERE expires_at <= ?"), {now});
}

// For example, request bytes 0A 1B give the mark "0a1b,".
QString SessionStore::abandonedMark(const QByteArray& request)
{
    return QString::fromLatin1(request.toHex()) + u',';
}

// For a non-empty request the pattern matches any abandoned text that contains the request's mark,
// for example %0a1b,%.
QString SessionStore::abandonedPattern(const QByteArray& request)
{
    // Hex digits hold no wildcard of LIKE; '-' is in no mark.
    return request.isEmpty() ? QStringLiteral("-") : u'%' + abandonedMark(request) + u'%';
}

std::optional<qint64> SessionStore::settleAccessRequest(const QByteArray& tokenHash,
                                                        const QByteArray& request)
{
    // seq is set only when the request reached this session's mailbox journal after the session
    // began. A NULL journal seq reads as 0, so it still counts as found.
    std::optional<qint64> seq;
    auto q = m_connection.run(
        QStringLiteral("SELECT journal.seq FROM journal, sessions WHERE sessions.token_hash = ? "
                       "AND journal.id > sessions.first_journal_id AND journal.mailbox = sessions.mailbox "
                       "AND journal.request = ?"),
        {tokenHash, request});
    if (q.next())
        seq = q.value(0).isNull() ? 0 : q.value(0).toLongLong();
    // The mark is appended whether or not the request was found in the journal.
    m_connection.run(QStringLiteral("UPDATE sessions SET abandoned = abandoned || ? WHERE token_hash = ?"),
                     {abandonedMark(request), tokenHash});
    return seq;
}

int SessionStore::abandonedRequests(const QByteArray& tokenHash)
{
    auto q =
        m_connection.run(QStringLiteral("SELECT abandoned FROM sessions WHERE token_hash = ?"), {tokenHash});
    // Each mark ends in exactly one comma and hex holds none, so the commas count the marks; a
    // missing session gives 0.
    return q.next() ? int(q.value(0).toString().count(u',')) : 0;
}

bool SessionStore::requestAbandoned(const QByteArray& tokenHash, const QByteArray& request)
{
    // next() is true when a row matched: the session exists and its text holds the mark.
    return m_connection
        .run(QStringLiteral("SELECT 1 FROM sessions WHERE token_hash = ? AND abandoned LIKE ?"),
             {tokenHash, abandonedPattern(request)})
        .next();
}

} // namespace msgserver
