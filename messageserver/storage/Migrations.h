#pragma once

#include <QStringList>

namespace msgserver {

class JournalStore;
class MessageStore;
class StorageConnection;

// Brings a database to the schema this server knows. Each engine has its
// SQL files in the resources (sql/sqlite, sql/postgres), one per schema
// version, in name order (001_…, 002_…); the table schema_version records
// the versions applied. Each version is applied in a transaction of its own,
// which looks again at the version reached: processes that start at once on
// one database take turns (an advisory lock on PostgreSQL, the file's write
// lock on SQLite), and each step is applied once.
class Migrations {
public:
    Migrations(StorageConnection& connection, JournalStore& journal, MessageStore& messages);

    // The schema version this server brings its databases to.
    int latest() const { return int(m_files.size()); }
    void run();

private:
    int reached();
    void apply(int version);

    StorageConnection& m_connection;
    JournalStore& m_journal;
    MessageStore& m_messages;
    QStringList m_files;
};

} // namespace msgserver
