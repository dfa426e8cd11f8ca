// Storage beyond one file: copying a database between engines, two server
// processes on one database, and a database that goes away and comes back.
// The suite runs on SQLite and on PostgreSQL (TAMAREL_TEST_BACKEND).

#include "Member.h"
#include "TestHelpers.h"
#include "TestServer.h"

#include "remote/Connection.h"

#include "messageserver/storage/DatabaseError.h"
#include "messageserver/storage/StorageConnection.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <limits>
#include <sqlite3.h>
#include <thread>

using remote::ErrorCode;
using remote::protocol::Direction;
using namespace TestHelpers;

namespace {

const QString Address = TestServer::uniqueAddress();
const QString SecondAddress = TestServer::uniqueAddress(1);

const QString Ana = QStringLiteral("A0870001");
const QString Luis = QStringLiteral("A0870002");

// The `journal` command's whole output for a database.
QByteArray journalListing(const QString& location)
{
    QByteArray output;
    const int code = TestServer::runCommand({QStringLiteral("journal"), QStringLiteral("--db"), location},
                                            QByteArray(), &output);
    return code == 0 ? output : QByteArray("<journal failed>");
}

// The outbox, a line per notice.
QStringList noticeListing(msgserver::Database& db)
{
    QStringList lines;
    for (const msgserver::NoticeRecord& n : db.notices({}))
        lines << QStringLiteral("%1 %2 %3 %4 %5 %6")
                     .arg(n.id)
                     .arg(n.message)
                     .arg(n.mailbox, n.address, n.state, n.created.toString(Qt::ISODateWithMs));
    return lines;
}

int copy(const QString& from, const QString& to, QByteArray* errors = nullptr)
{
    return TestServer::runCommand(
        {QStringLiteral("copy"), QStringLiteral("--from"), from, QStringLiteral("--to"), to}, QByteArray(),
        nullptr, errors);
}

// The other engine than the suite's, when there is a cluster to run it on.
TestServer::Engine otherEngine()
{
    if (TestServer::onPostgres())
        return TestServer::Engine::Sqlite;
    return TestServer::postgresAvailable() ? TestServer::Engine::Postgres : TestServer::Engine::Sqlite;
}

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return "%PDF-1.7" + bytes;
}

bool changePassword(Member& member, const QString& current, const QString& wanted)
{
    const auto result = member.connection.call(
        {QStringLiteral("TServerMethods2.CambiarClaveBuzon"),
         {textParam("Buzon", Ana), textParam("ClaveActual", current), textParam("NuevaClave", wanted),
          textParam("TextoRdo", QString(), Direction::InputOutput)}});
    for (const auto& p : result.params) {
        if (p.name == u"Rdo")
            return p.value.toBool();
    }
    return false;
}

// Counts a document's bytes as they arrive; the first of them set off
// `onFirstBytes`.
class DocumentSink : public remote::protocol::RowSink {
public:
    qint64 received = 0;
    QCryptographicHash sha256{QCryptographicHash::Sha256};
    std::function<void()> onFirstBytes;

    void beginRows(const QList<remote::protocol::FieldDescriptor>&) override {}
    void beginRow() override {}
    void null() override {}
    void integer(qint64) override {}
    void boolean(bool) override {}
    void text(QByteArrayView) override {}
    void bytes(QByteArrayView b) override { arrived(b); }
    void beginStreamed(qint64) override {}
    void streamedBytes(QByteArrayView b) override { arrived(b); }
    void endStreamed() override {}
    void endRow() override {}
    void endRows(qint64) override {}

private:
    void arrived(QByteArrayView bytes)
    {
        if (received == 0 && onFirstBytes)
            onFirstBytes();
        received += bytes.size();
        sha256.addData(bytes);
    }
};

} // namespace

class TestStorage : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestServer> m_server;
    QList<int> m_messages;

