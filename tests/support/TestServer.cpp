/*
 * Gives each test a server process of its own on a private data store, and lets the test fill,
 * inspect and tamper with that store from outside. The constructor picks the store: a SQLite file
 * in a temporary folder, or a new PostgreSQL database on the cluster that the environment names.
 * Test data goes in through a Database object made on first use, while sql() and the helpers built
 * on it open a throwaway connection for each statement. start() launches the server binary on the
 * store and address, then watches its log until every community's port is announced, so
 * communities must be added before start() is called.
 */
#include "TestServer.h"

#include "TestHelpers.h"

#include "messageserver/core/PasswordHasher.h"
#include "messageserver/proof/KeptHead.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <csignal>
#include <sys/prctl.h>

namespace {

// Runs statements on a database of a given location, through a connection
// of its own.
class Outside {
public:
    // Each instance registers a connection under a new name (outside-1, outside-2, …), so it never
    // collides with the test's own connections or with another instance; the name is removed again
    // when the instance is destroyed.
    explicit Outside(const msgserver::StorageLocation& location)
        : m_name(QStringLiteral("outside-%1").arg(++s_count))
    {
        TestServer::openDatabase(location, m_name);
    }
    ~Outside() { QSqlDatabase::removeDatabase(m_name); }

    // Only the first row comes back. A failed statement is logged as a warning rather than thrown,
    // so the caller gets an empty list both on failure and when there are no rows.
    QVariantList run(const QString& statement, const QVariantList& values = {}) const
    {
        QVariantList row;
        QSqlQuery query(QSqlDatabase::database(m_name));
        // Statements without values run unprepared: PostgreSQL prepares no
        // CREATE DATABASE.
        bool ran = false;
        if (values.isEmpty()) {
            ran = query.exec(statement);
        } else {
            query.prepare(statement);
            // Values bind in order to the statement's ? placeholders.
            for (const QVariant& v : values)
                query.addBindValue(v);
            ran = query.exec();
        }
        if (!ran)
            qWarning("%s: %s", qPrintable(statement), qPrintable(query.lastError().text()));
        else if (query.next()) {
            for (int i = 0; i < query.record().count(); ++i)
                row << query.value(i);
        }
        return row;
    }

private:
    QString m_name;
    // Shared by every instance and only ever increased, so no connection name repeats within the
    // process.
    static inline int s_count = 0;
};

// A suite told to run on PostgreSQL without a cluster to run on is skipped
// as a whole, and says why (CTest counts exit code 77 as skipped).
[[maybe_unused]] const bool clusterChecked = [] {
    // The lambda runs once, when this variable is initialised; std::_Exit ends the process at
    // once, without destructors or atexit handlers.
    if (qgetenv("TAMAREL_TEST_BACKEND") == "postgres" && qEnvironmentVariableIsEmpty("TAMAREL_TEST_PG")) {
        std::fprintf(stderr, "Skipped: no PostgreSQL cluster for the tests (TAMAREL_TEST_PG is not set); "
                             "scripts/test.sh starts one\n");
        std::_Exit(77);
    }
    return true;
}();

// The administrative target used to create, drop and lock the per-server databases.
msgserver::StorageLocation cluster()
{
    return msgserver::StorageLocation::parse(QString::fromLocal8Bit(qgetenv("TAMAREL_TEST_PG")));
}

} // namespace

// The driver follows the location. PostgreSQL gets the host, the user and the database, and a port
// only when it is nonzero, so zero keeps the driver's default. SQLite gets the file name. The
// connection comes back as open() left it, and the caller can check isOpen().
QSqlDatabase TestServer::openDatabase(const msgserver::StorageLocation& location, const QString& name)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(
        location.isPostgres() ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE"), name);
    if (location.isPostgres()) {
        db.setHostName(location.host);
        if (location.port)
            db.setPort(location.port);
        db.setUserName(location.user);
        db.setDatabaseName(location.database);
    } else {
        db.setDatabaseName(location.file);
    }
    db.open();
    return db;
}

// Reads only the backend choice. The startup check above exits the process whenever postgres is
// chosen without a cluster, so whenever this returns true, postgresAvailable() does too.
bool TestServer::onPostgres()
{
    return qgetenv("TAMAREL_TEST_BACKEND") == "postgres";
}

