#pragma once

#include <QMap>
#include <QString>

namespace msgserver {

// Where the server keeps its data, as `--db` names it: a SQLite file, or a
// PostgreSQL database given in libpq's URI form
// (postgresql://user@host:port/dbname?param=value). A password never comes
// on the command line: libpq takes it from PGPASSWORD or ~/.pgpass.
struct StorageLocation {
    enum class Kind { Sqlite, Postgres };
    Kind kind = Kind::Sqlite;
    QString file; // SQLite
    QString host; // PostgreSQL: a name, an address or a socket folder; empty for libpq's default
    int port = 0; // 0 for libpq's default
    QString user;
    QString database;
    QMap<QString, QString> options; // further libpq settings, e.g. sslmode

    // Throws remote::Error with a message for the administrator.
    static StorageLocation parse(const QString& text);

    bool isPostgres() const { return kind == Kind::Postgres; }
    // The same place, for messages: never a password.
    QString describe() const;
    // A key that tells one place from another (per-thread connections).
    QString key() const;
};

} // namespace msgserver
