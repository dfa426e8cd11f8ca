#pragma once

#include "messageserver/storage/Dialect.h"

#include <QList>

struct sqlite3;
struct sqlite3_stmt;

namespace msgserver {

// One SQLite file in WAL mode with durable commits. The message list and the
// documents are read with SQLite's own interface, straight into the frames
// that carry them: no value per cell, and a document's pieces copied once.
class SqliteDialect : public Dialect {
public:
    // Pages of new files. A document is read a page per system call: with
    // 16 KiB pages rather than SQLite's 4 KiB, reading one takes a fifth less
    // processor time, and a journal entry's commit costs the same.
    static constexpr int PageSize = 16384;

    explicit SqliteDialect(const StorageLocation& location) : Dialect(location) {}
    ~SqliteDialect() override;

    QString driver() const override { return QStringLiteral("QSQLITE"); }
    void configure(QSqlDatabase& db) const override;
    void prepare(QSqlDatabase& db) override;
    QString migrations() const override { return QStringLiteral(":/messageserver/sql/sqlite/"); }
    // Each step holds the file's write lock (BEGIN IMMEDIATE); another
    // process's step may take long (a journal to chain), so a start waits for
    // it as long as it takes rather than the usual few seconds.
    const char* beforeMigrations() const override { return "PRAGMA busy_timeout=3600000"; }
    const char* afterMigrations() const override { return "PRAGMA busy_timeout=5000"; }
    std::unique_ptr<Statement> prepareStatement(QSqlDatabase& db, const QString& sql) override;
    void execute(QSqlDatabase& db, const char* sql) override;
    // The write lock is taken at once, so that a transaction never waits for
    // it half-way.
    const char* begin() const override { return "BEGIN IMMEDIATE"; }
    bool lost(QSqlDatabase&) override { return false; }
    void closing() override;

    std::optional<bool> writeMessages(const QString& mailbox, bool unreadOnly, MessageCursor& cursor,
                                      QByteArray& out, qsizetype budget) override;
    std::optional<qint64> writeDocument(const StoredDocument& document, qint64 offset, QByteArray& out,
                                        qsizetype budget) override;

private:
    sqlite3_stmt* statement(int slot, const char* sql);

    sqlite3* m_handle = nullptr;
    QList<sqlite3_stmt*> m_statements;
};

} // namespace msgserver