bool TestServer::postgresAvailable()
{
    return !qEnvironmentVariableIsEmpty("TAMAREL_TEST_PG");
}

TestServer::TestServer(const QString& address)
    : TestServer(address, onPostgres() ? Engine::Postgres : Engine::Sqlite)
{}

// For SQLite the file sits in this object's temporary folder and is created on first open. For
// PostgreSQL a new database is created at once, and m_location becomes a URL pointing at it.
TestServer::TestServer(const QString& address, Engine engine) : m_address(address)
{
    if (engine == Engine::Sqlite) {
        m_location = m_dir.filePath(QStringLiteral("server.db"));
        return;
    }
    // The key file is named after the database and kept in the shared
    // temporary folder, where files of a test that died stay behind: the
    // random part keeps a later process with the same id off them.
    static int count = 0;
    // Example: for process 4321, the first server, and random value 0xa1b2c3 this gives
    // tamarel_4321_1_00a1b2c3. Padding keeps the hex part at 8 digits. The name goes unquoted into
    // SQL statements, so it holds only lowercase letters, digits and underscores.
    m_postgresDatabase = QStringLiteral("tamarel_%1_%2_%3")
                             .arg(QCoreApplication::applicationPid())
                             .arg(++count)
                             .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    const msgserver::StorageLocation base = cluster();
    // With no values, run() executes this unprepared. A failure is only logged.
    Outside(base).run(QStringLiteral("CREATE DATABASE %1").arg(m_postgresDatabase));
    m_location = QStringLiteral("postgresql://%1@/%2?host=%3&port=%4")
                     .arg(base.user, m_postgresDatabase, base.host)
                     .arg(base.port);
}

// Uses another server's location without owning it: m_postgresDatabase stays empty, so the
// destructor neither drops that database nor removes its key files.
TestServer::TestServer(const QString& address, const QString& databasePath)
    : m_address(address), m_location(databasePath)
{}

// Example: pid 300000 (0x493E0) gives a second byte of 10 + 4 = 14, then 0x93 and 0xE0, so
// 127.14.147.224. Slot 1 gives 127.78.147.224. The second byte stays below 256 for slots 0 to 2.
QString TestServer::uniqueAddress(int slot)
{
    // Process ids stay below 2^22: 6 bits for the second byte, 8 for each of
    // the last two. Slots move the second byte by 64.
    const quint32 pid = quint32(QCoreApplication::applicationPid());
    const int second = 10 + int((pid >> 16) & 63) + 64 * slot;
    return QStringLiteral("127.%1.%2.%3").arg(second).arg((pid >> 8) & 255).arg(pid & 255);
}

// The order matters. The process is killed and the test's Database released before the drop, and
// FORCE ends any session still attached. The SQLite file and the log go when m_dir is destroyed,
// after this body.
TestServer::~TestServer()
{
    kill();
    m_db.reset();
    if (!m_postgresDatabase.isEmpty()) {
        Outside(cluster()).run(
            QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(m_postgresDatabase));
        const QString head = msgserver::KeptHead::pathFor(keyPath());
        for (const QString& file : {keyPath(), head, msgserver::KeptHead::lockPathFor(head)})
            QFile::remove(file);
    }
}

// The frontier is read first, from the head whose size matches exactly. That row survives the
// deletes, which remove only greater sizes. Without such a head the frontier is an empty byte
// array. Each statement runs on its own connection, outside any shared transaction.
void TestServer::restoreJournalTo(qint64 size) const
{
    const QByteArray frontier =
        sql(QStringLiteral("SELECT frontier FROM journal_heads WHERE size = ?"), {size})
            .value(0)
            .toByteArray();
    sql(QStringLiteral("DELETE FROM journal WHERE seq > ?"), {size});
    sql(QStringLiteral("DELETE FROM journal_heads WHERE size > ?"), {size});
    sql(QStringLiteral("UPDATE journal_log SET size = ?, frontier = ? WHERE id = 1"), {size, frontier});
}

