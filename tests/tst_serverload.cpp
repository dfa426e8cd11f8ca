// tamarel-server under load: work in parallel, durable journal entries
// across crashes, connections that go away mid-request, failing writes.

#include "InProcessServer.h"
#include "Member.h"
#include "RawPeer.h"
#include "TestHelpers.h"
#include "TestServer.h"

#include "remote/Connection.h"

#include <QRandomGenerator>
#include <QTest>

#include <atomic>
#include <csignal>
#include <numeric>
#include <thread>

using remote::DataType;
using remote::ErrorCode;
using remote::protocol::Direction;
using remote::protocol::Param;

using namespace TestHelpers;

namespace {

const QString Address = TestServer::uniqueAddress();

QString mailbox(int n)
{
    return QStringLiteral("A087%1").arg(n, 4, 10, QLatin1Char('0'));
}

} // namespace

class TestServerLoad : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestServer> m_server;

private slots:
    void init()
    {
        m_server = std::make_unique<TestServer>(Address);
        m_server->addCommunity(87);
        for (int n = 1; n <= 4; ++n)
            m_server->addMailbox(mailbox(n), QStringLiteral("secreto1"));
    }

    void cleanup()
    {
        msgserver::Database::setCommitFaultForTesting(nullptr);
        m_server.reset();
    }

    // One member's list of 100,000 messages does not hold up another's
    // journal entries: every one is answered, in order, and stored.
    void aBigListBesideJournalCalls()
    {
        msgserver::NewMessage m;
        m.employee = QStringLiteral("Lucía");
        m.type = QStringLiteral("N");
        m.generated = QDateTime::currentDateTimeUtc();
        m_server->db().transaction([&] {
            for (int i = 0; i < 100000; ++i) {
                m.subject = QStringLiteral("Mensaje %1").arg(i);
                m_server->db().publish({mailbox(1)}, m);
            }
        });
        m_server->start();
        std::atomic<int> listed{-1};
        std::thread reader([&] {
            Member big(Address, mailbox(1));
            big.signIn();
            listed = big.messages();
        });
        Member small(Address, mailbox(2));
        small.signIn();
        int recorded = 0;
        while (listed < 0 || recorded < 50) {
            small.recordLogin();
            ++recorded;
        }
        reader.join();
        QCOMPARE(listed.load(), 100000);
        QCOMPARE(m_server->journal({mailbox(2), 0, 4}).size(), recorded);
    }

    // Entries whose callers heard they were recorded are all there after the
    // server is killed at a random moment, cycle after cycle.
    void acknowledgedEntriesSurviveKills()
    {
        QList<int> acknowledged(4, 0);
        for (int cycle = 0; cycle < 3; ++cycle) {
            m_server->start();
            std::atomic<bool> stop{false};
            std::vector<std::thread> writers;
            for (int n = 1; n <= 4; ++n) {
                writers.emplace_back([&, n] {
                    Member member(Address, mailbox(n));
                    try {
                        member.signIn();
                        while (!stop) {
                            member.recordLogin();
                            ++acknowledged[n - 1];
                        }
                    } catch (const remote::Error&) {
                        // The server went away: what was answered counts.
                    }
                });
            }
            QThread::msleep(200 + QRandomGenerator::global()->bounded(800));
            m_server->kill();
            stop = true;
            for (std::thread& t : writers)
                t.join();
        }
        for (int n = 1; n <= 4; ++n) {
            const qsizetype stored = m_server->journal({mailbox(n), 0, 4}).size();
            QVERIFY2(stored >= acknowledged[n - 1] && stored <= acknowledged[n - 1] + 3,
                     qPrintable(QStringLiteral("%1: %2 stored, %3 acknowledged")
                                    .arg(mailbox(n))
                                    .arg(stored)
                                    .arg(acknowledged[n - 1])));
        }
        QVERIFY(std::accumulate(acknowledged.cbegin(), acknowledged.cend(), 0) > 0);
        QVERIFY(m_server->intact());
    }

    // A connection that goes while its answer is being made leaves nothing
    // behind: no reader keeps the file from being checkpointed, writes go on.
    void connectionsThatGoMidRequestLeaveNothing()
    {
        msgserver::NewMessage m;
        m.employee = QStringLiteral("Lucía");
        m.type = QStringLiteral("N");
        m.generated = QDateTime::currentDateTimeUtc();
        m_server->db().transaction([&] {
            for (int i = 0; i < 20000; ++i) {
                m.subject = QStringLiteral("Mensaje %1").arg(i);
                m_server->db().publish({mailbox(1)}, m);
            }
        });
        m_server->start();
        for (int i = 0; i < 20; ++i) {
            RawPeer peer;
            QVERIFY(peer.connectTo(Address, 9087));
            peer.hello();
            peer.read();
            peer.call(QStringLiteral("ValidarBuzon"),
                      {textParam("Buzon", mailbox(1)), textParam("clave", "secreto1")});
            peer.read(10000);
            peer.call(QStringLiteral("MensajesBuzon"), {textParam("Buzon", mailbox(1))});
            peer.read();
            peer.sendMessage(remote::protocol::encodeFetch(QStringLiteral("DataSetProviderMensajes")));
            if (i % 2)
                peer.read(); // the first piece, then away
            peer.socket().abort();
        }
        Member member(Address, mailbox(2));
        member.signIn();
        member.recordLogin();
        QTRY_VERIFY(!m_server->snapshotsHeld());
        QVERIFY(m_server->running());
    }

    // A transaction that cannot be committed fails each of its callers with
    // an error; reads go on, and so do writes once storage is back.
    void aFailingWriteFailsItsCallersOnly()
    {
        m_server->publish(mailbox(1), QStringLiteral("Aviso"));
        msgserver::ServeOptions options;
        options.bind = QHostAddress(Address);
        InProcessServer server(m_server->databasePath(), options);
        Member member(Address, mailbox(1));
        member.signIn();
        member.recordLogin();
        QCOMPARE(member.messages(), 1);
        std::atomic<bool> failing{true};
        msgserver::Database::setCommitFaultForTesting([&] { return failing.load(); });
        QCOMPARE(codeOf([&] { member.recordLogin(); }), ErrorCode::ServerFailure);
        QCOMPARE(m_server->journal({mailbox(1), 0, 4}).size(), 1);
        // Reads do not need the writer.
        QCOMPARE(member.connection.fetch(QStringLiteral("DataSetProviderMensajes")).rows.size(), 1);
        failing = false;
        member.recordLogin();
        QCOMPARE(m_server->journal({mailbox(1), 0, 4}).size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestServerLoad)
#include "tst_serverload.moc"
