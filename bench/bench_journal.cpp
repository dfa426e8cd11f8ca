// Journal entries under load: 200 signed-in clients record accesses as fast
// as they are answered, against plain single-row durable commits on the same
// disk, and against one client alone, interleaved in the same run; the same
// load on a server whose journal is not a log (no hashes, receipts or
// signed heads), interleaved with the one with the log. Then the verification of a
// journal of a million entries, against a plain read of its rows.
// Goals: entries/s >= 5x the single-commit rate; p99 within 3x of one
// client's; the chained journal within 10% of the unchained one's rate;
// verification in seconds. With a PostgreSQL cluster for the tests
// (TAMAREL_TEST_PG, see scripts/postgres.sh), the same 200 clients against a
// server on PostgreSQL, and against two server processes on one PostgreSQL
// database (each serving half of them), beside SQLite's figure and plain
// single-row commits on PostgreSQL, interleaved with the rest.
// Run: bench_journal [entries to verify, default 1000000]

#include "BenchHelp.h"
#include "BenchSupport.h"
#include "MemberLoad.h"
#include "PgbenchPeer.h"
#include "TestServer.h"

#include "messageserver/core/PasswordHasher.h"
#include "messageserver/proof/JournalNotary.h"
#include "messageserver/proof/JournalVerifier.h"
#include "messageserver/proof/ServerKey.h"
#include "messageserver/storage/StorageLocation.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sqlite3.h>
#include <unistd.h>