// Parses the location again on each call and opens a fresh connection that is gone when the call
// returns, so nothing stays open between calls.
QVariantList TestServer::sql(const QString& statement, const QVariantList& values) const
{
    return Outside(msgserver::StorageLocation::parse(m_location)).run(statement, values);
}

// Connections are refused first and the existing ones cut second, so a cut client cannot reconnect
// in between. A server made on another's database has no database of its own and does nothing
// here.
void TestServer::setReachable(bool reachable)
{
    if (m_postgresDatabase.isEmpty())
        return;
    const Outside postgres(cluster());
    postgres.run(QStringLiteral("ALTER DATABASE %1 ALLOW_CONNECTIONS %2")
                     .arg(m_postgresDatabase, reachable ? QStringLiteral("true") : QStringLiteral("false")));
    if (!reachable)
        postgres.run(
            QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = ?"),
            {m_postgresDatabase});
}

bool TestServer::intact() const
{
    if (msgserver::StorageLocation::parse(m_location).isPostgres())
        return true; // PostgreSQL keeps its own files whole
    return sql(QStringLiteral("PRAGMA integrity_check")).value(0).toString() == u"ok";
}

// On PostgreSQL, LIKE also catches sessions in the "idle in transaction (aborted)" state. On
// SQLite, the first column of wal_checkpoint is nonzero when the checkpoint was blocked. The check
// itself truncates the log when it succeeds.
bool TestServer::snapshotsHeld() const
{
    const msgserver::StorageLocation location = msgserver::StorageLocation::parse(m_location);
    if (location.isPostgres()) {
        return sql(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE datname = ? "
                                  "AND state LIKE 'idle in transaction%'"),
                   {location.database})
                   .value(0)
                   .toInt() > 0;
    }
    return sql(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")).value(0).toInt() != 0;
}

// Created on first use from the location string. The destructor releases it before the PostgreSQL
// database is dropped.
msgserver::Database& TestServer::db()
{
    if (!m_db)
        m_db = std::make_unique<msgserver::Database>(databasePath());
    return *m_db;
}

void TestServer::addCommunity(int number, const QString& name, const QString& information)
{
    db().addCommunity(number, name.isEmpty() ? QStringLiteral("Comunidad %1").arg(number) : name,
                      information);
}

// The community number is characters 1 to 3 of the code: "B003X" gives 3, and non-digits give 0.
// Only the hash of the password is stored.
void TestServer::addMailbox(const QString& code, const QString& password, const QString& owner,
                            const QString& language)
{
    db().addMailbox(
        {code, code.mid(1, 3).toInt(), owner, language, msgserver::PasswordHasher::hash(password)});
}

// The PDF is copied into a local array and read through a QBuffer that lives only until publish()
// returns. A document is attached only when a name is given. The single mailbox yields one number,
// the first.
int TestServer::publish(const QString& mailbox, const QString& subject, const QString& type,
                        const QString& documentName, const QByteArray& pdf, const QDateTime& generated)
{
    msgserver::NewMessage m;
    m.mailbox = mailbox;
    m.subject = subject;
    m.body = QStringLiteral("Texto de ") + subject;
    m.generated = generated;
    m.type = type;
    m.property = QStringLiteral("Portal 1");
    m.employee = QStringLiteral("Lucía");
    QByteArray bytes = pdf;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    std::optional<msgserver::DocumentSource> document;
    if (!documentName.isEmpty())
        document = msgserver::DocumentSource{documentName, &buffer};
    return db().publish({mailbox}, m, document).first();
}

QList<msgserver::JournalEntry> TestServer::journal(const msgserver::JournalFilter& filter)
{
    return db().journal(filter);
}

QString TestServer::serverProgram()
{
    return QString::fromLocal8Bit(qgetenv("TAMAREL_SERVER_BIN"));
}

// For PostgreSQL the path depends only on the database name, so every server on that database,
// including one made with the sharing constructor, is given the same key file.
QString TestServer::keyPath() const
{
    const msgserver::StorageLocation location = msgserver::StorageLocation::parse(m_location);
    if (!location.isPostgres())
        return m_location + QStringLiteral(".journal-key");
    return QDir::temp().filePath(location.database + QStringLiteral(".journal-key"));
}