private slots:
    void init()
    {
        m_server = std::make_unique<TestServer>(Address);
        m_server->addCommunity(87, QStringLiteral("Los Almendros"), QStringLiteral("Información"));
        m_server->db().setAdministrator(QStringLiteral("Gestiones"), QStringLiteral("Calle Mayor 1"));
        m_server->addMailbox(Ana, QStringLiteral("secreto1"), QStringLiteral("Ana"));
        m_server->addMailbox(Luis, QStringLiteral("secreto1"), QStringLiteral("Luis"), QStringLiteral("ca"));
        m_messages.clear();
        m_messages << m_server->publish(Ana, QStringLiteral("Sin documento"));
        // Three stored pieces, the last one short.
        m_messages << m_server->publish(Ana, QStringLiteral("Planos"), QStringLiteral("C"),
                                        QStringLiteral("planos.pdf"), randomBytes(600 * 1024));
        // One document for two mailboxes, stored once.
        msgserver::NewMessage notice;
        notice.subject = QStringLiteral("Acta");
        notice.type = QStringLiteral("A");
        notice.employee = QStringLiteral("Lucía");
        notice.generated = QDateTime::currentDateTimeUtc();
        QByteArray minutes = randomBytes(1000);
        QBuffer buffer(&minutes);
        buffer.open(QIODevice::ReadOnly);
        m_messages << m_server->db().publish({Ana, Luis}, notice,
                                             msgserver::DocumentSource{QStringLiteral("acta.pdf"), &buffer});
        m_server->db().addJournalEntry(1, m_messages[1], Ana, QStringLiteral("10.0.0.7"));
        m_server->db().addJournalEntry(4, 0, Luis, QStringLiteral("10.0.0.8"));
    }

    void cleanup() { m_server.reset(); }

    // Everything crosses over and back: the journal reads the same, every
    // document is the same byte for byte, sessions go on, and the numbers
    // handed out afterwards follow the copied ones.
    void copyBothWays()
    {
        m_server->db().insertSession({QByteArray(32, 's'), Ana, 87, QByteArray("{}"), 4102444800});
        m_server->db().setMailboxEmail(Ana, QStringLiteral("ana@example.org"));
        m_server->db().queueNotices(m_messages, QDateTime::currentDateTimeUtc());
        TestServer middle(SecondAddress, otherEngine());
        TestServer back(TestServer::uniqueAddress(2));
        QByteArray errors;
        QCOMPARE(copy(m_server->databasePath(), middle.databasePath(), &errors), 0);
        QCOMPARE(copy(middle.databasePath(), back.databasePath(), &errors), 0);

        const QByteArray listing = journalListing(m_server->databasePath());
        QVERIFY(listing.contains("10.0.0.7") && listing.contains("10.0.0.8"));
        QCOMPARE(journalListing(middle.databasePath()), listing);
        QCOMPARE(journalListing(back.databasePath()), listing);
        for (TestServer* copied : {&middle, &back}) {
            for (const QString& code : {Ana, Luis}) {
                QCOMPARE(copied->db().messages(code, false).rows, m_server->db().messages(code, false).rows);
                QVERIFY(copied->db().mailbox(code)->passwordHash ==
                        m_server->db().mailbox(code)->passwordHash);
            }
            for (int message : m_messages)
                QVERIFY(copied->db().documentBytes(message) == m_server->db().documentBytes(message));
            QCOMPARE(copied->db().community(87).rows, m_server->db().community(87).rows);
            QCOMPARE(copied->db().administrator().rows, m_server->db().administrator().rows);
            QVERIFY(copied->db().session(QByteArray(32, 's'), 0));
            QCOMPARE(copied->db().mailbox(Ana)->email, QStringLiteral("ana@example.org"));
            QCOMPARE(noticeListing(copied->db()), noticeListing(m_server->db()));
            QCOMPARE(copied->sql(QStringLiteral("SELECT COUNT(*) FROM document_files")),
                     m_server->sql(QStringLiteral("SELECT COUNT(*) FROM document_files")));
        }
        const int next = back.publish(Ana, QStringLiteral("Después"));
        QCOMPARE(next, m_messages.last() + 1);
        back.db().addJournalEntry(4, 0, Ana, QString());
        // The publication's entry, then the access.
        QCOMPARE(back.journal().last().id, m_server->journal().last().id + 2);

        // A target that holds anything is refused and left as it was.
        const QByteArray before = journalListing(back.databasePath());
        QCOMPARE(copy(m_server->databasePath(), back.databasePath(), &errors), 1);
        QVERIFY2(errors.contains("is not empty"), errors.constData());
        QCOMPARE(journalListing(back.databasePath()), before);
    }

    void copyRefusals_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("error");
        QTest::newRow("missing source")
            << QStringLiteral("/nonexistent/tamarel.db") << QStringLiteral("<scratch>") << "does not exist";
        QTest::newRow("password in the URI")
            << QStringLiteral("<server>")
            << QStringLiteral("postgresql://tamarel:secret@db.example.org/tamarel") << "PGPASSWORD";
        QTest::newRow("same database")
            << QStringLiteral("<server>") << QStringLiteral("<server>") << "the same database";
        QTest::newRow("a table copy does not know")
            << QStringLiteral("<server with a table of its own>") << QStringLiteral("<scratch>")
            << "copy does not know: notes";
    }

    void copyRefusals()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, error);
        TestServer scratch(SecondAddress, otherEngine());
        if (from == u"<server with a table of its own>") {
            m_server->db(); // migrated first
            m_server->sql(QStringLiteral("CREATE TABLE notes (text TEXT)"));
        }
        const auto place = [&](const QString& name) {
            return name.startsWith(u"<server") ? m_server->databasePath()
                   : name == u"<scratch>"      ? scratch.databasePath()
                                               : name;
        };
        QByteArray errors;
        QCOMPARE(copy(place(from), place(to), &errors), 1);
        QVERIFY2(QString::fromUtf8(errors).contains(error), errors.constData());
        if (to == u"<scratch>")
            QVERIFY(scratch.db().communities().isEmpty());
    }

    // A session opened through one process goes on through another when the
    // first is restarted, its selections included; a password changed
    // through one ends the sessions that the other serves.
    void sessionsAcrossProcesses()
    {
        TestServer second(SecondAddress, m_server->databasePath());
        m_server->start();
        second.start();
        Member ana(Address, Ana);
        ana.signIn();
        ana.connection.call({QStringLiteral("TServerMethods2.BuscarDocumento"),
                             {integerParam("Cod_Mensaje", m_messages[1])}});
        m_server->kill();
        ana.moveTo(SecondAddress);
        const auto document = ana.connection.fetch(QStringLiteral("DataSetProviderDocumentos"));
        QCOMPARE(document.rows.size(), 1);
        QCOMPARE(ana.messages(), 3);

        m_server->start();
        Member elsewhere(Address, Ana);
        elsewhere.signIn();
        QCOMPARE(elsewhere.messages(), 3);
        QVERIFY(changePassword(ana, QStringLiteral("secreto1"), QStringLiteral("nueva123")));
        QCOMPARE(codeOf([&] { elsewhere.messages(); }), ErrorCode::SessionEnded);
        QCOMPARE(ana.messages(), 3);
        Member again(Address, Ana, QStringLiteral("nueva123"));
        again.signIn();
        QCOMPARE(again.messages(), 3);
    }

    // Processes that start at once on a database that nothing has prepared
    // bring it to the schema together: each step is applied once, none of
    // them fails, and the servers among them serve.
    void processesStartingAtOnceOnAFreshDatabase()
    {
        TestServer fresh(TestServer::uniqueAddress(2), TestServer::onPostgres() ? TestServer::Engine::Postgres
                                                                                : TestServer::Engine::Sqlite);
        const QString db = fresh.databasePath();
        const QStringList key =
            TestServer::onPostgres() ? QStringList{QStringLiteral("--key"), fresh.keyPath()} : QStringList();
        std::vector<std::unique_ptr<QProcess>> inits;
        std::vector<std::unique_ptr<QProcess>> servers;
        for (int i = 0; i < 4; ++i) {
            inits.push_back(std::make_unique<QProcess>());
            inits.back()->setProgram(TestServer::serverProgram());
            inits.back()->setArguments(QStringList{QStringLiteral("init"), QStringLiteral("--db"), db} + key);
        }
        for (const QString& address : {Address, SecondAddress}) {
            servers.push_back(std::make_unique<QProcess>());
            servers.back()->setProgram(TestServer::serverProgram());
            servers.back()->setArguments(QStringList{QStringLiteral("serve"), QStringLiteral("--db"), db,
                                                     QStringLiteral("--bind"), address,
                                                     QStringLiteral("--community"), QStringLiteral("87")} +
                                         key);
        }
        for (auto& process : inits)
            process->start();
        for (auto& process : servers)
            process->start();
        for (auto& process : inits) {
            QVERIFY(process->waitForFinished(60000));
            QVERIFY2(process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0,
                     process->readAllStandardError().constData());
        }
        for (auto& process : servers) {
            QByteArray log;
            QTRY_VERIFY2_WITH_TIMEOUT(
                (log += process->readAllStandardError()).contains("serving community 87"), log.constData(),
                30000);
        }
        const QVariantList versions = fresh.sql(
            QStringLiteral("SELECT COUNT(*), COUNT(DISTINCT version), MAX(version) FROM schema_version"));
        QCOMPARE(versions.value(0).toInt(), versions.value(2).toInt());
        QCOMPARE(versions.value(1).toInt(), versions.value(2).toInt());
        QVERIFY(versions.value(2).toInt() >= 2);
    }

    // A community added while the servers run is served within seconds by
    // every process on the database, without a restart; its members sign in
    // at once.
    void aCommunityAddedIsServedWithoutARestart()
    {
        TestServer second(SecondAddress, m_server->databasePath());
        m_server->start();
        second.start();
        const QString db = m_server->databasePath();
        QCOMPARE(TestServer::runCommand({QStringLiteral("community"), QStringLiteral("add"),
                                         QStringLiteral("--db"), db, QStringLiteral("--number"),
                                         QStringLiteral("88"), QStringLiteral("--name"),
                                         QStringLiteral("Los Olivos")}),
                 0);
        QCOMPARE(
            TestServer::runCommand({QStringLiteral("mailbox"), QStringLiteral("add"), QStringLiteral("--db"),
                                    db, QStringLiteral("--code"), QStringLiteral("A0880001"),
                                    QStringLiteral("--owner"), QStringLiteral("Rosa")},
                                   "secreto8\n"),
            0);
        for (TestServer* server : {m_server.get(), &second}) {
            QTRY_COMPARE_WITH_TIMEOUT(
                server->logCount(
                    QStringLiteral("serving community 88 on %1 port 9088").arg(server->address())),
                1, 20000);
            Member rosa(server->address(), QStringLiteral("A0880001"), QStringLiteral("secreto8"));
            rosa.connection.params().setValue(QStringLiteral("Port"), QStringLiteral("9088"));
            rosa.signIn();
            QCOMPARE(rosa.messages(), 0);
        }
        // The communities served before go on as they were.
        Member ana(Address, Ana);
        ana.signIn();
        QCOMPARE(ana.messages(), 3);
    }

    // Members record sign-ins through two processes while one of them is
    // killed: every entry whose member heard it recorded is stored, and the
    // other process goes on recording.
    void journalFromTwoProcessesWhileOneIsKilled()
    {
        TestServer second(SecondAddress, m_server->databasePath());
        m_server->start();
        second.start();
        const qsizetype before = m_server->journal({QString(), 0, 4}).size();
        std::atomic<int> acknowledged{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> writers;
        for (int n = 0; n < 6; ++n) {
            writers.emplace_back([&, n] {
                Member member(n % 2 ? SecondAddress : Address, n % 3 ? Ana : Luis);
                try {
                    member.signIn();
                    while (!stop) {
                        member.recordLogin();
                        ++acknowledged;
                    }
                } catch (const remote::Error&) {
                    // Its server went away: what was answered counts.
                }
            });
        }
        QTRY_VERIFY(acknowledged > 50);
        m_server->kill();
        const int atKill = acknowledged;
        QTRY_VERIFY(acknowledged > atKill + 50); // the other process goes on
        stop = true;
        for (std::thread& t : writers)
            t.join();
        const qsizetype stored = m_server->journal({QString(), 0, 4}).size() - before;
        // The three members of the killed process may each have had one
        // entry stored without hearing of it.
        QVERIFY2(stored >= acknowledged && stored <= acknowledged + 3,
                 qPrintable(QStringLiteral("%1 stored, %2 acknowledged").arg(stored).arg(acknowledged)));
        QVERIFY(m_server->intact());
    }

    // Values go into the database and come back through the connection's
    // statements as QtSql's own driver writes and reads them, whichever way
    // the engine runs statements: nulls stay apart from empty texts and
    // bytes, numbers keep their range and texts every character. Each row is
    // written both ways (n and 100 + n) and read both ways, by columns alone
    // and beside computed ones (which PostgreSQL sends only as text).
    void valuesComeBackAsQtSqlReadsThem()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString location =
            TestServer::onPostgres() ? m_server->databasePath() : dir.filePath(QStringLiteral("values.db"));
        msgserver::StorageConnection connection(location,
                                                msgserver::StorageConnection::Start::OpenAndMigrate);
        connection.execute(
            QStringLiteral("CREATE TABLE probe (n INTEGER PRIMARY KEY, t TEXT, b BYTEA, i BIGINT, "
                           "d DOUBLE PRECISION, k BOOLEAN)"));
        const QList<QVariantList> rows{
            {1, QVariant(), QVariant(), QVariant(), QVariant(), QVariant()},
            {2, QString(), QByteArray(), QVariant(), QVariant(), false},
            {3, QStringLiteral(""), QByteArray(""), 0, 0.0, true},
            {4, QStringLiteral("Ñandú, 50 € y un 𝄞"), QByteArray("\0\1\xff", 3), qlonglong(1) << 62, -2.5,
             true},
            {5, QStringLiteral("a'b\"c ?"), QByteArray(70000, 'x'), -1, 1e300, false},
            {6, QStringLiteral("6"), QByteArray("z"), 6, 3, QVariant()},
        };
        const QString insert =
            QStringLiteral("INSERT INTO probe (n, t, b, i, d, k) VALUES (?, ?, ?, ?, ?, ?)");
        QSqlDatabase reference = TestServer::openDatabase(msgserver::StorageLocation::parse(location),
                                                          QStringLiteral("reference"));
        const auto cleanUp = qScopeGuard([&reference] {
            reference = QSqlDatabase();
            QSqlDatabase::removeDatabase(QStringLiteral("reference"));
        });
        for (const QVariantList& row : rows) {
            connection.run(insert, row);
            QSqlQuery written(reference);
            QVERIFY(written.prepare(insert));
            for (int i = 0; i < row.size(); ++i)
                written.bindValue(i, i == 0 ? QVariant(100 + row[0].toInt()) : row[i]);
            QVERIFY2(written.exec(), qPrintable(written.lastError().text()));
        }
        const auto same = [](const QVariant& want, const QVariant& have) {
            return want.isNull() == have.isNull() && want.toString() == have.toString() &&
                   want.toByteArray() == have.toByteArray() && want.toLongLong() == have.toLongLong();
        };
        const QStringList selects{
            QStringLiteral("SELECT t, b, i, d, k FROM probe WHERE n = ?"),
            QStringLiteral("SELECT t, b, i, d, k, i * 1.5, d / 2, (SELECT COUNT(*) FROM probe) "
                           "FROM probe WHERE n = ?"),
        };
        for (const QString& select : selects) {
            const int columns = select.count(u',') + 1;
            for (const QVariantList& row : rows) {
                const int n = row[0].toInt();
                QSqlQuery expected(reference);
                QVERIFY(expected.prepare(select));
                expected.bindValue(0, 100 + n);
                QVERIFY(expected.exec() && expected.next());
                QVariantList ours;
                {
                    auto got = connection.run(select, {n});
                    QVERIFY(got.next());
                    for (int column = 0; column < columns; ++column)
                        ours << got.value(column);
                    QVERIFY(!got.next());
                }
                auto theirs = connection.run(select, {100 + n});
                QVERIFY(theirs.next());
                for (int column = 0; column < columns; ++column) {
                    const QByteArray where = select.toUtf8() + ": row " + QByteArray::number(n) +
                                             ", column " + QByteArray::number(column);
                    QVERIFY2(same(expected.value(column), ours[column]), ("written: " + where).constData());
                    QVERIFY2(same(expected.value(column), theirs.value(column)),
                             ("read: " + where).constData());
                }
            }
        }

        // Another statement may run while rows are left unread: the row in
        // hand stays readable, and the next run reads them all again.
        const QString all = QStringLiteral("SELECT n FROM probe ORDER BY n");
        {
            auto first = connection.run(all);
            QVERIFY(first.next());
            QCOMPARE(first.value(0).toInt(), 1);
            auto count = connection.run(QStringLiteral("SELECT COUNT(*) FROM probe"));
            QVERIFY(count.next());
            QCOMPARE(count.value(0).toLongLong(), 2 * rows.size());
            QCOMPARE(first.value(0).toInt(), 1);
        }
        auto again = connection.run(all);
        int read = 0;
        while (again.next())
            ++read;
        QCOMPARE(read, 2 * rows.size());

        // A failure after the first rows is an error, not the rows' end.
        connection.execute(QStringLiteral("CREATE TABLE overflow (n INTEGER PRIMARY KEY, i BIGINT)"));
        const QList<qlonglong> values{1, 2, std::numeric_limits<qlonglong>::min()};
        for (int n = 0; n < values.size(); ++n)
            connection.run(QStringLiteral("INSERT INTO overflow (n, i) VALUES (?, ?)"), {n, values[n]});
        QList<qlonglong> got;
        try {
            auto absolute = connection.run(QStringLiteral("SELECT abs(i) FROM overflow"));
            while (absolute.next())
                got << absolute.value(0).toLongLong();
            QFAIL("the rows ended without an error");
        } catch (const msgserver::DatabaseError& e) {
            QVERIFY2(got == QList<qlonglong>({1, 2}), qPrintable(e.message()));
        }

        // A refusal is an error with the database's reason, and the
        // statement can be run again.
        try {
            connection.run(QStringLiteral("INSERT INTO probe (n, t) VALUES (?, ?)"),
                           {1, QStringLiteral("again")});
            QFAIL("a second row 1 was stored");
        } catch (const msgserver::DatabaseError& e) {
            QVERIFY2(e.message().contains(QStringLiteral("probe"), Qt::CaseInsensitive) ||
                         e.message().contains(QStringLiteral("unique"), Qt::CaseInsensitive),
                     qPrintable(e.message()));
        }
        connection.run(QStringLiteral("INSERT INTO probe (n, t) VALUES (?, ?)"),
                       {7, QStringLiteral("seven")});
        auto seven = connection.run(QStringLiteral("SELECT t FROM probe WHERE n = ?"), {7});
        QVERIFY(seven.next());
        QCOMPARE(seven.value(0).toString(), QStringLiteral("seven"));
    }

    // A file made now has pages of 16 KiB; one made with SQLite's 4 KiB, as
    // earlier versions made them, keeps its own. Either way a document of
    // several stored pieces, the last one short, comes back whole.
    void pagesOfNewAndEarlierFiles_data()
    {
        QTest::addColumn<int>("earlierPageSize");
        QTest::addColumn<int>("pageSize");
        QTest::newRow("made now") << 0 << 16384;
        QTest::newRow("made with 4 KiB pages") << 4096 << 4096;
    }

    void pagesOfNewAndEarlierFiles()
    {
        if (TestServer::onPostgres())
            QSKIP("SQLite's pages");
        QFETCH(int, earlierPageSize);
        QFETCH(int, pageSize);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("pages.db"));
        if (earlierPageSize > 0) {
            sqlite3* earlier = nullptr;
            QCOMPARE(sqlite3_open(path.toUtf8().constData(), &earlier), SQLITE_OK);
            const QByteArray made =
                "PRAGMA page_size=" + QByteArray::number(earlierPageSize) +
                "; PRAGMA journal_mode=WAL; CREATE TABLE made (n INTEGER); DROP TABLE made";
            const int result = sqlite3_exec(earlier, made.constData(), nullptr, nullptr, nullptr);
            sqlite3_close(earlier);
            QCOMPARE(result, SQLITE_OK);
        }
        TestServer server(TestServer::uniqueAddress(2), path);
        server.addCommunity(87, QStringLiteral("Los Almendros"), QStringLiteral("Información"));
        server.addMailbox(Ana, QStringLiteral("secreto1"), QStringLiteral("Ana"));
        const QByteArray pdf = randomBytes(700 * 1024 + 5);
        const int message = server.publish(Ana, QStringLiteral("Planos"), QStringLiteral("C"),
                                           QStringLiteral("planos.pdf"), pdf);
        server.start();
        Member ana(server.address(), Ana);
        ana.signIn();
        ana.connection.call(
            {QStringLiteral("TServerMethods2.BuscarDocumento"), {integerParam("Cod_Mensaje", message)}});
        DocumentSink sink;
        ana.connection.fetch(QStringLiteral("DataSetProviderDocumentos"), sink);
        QCOMPARE(sink.received, pdf.size());
        QVERIFY(sink.sha256.result() == QCryptographicHash::hash(pdf, QCryptographicHash::Sha256));
        QCOMPARE(server.sql(QStringLiteral("PRAGMA page_size")).value(0).toInt(), pageSize);
    }

    // The database goes away during a member's session, in the middle of a
    // document: that answer and the calls meanwhile fail with the reason, the
    // session is not lost, and once the database is back the same connection
    // goes on without signing in again.
    void databaseGoesAwayAndComesBack()
    {
        if (!TestServer::onPostgres())
            QSKIP("a SQLite file does not go away");
        const qsizetype size = 32 << 20;
        const int large = m_server->publish(Ana, QStringLiteral("Grande"), QStringLiteral("C"),
                                            QStringLiteral("grande.pdf"), randomBytes(size));
        m_server->start();
        Member ana(Address, Ana);
        ana.signIn();
        QCOMPARE(ana.messages(), 4);
        ana.connection.call(
            {QStringLiteral("TServerMethods2.BuscarDocumento"), {integerParam("Cod_Mensaje", large)}});
        DocumentSink cut;
        cut.onFirstBytes = [&] {
            m_server->setReachable(false);
        };
        const QString error =
            errorOf([&] { ana.connection.fetch(QStringLiteral("DataSetProviderDocumentos"), cut); });
        // The server's connection was cut, or a new one refused: the member
        // hears that storage failed, the log hears the driver's own words.
        QVERIFY2(error.contains(QStringLiteral("could not use its database")), qPrintable(error));
        QVERIFY(m_server->logCount(QStringLiteral("a request failed: ")) > 0);
        QVERIFY(cut.received < size);
        QCOMPARE(codeOf([&] { ana.recordLogin(); }), ErrorCode::ServerFailure);
        QCOMPARE(codeOf([&] { ana.messages(); }), ErrorCode::ServerFailure);

        m_server->setReachable(true);
        ana.recordLogin();
        QCOMPARE(ana.messages(), 4);
        DocumentSink whole;
        ana.connection.fetch(QStringLiteral("DataSetProviderDocumentos"), whole);
        QCOMPARE(whole.received, size + 8);
        QCOMPARE(m_server->journal({Ana, 0, 4}).size(), 1);
        QVERIFY(m_server->running());
    }

    // While the database is away, busy members fail request after request:
    // the log says so once per interval with a count, not once a request;
    // every line has its time (Qt's own messages too), and none an empty
    // reason.
    void theLogStaysReadableWhileTheDatabaseIsAway()
    {
        if (!TestServer::onPostgres())
            QSKIP("a SQLite file does not go away");
        m_server->start({QStringLiteral("--checkpoint-minutes"), QStringLiteral("1")});
        std::atomic<bool> away{false};
        std::atomic<bool> stop{false};
        std::atomic<int> failed{0};
        std::vector<std::thread> members;
        for (const QString& code : {Ana, Luis, Ana, Luis}) {
            members.emplace_back([&, code] {
                Member member(Address, code);
                member.signIn();
                while (!stop) {
                    try {
                        member.recordLogin();
                        member.messages();
                    } catch (const remote::Error&) {
                        if (away)
                            ++failed;
                    }
                }
            });
        }
        QTest::qWait(300);
        away = true;
        m_server->setReachable(false);
        QTRY_VERIFY_WITH_TIMEOUT(failed > 300, 60000);
        m_server->setReachable(true);
        away = false;
        // The count of what was not written comes once the interval is over.
        const QRegularExpression counted(
            QStringLiteral("a request failed: .* \\(\\d+ more times in \\d+ s\\)"));
        QTRY_VERIFY_WITH_TIMEOUT(counted.match(QString::fromUtf8(contents(m_server->logPath()))).hasMatch(),
                                 30000);
        stop = true;
        for (std::thread& t : members)
            t.join();

        const QStringList lines =
            QString::fromUtf8(contents(m_server->logPath())).split(u'\n', Qt::SkipEmptyParts);
        QVERIFY2(m_server->logCount(QStringLiteral("a request failed: ")) < 20,
                 qPrintable(QStringLiteral("%1 lines for %2 failures")
                                .arg(m_server->logCount(QStringLiteral("a request failed: ")))
                                .arg(failed.load())));
        const QRegularExpression timed(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d "));
        for (const QString& line : lines) {
            QVERIFY2(timed.match(line).hasMatch(), qPrintable(line));
            QVERIFY2(!line.trimmed().endsWith(u':'), qPrintable(line));
        }
        QVERIFY(m_server->running());
    }

    // A driver that gives no words for its failure still gives a reason.
    void aFailureWithoutWordsStillHasAReason_data()
    {
        QTest::addColumn<int>("type");
        QTest::newRow("none") << int(QSqlError::NoError);
        QTest::newRow("connection") << int(QSqlError::ConnectionError);
        QTest::newRow("statement") << int(QSqlError::StatementError);
        QTest::newRow("transaction") << int(QSqlError::TransactionError);
        QTest::newRow("unknown") << int(QSqlError::UnknownError);
    }

    void aFailureWithoutWordsStillHasAReason()
    {
        QFETCH(int, type);
        const QString reason =
            msgserver::sqlErrorText(QSqlError(QString(), QString(), QSqlError::ErrorType(type)));
        QVERIFY(reason.size() > 20);
        QCOMPARE(msgserver::sqlErrorText(QSqlError(QStringLiteral("driver"), QStringLiteral("database"),
                                                   QSqlError::ErrorType(type))),
                 QStringLiteral("database driver"));
    }
};

QTEST_GUILESS_MAIN(TestStorage)
#include "tst_storage.moc"
