// The message list against SQLite itself: a refresh of 10,000 and of 100,000
// messages through the client's data module and a real server, beside a
// direct read of the same rows with the same query in the same run.
// Goal: a refresh within 3x of the direct read.

#include "BenchHelp.h"
#include "BenchSupport.h"
#include "ClientFixture.h"

#include "messageserver/storage/Database.h"
#include "server/ClientModuleUnit1.h"

#include <QCoreApplication>

#include <sqlite3.h>

namespace {

// More rounds, for a profiler: TAMAREL_BENCH_ROUNDS=50.
const int Rounds = qEnvironmentVariableIsSet("TAMAREL_BENCH_ROUNDS")
                       ? qEnvironmentVariableIntValue("TAMAREL_BENCH_ROUNDS")
                       : 5;

// Publishes `count` messages to one mailbox in a single transaction and adds a journal entry of
// reason 1 for every third one (i = 0, 3, 6, …), so 10,000 messages get 3,334 entries and 100,000
// get 33,334.
void fill(TestServer& server, const QString& mailbox, int count)
{
    // One message is reused for every row; only its subject, type and time change per loop.
    msgserver::NewMessage m;
    m.employee = QStringLiteral("Lucía Gómez");
    m.property = QStringLiteral("Portal 1 - 2ºA");
    m.body = QStringLiteral("Se convoca a los propietarios a la junta ordinaria del próximo mes.");
    const char* types[] = {"C", "R", "N", "A"};
    const QDateTime start = QDateTime::currentDateTimeUtc();
    server.db().transaction([&] {
        for (int i = 0; i < count; ++i) {
            m.subject = QStringLiteral("Recibo de cuota ordinaria número %1").arg(i);
            m.type = QString::fromLatin1(types[i % 4]);
            // Message i is i minutes older than the start, so message 0 is the newest.
            m.generated = start.addSecs(-i * 60);
            // The number that publish gives back first is this message's, and the journal entry
            // refers to it.
            const int number = server.db().publish({mailbox}, m).first();
            if (i % 3 == 0)
                server.db().addJournalEntry(1, number, mailbox, QString());
        }
    });
}

// Steps through the rows as a program reading them would: every column.
double directRead(sqlite3* db, const QString& mailbox, int expected)
{
    // The statement comes from Database::messageListSql and takes the mailbox's code as its one
    // parameter.
    const QByteArray sql = msgserver::Database::messageListSql(false);
    const QByteArray code = mailbox.toUtf8();
    // The time covers preparing and finalizing the statement too, so each round pays its
    // compilation.
    return bench::millisecondsOf([&] {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, sql.constData(), -1, &statement, nullptr);
        // SQLITE_STATIC holds because `code` outlives the statement, which is finalized inside
        // this lambda.
        sqlite3_bind_text(statement, 1, code.constData(), int(code.size()), SQLITE_STATIC);
        int rows = 0;
        qint64 sum = 0;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            // Each column of each row is fetched: integers by value, the rest by length. The sum
            // is printed only on a mismatch, so the reads are not dropped.
            for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                if (sqlite3_column_type(statement, c) == SQLITE_INTEGER)
                    sum += sqlite3_column_int64(statement, c);
                else
                    sum += sqlite3_column_bytes(statement, c);
            }
            ++rows;
        }
        sqlite3_finalize(statement);
        // A wrong row count is reported, but the time is still returned and counted.
        if (rows != expected)
            std::fprintf(stderr, "direct read: %d rows, %d expected (%lld)\n", rows, expected,
                         (long long)sum);
    });
}

