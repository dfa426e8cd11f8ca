#pragma once

#include "messageserver/storage/Statement.h"
#include "messageserver/storage/StorageLocation.h"

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>
#include <memory>
#include <optional>

namespace msgserver {

struct MessageCursor;
struct StoredDocument;

// What differs between the storage engines behind StorageConnection: how a
// connection opens, its migrations, how transactions begin, how a lost
// connection shows, how statements run (QtSql's driver, or the engine's own
// interface), and the two answers read piece by piece, which an engine may
// read its own faster way. The SQL is the same for both.
class Dialect {
public:
    virtual ~Dialect() = default;

    static std::unique_ptr<Dialect> forLocation(const StorageLocation& location);

    virtual QString driver() const = 0;
    // Before the connection opens: where to.
    virtual void configure(QSqlDatabase& db) const = 0;
    // After it opened: the engine's settings for this connection.
    virtual void prepare(QSqlDatabase& db) = 0;
    // The folder of this engine's migrations in the resources.
    virtual QString migrations() const = 0;
    // Statements run around the migrations, so that processes that start at
    // once on one database bring it to the schema one after another ("" for
    // none: each step's own transaction is lock enough).
    virtual const char* beforeMigrations() const { return ""; }
    virtual const char* afterMigrations() const { return ""; }

    // A statement prepared for many runs; through QtSql unless the engine
    // has a faster way. Throws DatabaseError.
    virtual std::unique_ptr<Statement> prepareStatement(QSqlDatabase& db, const QString& sql)
    {
        return std::make_unique<QtSqlStatement>(db, sql);
    }
    // Statements without results, run as they stand: transactions and
    // savepoints. Throws remote::Error.
    virtual void execute(QSqlDatabase& db, const char* sql);
    virtual const char* begin() const { return "BEGIN"; }
    // A transaction that only reads, on one view of the data throughout.
    virtual const char* beginReading() const { return "BEGIN"; }
    // After rows were written with their own numbers: the statement that
    // makes the engine hand out numbers above them in `column` ("" where
    // the engine does so by itself).
    virtual QString continueNumbering(const QString&, const QString&) const { return QString(); }
    // What a SELECT that reads a row to change it adds, so that concurrent
    // writers wait for each other ("" where transactions are serial anyway).
    virtual QString forUpdate() const { return QString(); }
    // After a failed statement: is the connection itself gone?
    virtual bool lost(QSqlDatabase& db);
    // The connection goes (it will be opened again).
    virtual void closing() {}

    // The message list and a document's pieces; nothing when the engine has
    // no way of its own, and MessageStore's portable SQL does it.
    virtual std::optional<bool> writeMessages(const QString&, bool, MessageCursor&, QByteArray&, qsizetype)
    {
        return std::nullopt;
    }
    virtual std::optional<qint64> writeDocument(const StoredDocument&, qint64, QByteArray&, qsizetype)
    {
        return std::nullopt;
    }

protected:
    explicit Dialect(const StorageLocation& location) : m_location(location) {}
    StorageLocation m_location;
};

} // namespace msgserver