namespace {

const int Clients = 200;
const int Rounds = 5;

// Mailbox n of a community, whose number the code holds in characters 2 to 4.
QString mailbox(int n, int community = 87)
{
    return QStringLiteral("A%1%2").arg(community, 3, 10, QLatin1Char('0')).arg(n, 4, 10, QLatin1Char('0'));
}

using Load = bench::MemberLoad::Load;

// Plain durable commits of one row each, one after another.
double singleCommitsPerSecond(const QString& path, int ms)
{
    sqlite3* db = nullptr;
    sqlite3_open(path.toUtf8().constData(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                 "CREATE TABLE IF NOT EXISTS entries (id INTEGER PRIMARY KEY, at INTEGER, reason INTEGER, "
                 "message INTEGER, mailbox TEXT, peer TEXT)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(
        db,
        "INSERT INTO entries (at, reason, message, mailbox, peer) VALUES (?, 4, 0, 'A0870001', "
        "'127.0.0.1')",
        -1, &insert, nullptr);
    QElapsedTimer clock;
    clock.start();
    int commits = 0;
    while (clock.elapsed() < ms) {
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_bind_int64(insert, 1, clock.nsecsElapsed());
        sqlite3_step(insert);
        sqlite3_reset(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        ++commits;
    }
    const double rate = commits * 1000.0 / clock.elapsed();
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return rate;
}

// The same on PostgreSQL, through Qt's driver, each statement its own
// transaction (committed with synchronous_commit on, PostgreSQL's default).
double postgresCommitsPerSecond(const QString& location, int ms)
{
    const QString name = QStringLiteral("reference");
    double rate = 0;
    {
        QSqlDatabase db = TestServer::openDatabase(msgserver::StorageLocation::parse(location), name);
        if (!db.isOpen())
            qFatal("PostgreSQL: %s", qPrintable(db.lastError().text()));
        QSqlQuery query(db);
        query.exec(QStringLiteral("SET client_min_messages TO warning"));
        query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS entries (id BIGSERIAL PRIMARY KEY, at BIGINT, "
                                  "reason INTEGER, message INTEGER, mailbox TEXT, peer TEXT)"));
        query.prepare(QStringLiteral("INSERT INTO entries (at, reason, message, mailbox, peer) "
                                     "VALUES (?, 4, 0, 'A0870001', '127.0.0.1')"));
        QElapsedTimer clock;
        clock.start();
        int commits = 0;
        while (clock.elapsed() < ms) {
            query.addBindValue(clock.nsecsElapsed());
            query.exec();
            ++commits;
        }
        rate = commits * 1000.0 / clock.elapsed();
    }
    QSqlDatabase::removeDatabase(name);
    return rate;
}

// A process's user and system time in seconds.
double processorSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // The fields after the command's name, which may hold spaces.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

// One server process or more on one database of one community, and 200
// signed-in clients spread over them in turn.
struct Fleet {
    std::vector<std::unique_ptr<TestServer>> servers;
    std::unique_ptr<bench::MemberLoad> clients;

    Fleet(const QStringList& addresses, const QStringList& options,
          TestServer::Engine engine = TestServer::Engine::Sqlite, int community = 87)
    {
        servers.push_back(std::make_unique<TestServer>(addresses.first(), engine));
        TestServer& first = *servers.front();
        first.addCommunity(community);
        const QString hash = msgserver::PasswordHasher::hash(QStringLiteral("secreto1"));
        first.db().transaction([&] {
            for (int n = 1; n <= Clients; ++n)
                first.db().addMailbox({mailbox(n, community), community, QStringLiteral("Vecino %1").arg(n),
                                       QStringLiteral("es"), hash});
        });
        for (const QString& address : addresses.mid(1))
            servers.push_back(std::make_unique<TestServer>(address, first.databasePath()));
        for (const auto& server : servers)
            server->start(QStringList{QStringLiteral("--max-pending-per-address"), QString::number(Clients)} +
                          options);
        QList<bench::MemberLoad::Member> members;
        for (int n = 1; n <= Clients; ++n)
            members.append(
                {addresses.at(n % addresses.size()), mailbox(n, community), QStringLiteral("secreto1")});
        clients = std::make_unique<bench::MemberLoad>(members);
    }
    ~Fleet()
    {
        clients.reset();
        // Those sharing the first one's database stop before it drops it.
        while (!servers.empty())
            servers.pop_back();
    }

    double processorSecondsOfServers() const
    {
        double seconds = 0;
        for (const auto& server : servers)
            seconds += processorSeconds(server->processId());
        return seconds;
    }

    // The load, and the servers' processor time per entry in microseconds.
    Load record(int count, int ms, double* cpuPerEntry = nullptr)
    {
        const double before = processorSecondsOfServers();
        Load load = clients->record(count, ms);
        if (cpuPerEntry)
            *cpuPerEntry =
                (processorSecondsOfServers() - before) * 1e6 / qMax<qsizetype>(1, load.latencies.size());
        return load;
    }
};

// The figures on PostgreSQL, when a cluster is there.
struct PostgresRounds {
    std::unique_ptr<Fleet> one;
    std::unique_ptr<Fleet> two;
    QList<double> reference;
    QList<double> oneRate, oneP99, twoRate, twoP99;

    PostgresRounds()
    {
        if (!TestServer::postgresAvailable())
            return;
        // Our three addresses, on ports of their own: communities 88 and 89.
        one = std::make_unique<Fleet>(QStringList{TestServer::uniqueAddress(0)}, QStringList(),
                                      TestServer::Engine::Postgres, 88);
        two = std::make_unique<Fleet>(QStringList{TestServer::uniqueAddress(1), TestServer::uniqueAddress(2)},
                                      QStringList(), TestServer::Engine::Postgres, 89);
    }

    void round(int number)
    {
        if (!one)
            return;
        reference << postgresCommitsPerSecond(one->servers.front()->databasePath(), 3000);
        Fleet* order[2] = {one.get(), two.get()};
        if (number % 2)
            std::swap(order[0], order[1]);
        for (Fleet* fleet : order) {
            const Load load = fleet->record(Clients, 5000);
            (fleet == one.get() ? oneRate : twoRate) << load.entriesPerSecond;
            (fleet == one.get() ? oneP99 : twoP99) << bench::percentile(load.latencies, 99);
        }
    }

    void print(double sqliteRate) const
    {
        if (!one) {
            std::printf("PostgreSQL: not measured (no cluster: TAMAREL_TEST_PG is not set)\n");
            return;
        }
        const double ref = bench::median(reference);
        std::printf("PostgreSQL single-row commits   %9.0f /s\n", ref);
        const auto line = [&](const char* what, const QList<double>& rate, const QList<double>& p99) {
            std::printf(
                "PostgreSQL, %-19s %9.0f /s   %.1fx its single commits, %.2fx SQLite's; p99 %.1f ms\n", what,
                bench::median(rate), bench::median(rate) / ref, bench::median(rate) / sqliteRate,
                bench::median(p99));
        };
        line("one process", oneRate, oneP99);
        line("two processes", twoRate, twoP99);
    }
};

// A journal of `entries` entries with a stored head every 1000, written as
// the server writes them, in transactions of 10000.
void fillJournal(msgserver::Database& db, const msgserver::ServerKey& key, const QString& keyPath,
                 int entries)
{
    db.recordKey(key.publicKey());
    msgserver::JournalNotary notary(key, keyPath, {}, 0);
    for (int first = 0; first < entries; first += 10000) {
        std::optional<msgserver::StoredHead> stored;
        db.transaction([&] {
            for (int i = first; i < std::min(entries, first + 10000); ++i) {
                db.addJournalEntry(1 + i % 5, i % 5 < 3 ? 1 + i % 997 : 0, mailbox(1 + i % Clients),
                                   QStringLiteral("192.168.1.%1").arg(i % 250));
                if ((i + 1) % 1000 == 0)
                    stored = notary.storeHeadIfDue(db, true, QDateTime::currentMSecsSinceEpoch());
            }
        });
        if (stored)
            notary.confirm(*stored, true);
    }
}

// The rows of the journal read in chain order and dropped: what any walk of
// them costs.
qint64 readRows(const QString& path)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT id, at, motivo, mensaje, mailbox, peer, seq, previous_hash, hash, detail, "
                       "leaf_hash, nodes FROM journal WHERE seq >= 1 ORDER BY seq",
                       -1, &select, nullptr);
    qint64 rows = 0;
    qint64 bytes = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
        ++rows;
        for (int column = 0; column < 12; ++column)
            bytes += sqlite3_column_bytes(select, column);
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    return rows + (bytes < 0 ? 1 : 0);
}