// Times only the refresh of a dataset that is already open, then checks how many records it holds.
double refresh(TClientModule1& module, int expected)
{
    const double ms = bench::millisecondsOf([&] { module.ClientDataSetMensajes.refresh(); });
    if (module.ClientDataSetMensajes.recordCount() != expected)
        std::fprintf(stderr, "refresh: %d rows, %d expected\n", module.ClientDataSetMensajes.recordCount(),
                     expected);
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    if (bench::answeredHelp(
            argc, argv, "",
            "A refresh of 10,000 and 100,000 messages through the client's data module and a real "
            "server,\nagainst a direct SQLite read of the same rows. Prints figures and ratios."))
        return 0;
    if (qEnvironmentVariableIsEmpty("TAMAREL_SERVER_BIN"))
        qputenv("TAMAREL_SERVER_BIN", TAMAREL_SERVER_PATH);
    QCoreApplication app(argc, argv);
    const QList<int> sizes = {10000, 100000};

    ClientFixture client(TestServer::uniqueAddress());
    TestServer& server = client.server();
    server.addCommunity(87);
    // Size i goes to mailbox A087000 followed by i + 1: 10,000 messages to A0870001, 100,000 to
    // A0870002.
    for (int i = 0; i < sizes.size(); ++i) {
        const QString code = QStringLiteral("A087000%1").arg(i + 1);
        server.addMailbox(code, QStringLiteral("secreto1"));
        fill(server, code, sizes[i]);
    }
    // The rows are written through the database before the server starts.
    server.start();
    sqlite3* direct = nullptr;
    // A read-only handle on the server's own database file, for the direct reads.
    sqlite3_open_v2(server.databasePath().toUtf8().constData(), &direct, SQLITE_OPEN_READONLY, nullptr);

    // One data module per list, each signed in as that list's mailbox.
    std::vector<std::unique_ptr<TClientModule1>> modules;
    for (int i = 0; i < sizes.size(); ++i) {
        modules.push_back(std::make_unique<TClientModule1>());
        TClientModule1& m = *modules.back();
        // The global ClientModule1 points at the module being set up before any of its calls.
        ClientModule1 = &m;
        const QString code = QStringLiteral("A087000%1").arg(i + 1);
        m.SqlServerMethodValidarBuzon.param(QStringLiteral("Clave")).setValue(QStringLiteral("secreto1"));
        m.SqlServerMethodValidarBuzon.param(QStringLiteral("Buzon")).setValue(code);
        m.SQLConnection1.params().setValue(QStringLiteral("Port"), PuertoDeBuzon(code));
        // Signs in first. The message list then takes its Buzon from the sign-in's parameter, and
        // the dataset opens only after both calls.
        m.SqlServerMethodValidarBuzon.execute();
        m.SqlServerMethodMensajesBuzon.param(QStringLiteral("Buzon"))
            .setValue(m.SqlServerMethodValidarBuzon.param(QStringLiteral("Buzon")).value);
        m.SqlServerMethodMensajesBuzon.execute();
        m.ClientDataSetMensajes.open();
    }

    QList<QList<double>> directMs(sizes.size());
    QList<QList<double>> refreshMs(sizes.size());
    // Each round runs the direct read and the refresh one after the other for each size, so both
    // run under the same conditions.
    for (int round = 0; round < Rounds; ++round) {
        for (int i = 0; i < sizes.size(); ++i) {
            const QString code = QStringLiteral("A087000%1").arg(i + 1);
            directMs[i] << directRead(direct, code, sizes[i]);
            // The global is pointed back at this list's module before its refresh.
            ClientModule1 = modules[i].get();
            refreshMs[i] << refresh(*modules[i], sizes[i]);
        }
    }
    sqlite3_close(direct);

    std::printf("%-34s %14s %14s %8s\n", "message list (median of 5)", "direct SQLite", "refresh", "ratio");
    for (int i = 0; i < sizes.size(); ++i) {
        const double d = bench::median(directMs[i]);
        const double r = bench::median(refreshMs[i]);
        std::printf("%-34s %11.1f ms %11.1f ms %7.2fx\n",
                    qPrintable(QStringLiteral("%1 messages").arg(sizes[i])), d, r, r / d);
    }
    std::printf("Goal: refresh within 3x of the direct read.\n");
    // The modules are destroyed before the global that pointed at one of them is cleared.
    modules.clear();
    ClientModule1 = nullptr;
    return 0;
}
