/*
 * Holds one storage connection: it opens the location through the dialect, caches a prepared
 * Statement per SQL text, and runs transactions, savepoints and read views with m_transactionDepth
 * as the nesting count. When a failure happens outside any transaction and the dialect reports the
 * connection lost, m_lost is set, and the next call to reopenIfLost() drops every cached statement
 * and opens the connection again. Stores register TransactionState objects, which are flushed
 * before each commit, restored when a savepoint is undone, and forgotten at commit or rollback.
 */
#include "messageserver/storage/StorageConnection.h"

#include "messageserver/storage/DatabaseError.h"
#include "wire/Error.h"

#include <QScopeGuard>
#include <QSqlError>
#include <QUuid>

#include <algorithm>

namespace msgserver {

namespace {

// One per process, shared by every connection.
std::function<bool()> commitFault;

[[noreturn]] void fail(const QString& what, const QSqlError& error)
{
    throw DatabaseError(QStringLiteral("%1: %2").arg(what, sqlErrorText(error)));
}

} // namespace

StorageConnection::StorageConnection(const QString& location, Start start)
    : m_location(StorageLocation::parse(location)), m_dialect(Dialect::forLocation(m_location)),
      m_connectionName(QStringLiteral("tamarel-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    m_db = QSqlDatabase::addDatabase(m_dialect->driver(), m_connectionName);
    if (!m_db.isValid())
        throw remote::Error(QStringLiteral("The database driver %1 is missing (on Debian, the package "
                                           "libqt6sql6-sqlite or libqt6sql6-psql has it)")
                                .arg(m_dialect->driver()));
    m_dialect->configure(m_db);
    // A worker whose database can't be reached still starts; it is marked lost so that its first
    // statement tries to open it again.
    if (start == Start::Worker) {
        try {
            open();
        } catch (const remote::Error&) {
            m_lost = true; // tried again at the first statement
        }
        return;
    }
    open();
}

StorageConnection::~StorageConnection()
{
    // Cached statements go first, then the dialect's, both before the handle closes; the last
    // handle to the connection is dropped before it is removed by name.
    m_queries.clear();
    m_dialect->closing();
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connectionName);
}

QString StorageConnection::path() const
{
    return m_location.describe();
}

bool StorageConnection::isPostgres() const
{
    return m_location.isPostgres();
}

void StorageConnection::open()
{
    if (!m_db.open())
        fail(QStringLiteral("Cannot open the database %1").arg(m_location.describe()), m_db.lastError());
    m_dialect->prepare(m_db);
    m_lost = false;
}

// A connection found gone is opened again at the next statement: the
// request that found it failed, the next one finds the database back.
void StorageConnection::reopenIfLost()
{
    if (!m_lost)
        return;
    // The cached statements belong to the old connection, so they are dropped and prepared again
    // on the new one.
    m_queries.clear();
    m_dialect->closing();
    m_db.close();
    open();
}

void StorageConnection::noticeLoss()
{
    // Inside a transaction a loss is not recorded, so nothing is retried half-way through it.
    if (m_transactionDepth == 0 && m_dialect->lost(m_db))
        m_lost = true;
}

void StorageConnection::setCommitFaultForTesting(std::function<bool()> fails)
{
    commitFault = std::move(fails);
}

void StorageConnection::keep(TransactionState* state)
{
    m_states.push_back(state);
}

void StorageConnection::release(TransactionState* state)
{
    m_states.erase(std::remove(m_states.begin(), m_states.end(), state), m_states.end());
}

void StorageConnection::execute(const QString& sql)
{
    QSqlQuery query(m_db);
    if (!query.exec(sql))
        fail(QStringLiteral("Storage error"), query.lastError());
}

StorageConnection::Query StorageConnection::run(const QString& sql, const QVariantList& values)
{
    reopenIfLost();
    try {
        return runOnConnection(sql, values);
    } catch (const remote::Error&) {
        // Only reads are retried, and only when the failure marked the connection lost, which
        // never happens inside a transaction.
        if (!m_lost || !sql.startsWith(QStringLiteral("SELECT ")))
            throw;
    }
    reopenIfLost();
    return runOnConnection(sql, values);
}

StorageConnection::Query StorageConnection::runOnConnection(const QString& sql, const QVariantList& values)
{
    // Looking the SQL up creates an empty entry; on a failed prepare it is erased, so the next
    // call prepares again.
    std::unique_ptr<Statement>& cached = m_queries[sql];
    if (!cached) {
        try {
            cached = m_dialect->prepareStatement(m_db, sql);
        } catch (const remote::Error&) {
            m_queries.erase(sql);
            noticeLoss();
            throw;
        }
    }
    Statement& statement = *cached;
    try {
        statement.exec(values);
    } catch (const remote::Error&) {
        noticeLoss();
        throw;
    }
    // The Query points at the cached statement and resets it when it goes out of scope, so two
    // Query objects for the same SQL must not be alive together.
    return Query(statement);
}

// Nothing has happened yet when a transaction cannot begin: on a connection
// found gone, it begins once more on a new one.
void StorageConnection::begin(const char* statement)
{
    reopenIfLost();
    try {
        m_dialect->execute(m_db, statement);
        return;
    } catch (const remote::Error&) {
        noticeLoss();
        if (!m_lost)
            throw;
    }
    reopenIfLost();
    try {
        m_dialect->execute(m_db, statement);
    } catch (...) {
        noticeLoss();
        throw;
    }
}

void StorageConnection::transaction(const std::function<void()>& work)
{
    if (m_transactionDepth > 0) {
        ++m_transactionDepth;
        try {
            work();
        } catch (...) {
            --m_transactionDepth;
            throw;
        }
        --m_transactionDepth;
        return;
    }
    begin(m_dialect->begin());
    // The depth is set only after BEGIN succeeded, so a failed begin leaves the connection outside
    // any transaction.
    m_transactionDepth = 1;
    try {
        work();
        commit();
    } catch (...) {
        // The depth goes back to 0 before rollback, so a connection lost during it can be noticed.
        m_transactionDepth = 0;
        rollback();
        throw;
    }
    m_transactionDepth = 0;
}

void StorageConnection::commit()
{
    // Every state is written out before any is forgotten, since writing one may still use the
    // others.
    for (TransactionState* state : m_states)
        state->beforeCommit();
    for (TransactionState* state : m_states)
        state->forget();
    if (commitFault && commitFault())
        throw remote::Error(QStringLiteral("Storage error: cannot commit (a fault made for testing)"));
    // A failing COMMIT throws back into transaction(), which rolls back.
    m_dialect->execute(m_db, "COMMIT");
}

void StorageConnection::rollback()
{
    for (TransactionState* state : m_states)
        state->forget();
    try {
        m_dialect->execute(m_db, "ROLLBACK");
    } catch (const remote::Error&) {
        noticeLoss(); // nothing to undo where the connection is gone
    }
}

void StorageConnection::savepoint(const std::function<void()>& work)
{
    // Savepoints nest by name: the innermost of a name is the one meant.
    m_dialect->execute(m_db, "SAVEPOINT work");
    std::vector<std::any> before; // what the work undone gives back
    before.reserve(m_states.size());
    for (const TransactionState* state : m_states)
        before.push_back(state->saved());
    try {
        work();
    } catch (...) {
        for (size_t i = 0; i < m_states.size(); ++i)
            m_states[i]->restore(before[i]);
        // The states are put back before the SQL is undone; RELEASE then removes the savepoint
        // itself, which ROLLBACK TO keeps.
        m_dialect->execute(m_db, "ROLLBACK TO work");
        m_dialect->execute(m_db, "RELEASE work");
        throw;
    }
    m_dialect->execute(m_db, "RELEASE work");
}

void StorageConnection::readView(const std::function<void()>& work)
{
    begin(m_dialect->beginReading());
    // Counts as a transaction, so a loss inside is not noticed and reads are not retried.
    ++m_transactionDepth;
    // Runs after work even when it throws, so the read view always ends.
    const auto end = qScopeGuard([this] {
        --m_transactionDepth;
        try {
            m_dialect->execute(m_db, "ROLLBACK"); // nothing was changed
        } catch (const remote::Error&) {
            noticeLoss();
        }
    });
    work();
}

} // namespace msgserver