void benchVerification(int entries)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("journal.db"));
    const QString keyPath = dir.filePath(QStringLiteral("key"));
    const msgserver::ServerKey key = msgserver::ServerKey::create(keyPath);
    double fillMs = 0;
    {
        msgserver::Database db(path);
        fillMs = bench::millisecondsOf([&] { fillJournal(db, key, keyPath, entries); });
    }
    QList<double> readMs;
    QList<double> verifyMs;
    bool intact = true;
    for (int round = 0; round < Rounds; ++round) {
        readMs << bench::millisecondsOf([&] { readRows(path); });
        msgserver::Database db(path);
        verifyMs << bench::millisecondsOf(
            [&] { intact = msgserver::verifyJournal(db, key.publicKey()).intact() && intact; });
    }
    const double read = bench::median(readMs);
    const double verify = bench::median(verifyMs);
    std::printf("\njournal of %d entries, a stored head every 1000 (median of %d rounds)\n", entries, Rounds);
    std::printf("written as the server writes them  %8.1f s   %9.0f entries/s\n", fillMs / 1000,
                entries * 1000.0 / fillMs);
    std::printf("plain read of its rows             %8.2f s   %9.0f rows/s\n", read / 1000,
                entries * 1000.0 / read);
    std::printf("journal --verify                   %8.2f s   %9.0f entries/s   %.1fx the plain read   %s "
                "(min %.2f s, max %.2f s; goal <= 3 s for 1,000,000)\n",
                verify / 1000, entries * 1000.0 / verify, verify / read, intact ? "intact" : "NOT INTACT",
                *std::min_element(verifyMs.cbegin(), verifyMs.cend()) / 1000,
                *std::max_element(verifyMs.cbegin(), verifyMs.cend()) / 1000);
}

} // namespace

