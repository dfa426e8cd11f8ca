#include "messageserver/storage/PostgresDialect.h"

#include "messageserver/storage/DatabaseError.h"

#include <QSqlError>
#include <QSqlQuery>

namespace msgserver {

void PostgresDialect::configure(QSqlDatabase& db) const
{
    if (!m_location.host.isEmpty())
        db.setHostName(m_location.host);
    if (m_location.port > 0)
        db.setPort(m_location.port);
    if (!m_location.user.isEmpty())
        db.setUserName(m_location.user);
    db.setDatabaseName(m_location.database);
    // A database that does not answer is an error after a while, not a hang.
    QStringList options = {QStringLiteral("connect_timeout=10")};
    for (auto it = m_location.options.cbegin(); it != m_location.options.cend(); ++it) {
        if (it.key() == u"connect_timeout")
            options.removeFirst();
        options << it.key() + u'=' + it.value();
    }
    db.setConnectOptions(options.join(u';'));
}

void PostgresDialect::prepare(QSqlDatabase& db)
{
    QSqlQuery query(db);
    // A journal entry is on disk before its caller hears of it, whatever the
    // database's own default.
    for (const char* setting : {"SET synchronous_commit TO on", "SET client_min_messages TO warning"}) {
        if (!query.exec(QString::fromLatin1(setting)))
            throw DatabaseError(QStringLiteral("Storage error: %1").arg(query.lastError().text()));
    }
}

} // namespace msgserver
