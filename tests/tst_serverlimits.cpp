// tamarel-server against clients that break the rules: pipelining without
// reading, stalling, hoarding connections, and sessions revoked while in use.

#include "ConnectionFlood.h"
#include "RawPeer.h"
#include "TestHelpers.h"
#include "TestServer.h"

#include "messageserver/core/PendingPool.h"
#include "remote/Connection.h"

#include <QProcess>
#include <QTest>
#include <QtEndian>

#include <algorithm>

#include <sys/socket.h>

#include <sys/resource.h>

using msgserver::PendingPool;
using remote::DataType;
using remote::ErrorCode;
using remote::protocol::Direction;
using remote::protocol::Kind;
using remote::protocol::Param;

using namespace TestHelpers;

namespace {

const QString Address = TestServer::uniqueAddress();
const quint16 Port = 9087;
const QString Code = QStringLiteral("A0870001");

// Another loopback address of ours, as another client's home would be.
QString neighbour(int n)
{
    const QStringList parts = TestServer::uniqueAddress(1).split(u'.');
    return QStringLiteral("%1.%2.%3.%4")
        .arg(parts[0], parts[1], parts[2])
        .arg((parts[3].toInt() + n) % 250 + 1);
}

// Signs in on a raw peer; the session token.
QByteArray signIn(RawPeer& peer, const QString& password = QStringLiteral("secreto1"))
{
    peer.hello();
    peer.read();
    peer.call(QStringLiteral("ValidarBuzon"), {textParam("Buzon", Code), textParam("clave", password)});
    const QCborValue answer = peer.read(10000);
    return remote::protocol::decodeResult(answer).sessionToken;
}

ErrorCode codeOf(const QCborValue& message)
{
    return message.isMap() && RawPeer::kind(message) == Kind::Error ? RawPeer::error(message).code()
                                                                    : ErrorCode::Unknown;
}

// A member's sign-in from `from`, as the client makes it: a connection, its
// hello, ValidarBuzon. The session's token, or nothing.
QByteArray signInFrom(const QString& from)
{
    RawPeer peer;
    if (!peer.connectTo(Address, Port, from))
        return QByteArray();
    peer.hello();
    if (!peer.read(10000).isMap())
        return QByteArray();
    peer.call(QStringLiteral("ValidarBuzon"), {textParam("Buzon", Code), textParam("clave", "secreto1")});
    const QCborValue answer = peer.read(10000);
    if (!answer.isMap() || RawPeer::kind(answer) != Kind::Result)
        return QByteArray();
    return remote::protocol::decodeResult(answer).sessionToken;
}

// The same member continuing its session on a new connection from `from`,
// and selecting its messages there.
bool resumeFrom(const QString& from, const QByteArray& token)
{
    RawPeer peer;
    if (!peer.connectTo(Address, Port, from))
        return false;
    peer.hello(token);
    const QCborValue hello = peer.read(10000);
    if (!hello.isMap() || RawPeer::kind(hello) != Kind::Hello ||
        !remote::protocol::decodeHello(hello).resumed)
        return false;
    peer.call(QStringLiteral("MensajesBuzon"), {textParam("Buzon", Code)});
    const QCborValue answer = peer.read(10000);
    return answer.isMap() && RawPeer::kind(answer) == Kind::Result;
}

// The longest queue of connections that the system grants a listening socket.
int systemsLongestQueue()
{
    const int configured = contents(QStringLiteral("/proc/sys/net/core/somaxconn")).trimmed().toInt();
    return configured > 0 ? std::min(configured, SOMAXCONN) : SOMAXCONN;
}

} // namespace