int main(int argc, char** argv)
{
    if (bench::answeredHelp(
            argc, argv, "[ENTRIES]",
            "200 clients recording accesses against single-row durable commits, with latencies; "
            "chained\nagainst an unchained journal; and `journal --verify` of ENTRIES entries (default "
            "1000000) against\na plain read of their rows. With TAMAREL_TEST_PG set, the same clients on "
            "PostgreSQL through one\nand two server processes. Prints figures and ratios."))
        return 0;
    if (qEnvironmentVariableIsEmpty("TAMAREL_SERVER_BIN"))
        qputenv("TAMAREL_SERVER_BIN", TAMAREL_SERVER_PATH);
    QCoreApplication app(argc, argv);
    const int verifyEntries = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 1000000;
    Fleet chained({TestServer::uniqueAddress(0)}, {});
    Fleet plain({TestServer::uniqueAddress(1)}, {QStringLiteral("--no-journal-chain")});
    PostgresRounds postgres;
    bench::PgbenchPeer pgbench(Clients);

    QTemporaryDir dir;
    QList<double> reference;
    QList<double> aloneP99;
    QList<double> manyRate;
    QList<double> manyP50;
    QList<double> manyP99;
    QList<double> plainRate;
    QList<double> ratio;
    QList<double> chainedCpu;
    QList<double> plainCpu;
    for (int round = 0; round < Rounds; ++round) {
        reference << singleCommitsPerSecond(dir.filePath(QStringLiteral("reference.db")), 3000);
        const Load alone = chained.record(1, 3000);
        aloneP99 << bench::percentile(alone.latencies, 99);
        // Each round starts with the other server, so that neither always
        // runs on a warmer machine.
        Load many;
        Load unchained;
        double cpu = 0;
        double plainCpuNow = 0;
        if (round % 2 == 0) {
            unchained = plain.record(Clients, 5000, &plainCpuNow);
            many = chained.record(Clients, 5000, &cpu);
        } else {
            many = chained.record(Clients, 5000, &cpu);
            unchained = plain.record(Clients, 5000, &plainCpuNow);
        }
        chainedCpu << cpu;
        plainCpu << plainCpuNow;
        manyRate << many.entriesPerSecond;
        manyP50 << bench::percentile(many.latencies, 50);
        manyP99 << bench::percentile(many.latencies, 99);
        plainRate << unchained.entriesPerSecond;
        ratio << many.entriesPerSecond / unchained.entriesPerSecond;
        postgres.round(round);
        pgbench.round(5);
    }
    const double ref = bench::median(reference);
    const double rate = bench::median(manyRate);
    const double alone = bench::median(aloneP99);
    const double p99 = bench::median(manyP99);
    std::printf("journal entries (median of %d rounds)\n", Rounds);
    std::printf("single-row durable commits      %9.0f /s\n", ref);
    std::printf("%d clients recording           %9.0f /s   %.1fx the single commits (goal >= 5x)\n", Clients,
                rate, rate / ref);
    std::printf("latency with %d clients        p50 %6.1f ms  p99 %6.1f ms\n", Clients,
                bench::median(manyP50), p99);
    std::printf("one client alone               p99 %6.1f ms   %.1fx (goal <= 3x)\n", alone, p99 / alone);
    std::printf(
        "the same, journal not a log    %9.0f /s   log/no log %.2f (min %.2f, max %.2f; goal >= 0.90)\n",
        bench::median(plainRate), bench::median(ratio), *std::min_element(ratio.cbegin(), ratio.cend()),
        *std::max_element(ratio.cbegin(), ratio.cend()));
    std::printf("server processor time per entry  chained %.0f us, not chained %.0f us   %.2fx\n",
                bench::median(chainedCpu), bench::median(plainCpu),
                bench::median(chainedCpu) / bench::median(plainCpu));
    postgres.print(rate);
    pgbench.print();
    pgbench.compare("server on SQLite", manyRate, manyP99);
    pgbench.compare("server on PostgreSQL", postgres.oneRate, postgres.oneP99);
    benchVerification(verifyEntries);
    return 0;
}
