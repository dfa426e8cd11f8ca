#pragma once

#include "messageserver/storage/Statement.h"

struct sqlite3;
struct sqlite3_stmt;

namespace msgserver {

// Throws DatabaseError: "Storage error: WHAT: " and what SQLite said last.
[[noreturn]] void failOnSqlite(sqlite3* handle, const QString& what);

// A statement on SQLite's own interface. Values go in and come out as
// QtSql's SQLite driver has them (the stores read rows the same either
// way), without its bookkeeping, which costs a short statement as much
// processor time as SQLite's own work.
class SqliteStatement : public Statement {
public:
    SqliteStatement(sqlite3* handle, const QString& sql);
    ~SqliteStatement() override;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    void exec(const QVariantList& values) override;
    bool next() override;
    QVariant value(int column) const override;
    int numRowsAffected() const override;
    void finish() override;

private:
    void bind(int place, const QVariant& value);

    sqlite3* m_handle;
    sqlite3_stmt* m_statement = nullptr;
    bool m_firstRowWaiting = false; // exec() stepped onto it
    bool m_onRow = false;
    bool m_done = true;
};

} // namespace msgserver
