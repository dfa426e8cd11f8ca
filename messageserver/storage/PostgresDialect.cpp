#include "messageserver/storage/PostgresDialect.h"

#include "messageserver/storage/DatabaseError.h"

#include <QSqlDriver>
#include <QSqlError>

#include <libpq-fe.h>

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

namespace {

// What the database says outside an answer (a connection ended by its
// administrator, say) goes to Qt's log, which the server's own log takes,
// rather than to standard error without a time.
void noticeToLog(void*, const char* message)
{
    qWarning("PostgreSQL: %s", message);
}

} // namespace

void PostgresDialect::prepare(QSqlDatabase& db)
{
    // Qt names the handle's type by libpq's struct ("pg_conn*").
    const QVariant handle = db.driver()->handle();
    if (!handle.isValid() ||
        (qstrcmp(handle.typeName(), "pg_conn*") != 0 && qstrcmp(handle.typeName(), "PGconn*") != 0))
        throw DatabaseError(QStringLiteral("Storage error: Qt's PostgreSQL driver gave no libpq connection"));
    m_link = PostgresLink();
    m_link.connection = *static_cast<PGconn* const*>(handle.constData());
    PQsetNoticeProcessor(m_link.connection, noticeToLog, nullptr);
    // A journal entry is on disk before its caller hears of it, whatever the
    // database's own default.
    m_link.execute("SET synchronous_commit TO on");
    m_link.execute("SET client_min_messages TO warning");
}

std::unique_ptr<Statement> PostgresDialect::prepareStatement(QSqlDatabase&, const QString& sql)
{
    return std::make_unique<PostgresStatement>(m_link, sql);
}

void PostgresDialect::execute(QSqlDatabase&, const char* sql)
{
    m_link.execute(sql);
}

bool PostgresDialect::lost(QSqlDatabase&)
{
    if (!m_link.connection || PQstatus(m_link.connection) == CONNECTION_BAD)
        return true;
    try {
        m_link.execute("SELECT 1");
        return false;
    } catch (const DatabaseError&) {
        return true;
    }
}

} // namespace msgserver
