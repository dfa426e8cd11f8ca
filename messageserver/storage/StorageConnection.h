#pragma once

#include "messageserver/storage/Dialect.h"
#include "messageserver/storage/StorageLocation.h"

#include <QSqlDatabase>
#include <QString>
#include <QVariant>
#include <any>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace msgserver {

// What a store keeps for the open transaction, so that it need not read and
// write the same row for every statement: written out before the commit,
// put back when a savepoint is undone, dropped when the transaction rolls
// back.
class TransactionState {
public:
    virtual ~TransactionState() = default;
    virtual void beforeCommit() = 0;
    virtual void forget() = 0;
    virtual std::any saved() const = 0;
    virtual void restore(const std::any& saved) = 0;
};

// One connection to the server's storage: a SQLite file (WAL, durable
// commits) or a PostgreSQL database (StorageLocation). It runs statements,
// prepared once each, and transactions; the stores (CommunityStore,
// MessageStore, SessionStore, JournalStore) hold the SQL of each concern
// over it. One object is for one thread at a time. Every failure throws
// remote::Error (DatabaseError where the database said why); a connection
// found lost is opened again at the next use.
class StorageConnection {
public:
    // How a connection starts. The administrator's commands and the server's
    // start open the location at once and bring it to the current schema.
    // The server's worker threads use the schema the server migrated, and a
    // database they cannot reach now is tried again at their next statement.
    enum class Start { OpenAndMigrate, Worker };

    // Opens the location: a file, or a postgresql:// URI.
    StorageConnection(const QString& location, Start start);
    ~StorageConnection();
    StorageConnection(const StorageConnection&) = delete;
    StorageConnection& operator=(const StorageConnection&) = delete;

    // Where the data lives, for messages (no password).
    QString path() const;
    bool isPostgres() const;
    Dialect& dialect() { return *m_dialect; }

    // A prepared statement in use; it is reset when this goes, which ends
    // its read of the database (a statement left active would keep the
    // connection on an old snapshot).
    class Query {
    public:
        explicit Query(Statement& statement) : m_statement(statement) {}
        ~Query() { m_statement.finish(); }
        Query(const Query&) = delete;
        Query& operator=(const Query&) = delete;
        bool next() { return m_statement.next(); }
        QVariant value(int column) const { return m_statement.value(column); }
        int numRowsAffected() const { return m_statement.numRowsAffected(); }

    private:
        Statement& m_statement;
    };

    // Prepares a statement once per connection and runs it with positional
    // values. A read outside a transaction that finds the connection gone is
    // run once more on a new one; a write is not, since whether it was done
    // is unknown.
    Query run(const QString& sql, const QVariantList& values = {});
    // Runs a statement once, unprepared: pragmas and migrations.
    void execute(const QString& sql);
    // Before an engine's own way of reading: a connection found gone is
    // opened again.
    void reopenIfLost();

    // Runs work in one transaction; rolls back when it throws. Nested calls
    // join the outermost transaction.
    void transaction(const std::function<void()>& work);
    // Runs work inside a savepoint of the current transaction: when it
    // throws, only its own changes are undone.
    void savepoint(const std::function<void()>& work);
    // Runs work that only reads on one consistent view of the data, however
    // others change it meanwhile.
    void readView(const std::function<void()>& work);
    bool inTransaction() const { return m_transactionDepth > 0; }

    // A store's state for the open transaction, for as long as the store
    // lives.
    void keep(TransactionState* state);
    void release(TransactionState* state);

    // Tests make the next commits fail, as a full disk would.
    static void setCommitFaultForTesting(std::function<bool()> fails);

private:
    friend class StorageCopy; // reads and writes tables whole, by their own columns

    Query runOnConnection(const QString& sql, const QVariantList& values);
    void begin(const char* statement);
    void open();
    void noticeLoss();
    void commit();
    void rollback();

    StorageLocation m_location;
    std::unique_ptr<Dialect> m_dialect;
    bool m_lost = false;
    QSqlDatabase m_db;
    QString m_connectionName;
    int m_transactionDepth = 0;
    std::vector<TransactionState*> m_states;
    std::unordered_map<QString, std::unique_ptr<Statement>> m_queries; // prepared once per connection
};

} // namespace msgserver