class TestServerLimits : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestServer> m_server;

    void startServer(const QStringList& options = {}) { m_server->start(options); }

    // A member signs in and reads the message list, as the client does.
    void memberIsServed()
    {
        remote::Connection connection;
        connection.params().setValue(QStringLiteral("HostName"), Address);
        connection.params().setValue(QStringLiteral("Port"), QString::number(Port));
        const auto result = connection.call(
            {QStringLiteral("TServerMethods2.ValidarBuzon"),
             {textParam("Buzon", QStringLiteral("A0870002")), textParam("clave", "secreto2")}});
        QCOMPARE(remote::fromWire(DataType::WideString, result.params.last().value).toString(),
                 QStringLiteral("José"));
        connection.call({QStringLiteral("TServerMethods2.MensajesBuzon"),
                         {textParam("Buzon", QStringLiteral("A0870002"))}});
        QCOMPARE(connection.fetch(QStringLiteral("DataSetProviderMensajes")).rows.size(), 1);
    }

private slots:
    void initTestCase()
    {
        // Hundreds of sockets at once.
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    void init()
    {
        m_server = std::make_unique<TestServer>(Address);
        m_server->addCommunity(87);
        // A large administrator record: every fetch of it is a megabyte.
        m_server->db().setAdministrator(QStringLiteral("Gestiones"), QString(1 << 20, u'i'));
        m_server->addMailbox(Code, QStringLiteral("secreto1"), QStringLiteral("María"));
        m_server->addMailbox(QStringLiteral("A0870002"), QStringLiteral("secreto2"), QStringLiteral("José"));
        m_server->publish(QStringLiteral("A0870002"), QStringLiteral("Aviso"));
    }

    void cleanup() { m_server.reset(); }

    // Requests sent back to back without reading are answered one by one, in
    // order, however many there are; the server goes on serving.
    void pipelinedRequestsAreAnsweredInOrder()
    {
        startServer();
        RawPeer peer;
        QVERIFY(peer.connectTo(Address, Port));
        QByteArray burst = remote::encodeFrame(remote::protocol::encode(remote::protocol::Hello{}));
        const QByteArray call = remote::encodeFrame(remote::protocol::encode(
            remote::protocol::Call{QStringLiteral("TServerMethods2.BusquedaAdministrador"), {}}));
        const QByteArray ping = remote::encodeFrame(remote::protocol::encodePing());
        for (int i = 0; i < 10000; ++i)
            burst += call + ping;
        peer.send(burst);
        QCOMPARE(RawPeer::kind(peer.read()), Kind::Hello);
        for (int i = 0; i < 20000; ++i) {
            const QCborValue answer = peer.read(20000);
            QVERIFY2(answer.isMap(), qPrintable(QStringLiteral("answer %1 missing").arg(i)));
            QCOMPARE(RawPeer::kind(answer), i % 2 == 0 ? Kind::Result : Kind::Pong);
        }
        memberIsServed();
    }

    // The time to sign in counts from the connection's start: requests that
    // do not sign in do not extend it.
    void signInLimitHolds_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("silence") << QByteArray();
        QTest::newRow("unknown method") << remote::encodeFrame(
            remote::protocol::encode(remote::protocol::Call{QStringLiteral("TServerMethods2.Borrar"), {}}));
        QTest::newRow("allowed call") << remote::encodeFrame(remote::protocol::encode(
            remote::protocol::Call{QStringLiteral("TServerMethods2.BusquedaAdministrador"), {}}));
        QTest::newRow("keep-alive") << remote::encodeFrame(remote::protocol::encodePing());
    }

    void signInLimitHolds()
    {
        QFETCH(QByteArray, request);
        startServer({QStringLiteral("--login-timeout"), QStringLiteral("2")});
        RawPeer peer;
        QVERIFY(peer.connectTo(Address, Port));
        peer.hello();
        QElapsedTimer clock;
        clock.start();
        ErrorCode last = ErrorCode::Unknown;
        while (peer.isOpen() && clock.elapsed() < 15000) {
            if (!request.isEmpty())
                peer.send(request);
            const QCborValue answer = peer.read(300);
            if (codeOf(answer) != ErrorCode::Unknown)
                last = codeOf(answer);
        }
        QVERIFY2(!peer.isOpen(), "the connection outlived its sign-in limit");
        // Answers may still wait to be read; the last one is the limit's.
        for (const QCborValue& answer : peer.readUntilClosed(1000))
            last = codeOf(answer);
        QCOMPARE(last, ErrorCode::TimeLimit);
    }

    // A client that asks for megabytes and reads none of them holds a few
    // megabytes of the server, not gigabytes; others are served meanwhile.
    void aClientThatNeverReadsCostsBoundedMemory()
    {
        startServer();
        const qint64 before = m_server->residentKiB();
        RawPeer hoarder;
        QVERIFY(hoarder.connectTo(Address, Port));
        QByteArray burst = remote::encodeFrame(remote::protocol::encode(remote::protocol::Hello{}));
        burst += remote::encodeFrame(remote::protocol::encode(
            remote::protocol::Call{QStringLiteral("TServerMethods2.BusquedaAdministrador"), {}}));
        for (int i = 0; i < 2000; ++i)
            burst += remote::encodeFrame(
                remote::protocol::encodeFetch(QStringLiteral("DataSetProviderAdministrador")));
        hoarder.send(burst);
        memberIsServed();
        QTest::qWait(500);
        memberIsServed();
        const qint64 after = m_server->residentKiB();
#ifndef TAMAREL_SANITIZED
        // 2,000 answers of a megabyte would be two gigabytes.
        QVERIFY2(after - before < 64 * 1024, qPrintable(QStringLiteral("%1 KiB more").arg(after - before)));
#else
        Q_UNUSED(before);
        Q_UNUSED(after);
#endif
        // What the hoarder reads at last is whole and in order.
        QCOMPARE(RawPeer::kind(hoarder.read()), Kind::Hello);
        QCOMPARE(RawPeer::kind(hoarder.read()), Kind::Result);
        QCOMPARE(RawPeer::kind(hoarder.read()), Kind::Rows);
        QCOMPARE(RawPeer::kind(hoarder.read()), Kind::Batch);
        QCOMPARE(RawPeer::kind(hoarder.read()), Kind::End);
    }

    // A password change, by the member or by the administrator, ends every
    // other session of the mailbox, also one in use on an open connection.
    void passwordChangeEndsSessionsInUse_data()
    {
        QTest::addColumn<bool>("byMember");
        QTest::newRow("by the member") << true;
        QTest::newRow("by the administrator") << false;
    }

    void passwordChangeEndsSessionsInUse()
    {
        QFETCH(bool, byMember);
        startServer();
        RawPeer other;
        QVERIFY(other.connectTo(Address, Port));
        const QByteArray token = signIn(other);
        QVERIFY(!token.isEmpty());
        other.call(QStringLiteral("MensajesBuzon"), {textParam("Buzon", Code)});
        QCOMPARE(RawPeer::kind(other.read()), Kind::Result);

        RawPeer member;
        QVERIFY(member.connectTo(Address, Port));
        signIn(member);
        if (byMember) {
            member.call(QStringLiteral("CambiarClaveBuzon"),
                        {textParam("Buzon", Code), textParam("ClaveActual", "secreto1"),
                         textParam("NuevaClave", "nueva123")});
            const auto result = remote::protocol::decodeResult(member.read(10000));
            QCOMPARE(remote::fromWire(DataType::Boolean, result.params.last().value).toBool(), true);
        } else {
            QCOMPARE(TestServer::runCommand({QStringLiteral("passwd"), QStringLiteral("--code"), Code,
                                             QStringLiteral("--db"), m_server->databasePath()},
                                            "nueva123\n"),
                     0);
        }
        // The other connection's next request is refused, and it is closed.
        other.sendMessage(remote::protocol::encodeFetch(QStringLiteral("DataSetProviderMensajes")));
        const QList<QCborValue> last = other.readUntilClosed();
        QVERIFY(!last.isEmpty());
        QCOMPARE(codeOf(last.first()), ErrorCode::SessionEnded);
        QVERIFY(!other.isOpen());
        // Its token no longer continues anything.
        RawPeer again;
        QVERIFY(again.connectTo(Address, Port));
        again.hello(token);
        QCOMPARE(remote::protocol::decodeHello(again.read()).resumed, false);
        // The member who changed it goes on (by the administrator: no one is left).
        member.ping();
        QCOMPARE(byMember ? Kind::Pong : Kind::Error, RawPeer::kind(member.read()));
    }

    // Connections that do not sign in have caps of their own: hundreds of
    // them from several addresses take no member's place.
    void connectionsSigningInHaveCapsOfTheirOwn()
    {
        startServer();
        QList<std::shared_ptr<RawPeer>> idle;
        for (int address = 0; address < 9; ++address) {
            for (int i = 0; i < 64; ++i) {
                auto peer = std::make_shared<RawPeer>();
                QVERIFY(peer->connectTo(Address, Port, neighbour(address)));
                peer->hello();
                idle << peer;
            }
        }
        for (const auto& peer : std::as_const(idle))
            QCOMPARE(RawPeer::kind(peer->read()), Kind::Hello);
        memberIsServed();
        // One more from a full address: an error frame with its code, then the close.
        RawPeer extra;
        QVERIFY(extra.connectTo(Address, Port, neighbour(0)));
        const QList<QCborValue> answer = extra.readUntilClosed();
        QCOMPARE(answer.size(), 1);
        QCOMPARE(codeOf(answer.first()), ErrorCode::ServerFull);
        QCOMPARE(m_server->logCount(QStringLiteral("refusing connections from %1").arg(neighbour(0))), 1);
    }

    // Who gives way when the pool of connections signing in is full. Caps: 4
    // in all, 3 per address, a grace of 1 s; the pool holds `held` (address
    // and since when, in ms) when a newcomer comes at 10 s.
    void whoGivesWayToANewcomer_data()
    {
        QTest::addColumn<QStringList>("held");
        QTest::addColumn<QString>("newcomer"); // empty: not known yet (a balancer's header)
        QTest::addColumn<int>("verdict");
        QTest::addColumn<int>("replaced"); // index into `held`
        using V = PendingPool::Verdict;
        const QStringList busy = {"192.0.2.1@9500", "192.0.2.2@9600", "192.0.2.1@9700", "198.51.100.1@9800"};
        QTest::newRow("room") << busy.mid(0, 3) << "203.0.113.9" << int(V::Admit) << -1;
        QTest::newRow("the newcomer's address holds its cap")
            << QStringList{"192.0.2.1@0", "192.0.2.1@1", "192.0.2.1@2"} << "192.0.2.1" << int(V::AddressFull)
            << -1;
        QTest::newRow("the busiest network's busiest address gives its oldest")
            << busy << "203.0.113.9" << int(V::Replace) << 0;
        QTest::newRow("a newcomer of the busiest network takes no one's place")
            << busy << "192.0.2.77" << int(V::Full) << -1;
        QTest::newRow("a newcomer whose network is one short takes no one's place")
            << QStringList{"192.0.2.1@9500", "192.0.2.2@9600", "198.51.100.1@9700", "203.0.113.1@9800"}
            << "198.51.100.2" << int(V::Full) << -1;
        QTest::newRow("a balancer's connection before its header")
            << busy << QString() << int(V::Replace) << 0;
        const QStringList spread = {"192.0.2.1@8000", "198.51.100.1@9500", "203.0.113.1@9600",
                                    "192.0.3.1@9700"};
        QTest::newRow("networks of one each: the oldest past the grace")
            << spread << "192.0.4.1" << int(V::Replace) << 0;
        QTest::newRow("networks of one each: none past the grace")
            << QStringList(spread).replaceInStrings(QStringLiteral("@8000"), QStringLiteral("@9400"))
            << "192.0.4.1" << int(V::Full) << -1;
        QTest::newRow("networks of one each: a newcomer of one of them waits its turn")
            << spread << "198.51.100.2" << int(V::Full) << -1;
        QTest::newRow("IPv6 counts by /64") << QStringList{"2001:db8::1@9000", "2001:db8::2:1@9100",
                                                           "2001:db8:0:1::1@9200", "2001:db8::3@9300"}
                                            << "2001:db8:0:2::1" << int(V::Replace) << 0;
    }

    void whoGivesWayToANewcomer()
    {
        QFETCH(QStringList, held);
        QFETCH(QString, newcomer);
        QFETCH(int, verdict);
        QFETCH(int, replaced);
        PendingPool pool(PendingPool::Caps{4, 3, 1000});
        for (int i = 0; i < held.size(); ++i) {
            const QStringList parts = held[i].split(u'@');
            pool.add(quint64(i + 1), QHostAddress(parts[0]), parts[1].toLongLong());
        }
        const PendingPool::Decision decision =
            pool.consider(newcomer.isEmpty() ? QHostAddress() : QHostAddress(newcomer), 10000);
        QCOMPARE(int(decision.verdict), verdict);
        if (replaced >= 0)
            QCOMPARE(decision.replaced, quint64(replaced + 1));
        // Taken out, a connection leaves no count behind.
        for (int i = 0; i < held.size(); ++i)
            pool.remove(quint64(i + 1));
        QCOMPARE(pool.size(), 0);
        QCOMPARE(int(pool.consider(QHostAddress(QStringLiteral("192.0.2.1")), 10000).verdict),
                 int(PendingPool::Verdict::Admit));
    }

    // However many connections come at once, the system queues them for the
    // server rather than dropping those beyond Qt's default of 50.
    void theListeningQueueIsTheSystemsLongest()
    {
        startServer();
        QProcess ss;
        ss.start(QStringLiteral("ss"), {QStringLiteral("-Hltn"), QStringLiteral("src"),
                                        QStringLiteral("%1:%2").arg(Address).arg(Port)});
        QVERIFY2(ss.waitForFinished(10000) && ss.exitCode() == 0, "ss (iproute2) is needed");
        const QStringList fields = QString::fromLatin1(ss.readAllStandardOutput()).simplified().split(u' ');
        QVERIFY2(fields.size() >= 4, qPrintable(fields.join(u' ')));
        QCOMPARE(fields[0], QStringLiteral("LISTEN"));
        QCOMPARE(fields[2].toInt(), systemsLongestQueue()); // a listening socket's Send-Q
    }

    // Idle connections that never sign in hold the whole pool, and whatever
    // the server closes is opened again: members still sign in and continue
    // their sessions from addresses of their own, and those signed in before
    // notice nothing.
    void membersGetInDuringAFlood_data()
    {
        QTest::addColumn<int>("networks");
        QTest::addColumn<int>("addressesPerNetwork");
        QTest::addColumn<int>("connections");
        QTest::addColumn<QStringList>("options");
        QTest::newRow("1,100 connections from 18 addresses") << 18 << 1 << 1100 << QStringList();
        // An operator expecting such crowds raises the pool and the files.
        QTest::newRow("5,000 connections from 200 addresses in 20 networks")
            << 20 << 10 << 5000 << QStringList{QStringLiteral("--max-pending"), QStringLiteral("4096")};
    }

    void membersGetInDuringAFlood()
    {
        QFETCH(int, networks);
        QFETCH(int, addressesPerNetwork);
        QFETCH(int, connections);
        QFETCH(QStringList, options);
        startServer(options);
        const QStringList members = ConnectionFlood::sources(4, 1, 40);
        RawPeer before;
        QVERIFY(before.connectTo(Address, Port, members[0]));
        QVERIFY(!signIn(before).isEmpty());

        ConnectionFlood flood(Address, Port, ConnectionFlood::sources(networks, addressesPerNetwork),
                              connections, true);
        // The pool is full: newcomers from the flood's own addresses are turned away.
        QTRY_VERIFY_WITH_TIMEOUT(m_server->logCount(QStringLiteral("too many connections signing in")) > 0,
                                 120000);

        QList<double> times;
        int succeeded = 0;
        QElapsedTimer clock;
        for (int round = 0; round < 20; ++round) {
            const QString from = members[round % members.size()];
            clock.start();
            const QByteArray token = signInFrom(from);
            times << clock.nsecsElapsed() / 1e6;
            succeeded += token.isEmpty() ? 0 : 1;
            clock.start();
            succeeded += resumeFrom(from, token) ? 1 : 0;
            times << clock.nsecsElapsed() / 1e6;
            before.ping();
            QCOMPARE(RawPeer::kind(before.read(10000)), Kind::Pong);
        }
        std::sort(times.begin(), times.end());
        qInfo("%s: %d of 40 sign-ins and resumptions succeeded; median %.0f ms, slowest %.0f ms; the flood "
              "held %d connections, the server closed %d of its",
              QTest::currentDataTag(), succeeded, times[times.size() / 2], times.last(), flood.open(),
              flood.closedByServer());
        QCOMPARE(succeeded, 40);
        QVERIFY(m_server->logCount(QStringLiteral("letting connections from")) > 0);
    }

    void signedInConnectionsHaveTheirOwnCap()
    {
        startServer({QStringLiteral("--max-clients-per-address"), QStringLiteral("2")});
        RawPeer first;
        RawPeer second;
        RawPeer third;
        for (RawPeer* peer : {&first, &second, &third}) {
            QVERIFY(peer->connectTo(Address, Port, neighbour(3)));
            peer->hello();
            peer->read();
            peer->call(QStringLiteral("ValidarBuzon"),
                       {textParam("Buzon", Code), textParam("clave", "secreto1")});
        }
        QCOMPARE(RawPeer::kind(first.read(10000)), Kind::Result);
        QCOMPARE(RawPeer::kind(second.read(10000)), Kind::Result);
        const QList<QCborValue> refused = third.readUntilClosed(10000);
        QVERIFY(!refused.isEmpty());
        QCOMPARE(codeOf(refused.last()), ErrorCode::ServerFull);
        QVERIFY(first.isOpen() && second.isOpen());
    }

    // A sign-in over a cap on signed-in connections is refused before its
    // session is written: no session is left that no client holds. A
    // continued session over a cap is refused with nothing else said, and
    // stays for a later connection.
    void aSignInOverACapCreatesNothing_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("in all") << QStringList{QStringLiteral("--max-clients"), QStringLiteral("1")};
        QTest::newRow("from one address")
            << QStringList{QStringLiteral("--max-clients-per-address"), QStringLiteral("1")};
    }

    void aSignInOverACapCreatesNothing()
    {
        QFETCH(QStringList, options);
        startServer(options);
        const auto sessions = [this] {
            return m_server->sql(QStringLiteral("SELECT COUNT(*) FROM sessions")).value(0).toInt();
        };
        RawPeer first;
        QVERIFY(first.connectTo(Address, Port, neighbour(4)));
        const QByteArray token = signIn(first);
        QVERIFY(!token.isEmpty());
        QCOMPARE(sessions(), 1);

        RawPeer second;
        QVERIFY(second.connectTo(Address, Port, neighbour(4)));
        second.hello();
        QCOMPARE(RawPeer::kind(second.read()), Kind::Hello);
        second.call(QStringLiteral("ValidarBuzon"),
                    {textParam("Buzon", Code), textParam("clave", "secreto1")});
        const QList<QCborValue> refused = second.readUntilClosed(10000);
        QCOMPARE(refused.size(), 1);
        QCOMPARE(codeOf(refused.first()), ErrorCode::ServerFull);
        QCOMPARE(sessions(), 1);

        RawPeer again;
        QVERIFY(again.connectTo(Address, Port, neighbour(4)));
        again.hello(token);
        const QList<QCborValue> full = again.readUntilClosed(10000);
        QCOMPARE(full.size(), 1);
        QCOMPARE(codeOf(full.first()), ErrorCode::ServerFull);
        QCOMPARE(sessions(), 1);

        // Once the place is free, the session continues where it was.
        first.socket().abort();
        QTRY_VERIFY(resumeFrom(neighbour(4), token));
        QCOMPARE(sessions(), 1);
    }

    // Anything but a hello as the first message: an error, then the close.
    void theFirstMessageMustBeAHello_data()
    {
        QTest::addColumn<QCborMap>("message");
        using namespace remote::protocol;
        QTest::newRow("call") << encode(Call{QStringLiteral("TServerMethods2.BusquedaAdministrador"), {}});
        QTest::newRow("fetch") << encodeFetch(QStringLiteral("DataSetProviderAdministrador"));
        QTest::newRow("ping") << encodePing();
        QTest::newRow("pong") << encodePong();
        QTest::newRow("bye") << encodeBye();
        QTest::newRow("result") << encode(CallResult{});
        QTest::newRow("rows") << encodeRowsHeader({});
        QTest::newRow("end") << encodeEnd(0);
        QTest::newRow("error") << encodeError(ErrorCode::BadRequest, QStringLiteral("x"));
        QTest::newRow("batch") << QCborMap{{QStringLiteral("type"), QStringLiteral("batch")}};
        QTest::newRow("chunk") << QCborMap{{QStringLiteral("type"), QStringLiteral("chunk")}};
        QTest::newRow("unknown type") << QCborMap{{QStringLiteral("type"), QStringLiteral("zap")}};
        QTest::newRow("hello without version") << QCborMap{{QStringLiteral("type"), QStringLiteral("hello")}};
    }

    void theFirstMessageMustBeAHello()
    {
        QFETCH(QCborMap, message);
        startServer();
        RawPeer peer;
        QVERIFY(peer.connectTo(Address, Port));
        peer.sendMessage(message);
        peer.hello(); // too late
        const QList<QCborValue> answers = peer.readUntilClosed();
        QCOMPARE(answers.size(), 1);
        QCOMPARE(codeOf(answers.first()), ErrorCode::BadRequest);
    }

    // An integer the declared type cannot hold is refused, never wrapped.
    void integersOutOfRangeAreRefused()
    {
        startServer();
        RawPeer peer;
        QVERIFY(peer.connectTo(Address, Port));
        signIn(peer);
        // -2^64 as a message number, written by hand: Qt's types cannot hold it.
        QByteArray call =
            remote::protocol::encode(remote::protocol::Call{QStringLiteral("TServerMethods2.BuscarDocumento"),
                                                            {integerParam("Cod_Mensaje", 7)}})
                .toCborValue()
                .toCbor();
        const QByteArray seven = QCborValue(7).toCbor();
        call.replace(call.lastIndexOf(seven), seven.size(), QByteArray::fromHex("3bffffffffffffffff"));
        QByteArray frame(4, '\0');
        qToBigEndian<quint32>(quint32(call.size()), frame.data());
        peer.send(frame + call);
        const QList<QCborValue> answers = peer.readUntilClosed();
        QCOMPARE(answers.size(), 1);
        QCOMPARE(codeOf(answers.first()), ErrorCode::BadRequest);
        QVERIFY(RawPeer::error(answers.first()).message().contains(QStringLiteral("out of range")));
    }

    // Limits cut the connection, not the silence of a signed-in member.
    void stallingPeersAreCutOff()
    {
        startServer({QStringLiteral("--login-timeout"), QStringLiteral("2"),
                     QStringLiteral("--frame-timeout"), QStringLiteral("1")});
        RawPeer member;
        QVERIFY(member.connectTo(Address, Port));
        signIn(member);
        RawPeer half;
        QVERIFY(half.connectTo(Address, Port));
        half.hello();
        half.read();
        half.send(QByteArray::fromHex("00000010a1")); // a frame that never ends
        const QList<QCborValue> cut = half.readUntilClosed(10000);
        QCOMPARE(cut.size(), 1);
        QCOMPARE(RawPeer::error(cut.first()).message(), QStringLiteral("Incomplete message timed out"));
        QVERIFY(!half.isOpen());
        // The member stayed quiet past the sign-in limit and is still connected.
        QTest::qWait(1500);
        QVERIFY(member.isOpen());
        member.ping();
        QCOMPARE(RawPeer::kind(member.read()), Kind::Pong);
    }
};

QTEST_GUILESS_MAIN(TestServerLimits)
#include "tst_serverlimits.moc"
