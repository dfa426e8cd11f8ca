#pragma once

#include "messageserver/storage/Database.h"

#include <QProcess>
#include <QTemporaryDir>
#include <memory>

// A real tamarel-server on a loopback address of the test's own, with a fresh
// database. The data is written through the server's storage class; the
// server itself runs as a separate process, so that tests can kill it.
class TestServer {
public:
    enum class Engine { Sqlite, Postgres };

    // On the engine that the suite runs on (onPostgres()), or on the one named.
    explicit TestServer(const QString& address);
    TestServer(const QString& address, Engine engine);
    // A second server on the database of another, as one more process on the
    // same file (or PostgreSQL database) would be.
    TestServer(const QString& address, const QString& databasePath);

    // A loopback address that no other running process of this kind holds:
    // derived from our process id, so that two copies of the suite on one
    // machine never meet. `slot` gives further addresses of our own.
    static QString uniqueAddress(int slot = 0);
    ~TestServer();

    QString address() const { return m_address; }
    // Where the server keeps its data: a SQLite file of its own, or, when the
    // suite runs on PostgreSQL (TAMAREL_TEST_BACKEND=postgres, with the
    // cluster that TAMAREL_TEST_PG names), a database of its own there; or
    // another server's, when this one was made to share it.
    QString databasePath() const { return m_location; }
    static bool onPostgres();
    // Whether a PostgreSQL cluster is there for the tests (TAMAREL_TEST_PG).
    static bool postgresAvailable();
    // The journal's key file: beside a SQLite file; for PostgreSQL, one file
    // per database, which every server on it is given (--key).
    QString keyPath() const;
    QString folder() const { return m_dir.path(); }
    QString logPath() const { return m_dir.filePath(QStringLiteral("server.log")); }
    msgserver::Database& db();

    void addCommunity(int number, const QString& name = QString(), const QString& information = QString());
    void addMailbox(const QString& code, const QString& password,
                    const QString& owner = QStringLiteral("Owner"),
                    const QString& language = QStringLiteral("es"));
    // Publishes one message to one mailbox; returns its number.
    int publish(const QString& mailbox, const QString& subject, const QString& type = QStringLiteral("N"),
                const QString& documentName = QString(), const QByteArray& pdf = QByteArray(),
                const QDateTime& generated = QDateTime::currentDateTimeUtc());
    QList<msgserver::JournalEntry> journal(const msgserver::JournalFilter& filter = {});

    // Starts serving every community and waits until the server says it
    // listens on each port: only then is the port ours and not another's.
    void start(const QStringList& extraArguments = {});
    // Kills the server at once, as a crash would.
    void kill();
    bool running() const;
    // Sends a signal to the server process (SIGSTOP freezes it mid-call).
    void signal(int signalNumber);
    // The server's process id, 0 when it is not running; for signals sent
    // from another thread.
    qint64 processId() const;
    // The server process's resident memory now, and at its peak, in KiB.
    qint64 residentKiB() const { return statusKiB("VmRSS:"); }
    qint64 peakKiB() const { return statusKiB("VmHWM:"); }
    // Starts counting the peak anew.
    void resetPeak() const;
    // How many times the log says `text`.
    int logCount(const QString& text) const;

    // Runs a statement on the server's data from the outside, as a broken or
    // hostile administrator might; the first row's values.
    QVariantList sql(const QString& statement, const QVariantList& values = {}) const;
    // The journal put back as it was at its stored head of `size` entries,
    // as a backup of then restored: the later entries and heads are gone.
    // The server must be stopped.
    void restoreJournalTo(qint64 size) const;
    // On PostgreSQL: every connection to the server's database is cut, and
    // none is let in while unreachable, as when the database server is
    // down; nothing on SQLite.
    void setReachable(bool reachable);
    // Whether the stored data is whole (SQLite's integrity check).
    bool intact() const;
    // Whether some connection still holds an old view of the data (a reader
    // that would keep SQLite's log from being checkpointed, a transaction
    // left open on PostgreSQL).
    bool snapshotsHeld() const;

    // A connection of the caller's own, named `name`, to a SQLite file or a
    // PostgreSQL database, opened.
    static QSqlDatabase openDatabase(const msgserver::StorageLocation& location, const QString& name);

    // Runs a tamarel-server command on this database; returns the exit code.
    static int runCommand(const QStringList& arguments, const QByteArray& input = QByteArray(),
                          QByteArray* output = nullptr, QByteArray* errors = nullptr);
    // The same, with what it printed as text.
    struct CommandOutput {
        int exitCode = -1;
        QString out;
        QString err;
    };
    static CommandOutput command(const QStringList& arguments, const QByteArray& input = QByteArray());
    static QString serverProgram();

private:
    qint64 statusKiB(const char* key) const;

    QString m_address;
    QTemporaryDir m_dir;
    QString m_location;
    QString m_postgresDatabase; // created for this server, dropped with it
    std::unique_ptr<msgserver::Database> m_db;
    std::unique_ptr<QProcess> m_process;
};
