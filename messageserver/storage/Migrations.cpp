/*
 * Applies the connection's dialect SQL scripts in file-name order: the nth file is schema version
 * n, and each version applied is recorded in schema_version. run wraps the work between the
 * dialect's before and after statements, and a scope guard runs the after statements even when a
 * migration throws. It refuses a database whose version is above the scripts known. Each version
 * runs in its own transaction that first checks the version reached again. Two scripts, known by
 * their name endings, also have JournalStore rebuild journal data, the second hashing stored
 * documents through MessageStore.
 */
#include "messageserver/storage/Migrations.h"

#include "messageserver/storage/JournalStore.h"
#include "messageserver/storage/MessageStore.h"
#include "messageserver/storage/StorageConnection.h"
#include "wire/Error.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>

// The migrations live in the static library's resources, which must be
// registered by hand.
static void registerMigrations()
{
    Q_INIT_RESOURCE(storage);
}

namespace msgserver {

Migrations::Migrations(StorageConnection& connection, JournalStore& journal, MessageStore& messages)
    : m_connection(connection), m_journal(journal), m_messages(messages)
{
    registerMigrations();
    const QString folder = m_connection.dialect().migrations();
    // Sorted by name, so a file's position in the list is its version number.
    m_files = QDir(folder).entryList({QStringLiteral("*.sql")}, QDir::Files, QDir::Name);
    for (QString& file : m_files)
        file.prepend(folder);
}

void Migrations::run()
{
    Dialect& dialect = m_connection.dialect();
    // An empty string from the dialect means there is nothing to run.
    if (*dialect.beforeMigrations())
        m_connection.execute(QString::fromLatin1(dialect.beforeMigrations()));
    const auto giveBack = qScopeGuard([&] {
        try {
            if (*dialect.afterMigrations())
                m_connection.execute(QString::fromLatin1(dialect.afterMigrations()));
        } catch (const remote::Error&) {
            // A connection that is gone holds no lock any more.
        }
    });
    m_connection.execute(
        QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"));
    const int current = reached();
    if (current > latest())
        throw remote::Error(QStringLiteral("The database has schema version %1; this server knows up to %2")
                                .arg(current)
                                .arg(latest()));
    // With version 3 reached and 5 files, this applies 4 and then 5.
    for (int version = current + 1; version <= latest(); ++version)
        apply(version);
}

int Migrations::reached()
{
    auto q = m_connection.run(QStringLiteral("SELECT MAX(version) FROM schema_version"));
    // With no rows, MAX gives NULL, which reads as version 0.
    return q.next() ? q.value(0).toInt() : 0;
}

void Migrations::apply(int version)
{
    const QString path = m_files[version - 1];
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw remote::Error(QStringLiteral("Migration %1 is missing").arg(version));
    const QString script = QString::fromUtf8(file.readAll());
    m_connection.transaction([&] {
        if (reached() >= version)
            return; // another process applied it meanwhile
        // Statements are split at each semicolon, and lines that start with "--" are dropped
        // before running.
        for (const QString& statement : script.split(u';')) {
            QString sql;
            for (const QString& line : statement.split(u'\n')) {
                if (!line.trimmed().startsWith(QStringLiteral("--")))
                    sql += line + u'\n';
            }
            if (!sql.trimmed().isEmpty())
                m_connection.execute(sql);
        }
        if (path.endsWith(QStringLiteral("_journal_chain.sql")))
            m_journal.chainStoredEntries();
        if (path.endsWith(QStringLiteral("_journal_log.sql")))
            m_journal.buildLog([this](qint64 id, qint64 size) {
                return m_messages.documentSha256({id, size, {}});
            });
        // The version is recorded in the same transaction as its statements.
        m_connection.run(QStringLiteral("INSERT INTO schema_version (version) VALUES (?)"), {version});
    });
}

} // namespace msgserver
