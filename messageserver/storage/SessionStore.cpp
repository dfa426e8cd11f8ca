#include "messageserver/storage/SessionStore.h"

#include "messageserver/storage/StorageConnection.h"

namespace msgserver {

void SessionStore::insertSession(const StoredSession& s)
{
    m_connection.run(
        QStringLiteral("INSERT INTO sessions (token_hash, mailbox, community, selections, expires_at) "
                       "VALUES (?, ?, ?, ?, ?)"),
        {s.tokenHash, s.mailbox, s.community, QString::fromLatin1(s.selections.toBase64()), s.expiresAt});
}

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

} // namespace msgserver
