/*
 * Picks the engine's dialect from the storage location, and gives the default ways to run a bare
 * statement and to tell whether a connection has gone.
 */
#include "messageserver/storage/Dialect.h"

#include "messageserver/storage/DatabaseError.h"
#include "messageserver/storage/PostgresDialect.h"
#include "messageserver/storage/SqliteDialect.h"

#include <QSqlError>
#include <QSqlQuery>

namespace msgserver {

std::unique_ptr<Dialect> Dialect::forLocation(const StorageLocation& location)
{
    // A PostgreSQL location gets its own dialect; any other location goes to SQLite.
    if (location.isPostgres())
        return std::make_unique<PostgresDialect>(location);
    return std::make_unique<SqliteDialect>(location);
}

void Dialect::execute(QSqlDatabase& db, const char* sql)
{
    QSqlQuery query(db);
    // A refused statement becomes a DatabaseError that carries the driver's text, or
    // sqlErrorText's description of the failure when the driver gave none.
    if (!query.exec(QString::fromLatin1(sql)))
        throw DatabaseError(QStringLiteral("Storage error: %1").arg(sqlErrorText(query.lastError())));
}

bool Dialect::lost(QSqlDatabase& db)
{
    // A closed handle counts as lost at once; an open one is probed with a trivial query, and if
    // that query fails the connection counts as lost too.
    if (!db.isOpen())
        return true;
    QSqlQuery probe(db);
    return !probe.exec(QStringLiteral("SELECT 1"));
}

} // namespace msgserver
