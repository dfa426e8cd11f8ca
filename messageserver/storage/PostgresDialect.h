#pragma once

#include "messageserver/storage/Dialect.h"
#include "messageserver/storage/PostgresStatement.h"

namespace msgserver {

// A PostgreSQL database through Qt's driver (libpq): host, port, user and
// database from the location, the password from PGPASSWORD or ~/.pgpass.
// Commits are durable with PostgreSQL's own defaults; rows that several
// server processes change alike are locked for the transaction. Statements
// run on libpq itself, on the connection that Qt's driver opened.
class PostgresDialect : public Dialect {
public:
    explicit PostgresDialect(const StorageLocation& location) : Dialect(location) {}

    QString driver() const override { return QStringLiteral("QPSQL"); }
    void configure(QSqlDatabase& db) const override;
    void prepare(QSqlDatabase& db) override;
    QString migrations() const override { return QStringLiteral(":/messageserver/sql/postgres/"); }
    // A lock of this database's own, held by the connection until given
    // back (or until the process ends): "tamarel" in ASCII is its key.
    const char* beforeMigrations() const override { return "SELECT pg_advisory_lock(32758219712652652)"; }
    const char* afterMigrations() const override { return "SELECT pg_advisory_unlock(32758219712652652)"; }
    QString forUpdate() const override { return QStringLiteral(" FOR UPDATE"); }
    std::unique_ptr<Statement> prepareStatement(QSqlDatabase& db, const QString& sql) override;
    void execute(QSqlDatabase& db, const char* sql) override;
    bool lost(QSqlDatabase& db) override;
    void closing() override { m_link = PostgresLink(); }
    const char* beginReading() const override { return "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"; }
    QString continueNumbering(const QString& table, const QString& column) const override
    {
        return QStringLiteral("SELECT setval(pg_get_serial_sequence('%1', '%2'), "
                              "COALESCE((SELECT MAX(%2) FROM %1), 0) + 1, false)")
            .arg(table, column);
    }

private:
    PostgresLink m_link;
};

} // namespace msgserver