void TestServer::start(const QStringList& extraArguments)
{
    kill();
    const QList<int> communities = db().communities();
    // Only what this run of the server writes counts.
    const qint64 logStart = QFileInfo(logPath()).size();
    m_process = std::make_unique<QProcess>();
    // A test that dies must not leave its server holding the ports.
    m_process->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    m_process->setStandardErrorFile(logPath(), QIODevice::Append);
    QStringList arguments{QStringLiteral("serve"), QStringLiteral("--db"), databasePath(),
                          QStringLiteral("--bind"), m_address};
    // --key is added only for PostgreSQL, and only when the caller did not pass its own.
    if (msgserver::StorageLocation::parse(m_location).isPostgres() &&
        !extraArguments.contains(QStringLiteral("--key")))
        arguments << QStringLiteral("--key") << keyPath();
    m_process->start(serverProgram(), arguments + extraArguments);
    QVERIFY2(m_process->waitForStarted(), qPrintable(m_process->errorString()));
    // The server logs one line per port once it listens there; a port held by
    // anyone else makes it fail instead.
    QStringList expected;
    for (int community : communities)
        expected << QStringLiteral("serving community %1 on %2 port %3")
                        .arg(community)
                        .arg(m_address)
                        .arg(9000 + community);
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const QByteArray written = TestHelpers::contents(logPath());
        // The "<missing>" marker from contents() counts as an empty log.
        const QString log = written == "<missing>" ? QString() : QString::fromUtf8(written.mid(logStart));
        const bool ready = std::all_of(expected.cbegin(), expected.cend(),
                                       [&](const QString& line) { return log.contains(line); });
        if (ready)
            break;
        QVERIFY2(m_process->state() == QProcess::Running,
                 qPrintable(QStringLiteral("tamarel-server ended at start: ") + log));
        QVERIFY2(clock.elapsed() < 20000, "tamarel-server did not start listening");
        QThread::msleep(5);
    }
}

// Sends SIGKILL, waits up to 5 s, and then destroys the QProcess. A later call finds no process
// and returns at once.
void TestServer::kill()
{
    if (!m_process)
        return;
    m_process->kill();
    m_process->waitForFinished(5000);
    m_process.reset();
}

// Uses the POSIX kill(), not the member function. Without a process nothing is sent.
void TestServer::signal(int signalNumber)
{
    if (m_process)
        ::kill(pid_t(m_process->processId()), signalNumber);
}

qint64 TestServer::processId() const
{
    return m_process ? m_process->processId() : 0;
}

// Example: the line "VmRSS:    12345 kB" loses the key, is trimmed and split on spaces, leaving
// 12345. The result is -1 with no process, with an unreadable file, or when the key is absent.
qint64 TestServer::statusKiB(const char* key) const
{
    QFile status(QStringLiteral("/proc/%1/status").arg(processId()));
    if (!m_process || !status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(qstrlen(key)).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// With no process the path names pid 0. The open fails and nothing is written.
void TestServer::resetPeak() const
{
    QFile refs(QStringLiteral("/proc/%1/clear_refs").arg(processId()));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

// Counts over the whole log, including earlier runs of the server.
int TestServer::logCount(const QString& text) const
{
    return QString::fromUtf8(TestHelpers::contents(logPath())).count(text);
}

bool TestServer::running() const
{
    return m_process && m_process->state() == QProcess::Running;
}

// The arguments are passed exactly as given. Closing the write channel lets the command see end of
// input. The result is -1 when the program cannot start or does not exit normally. Output is
// collected after a wait of up to 60 s.
int TestServer::runCommand(const QStringList& arguments, const QByteArray& input, QByteArray* output,
                           QByteArray* errors)
{
    QProcess process;
    process.start(serverProgram(), arguments);
    if (!process.waitForStarted())
        return -1;
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(60000);
    if (output)
        *output = process.readAllStandardOutput();
    if (errors)
        *errors = process.readAllStandardError();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

TestServer::CommandOutput TestServer::command(const QStringList& arguments, const QByteArray& input)
{
    QByteArray out, err;
    const int code = runCommand(arguments, input, &out, &err);
    return {code, QString::fromUtf8(out), QString::fromUtf8(err)};
}
