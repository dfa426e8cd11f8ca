/*
 * Tests how a member's client keeps watch on the server's signed journal head and on its access
 * receipts, and how the server settles accesses whose answers were lost. WireProxy runs on a
 * thread of its own between the client and a real test server. It passes frames on, but can
 * replace `head` answers with failures and can drop or hold PonerAcceso traffic. ProxiedClient
 * points the client's settings at that proxy. The free helpers read the witness and receipts
 * files, and the TestWitness slots use them to check the boxes shown, the witness events kept, the
 * receipt lines and the journal counts.
 */
#include "ClientFixture.h"
#include "Member.h"
#include "TestHelpers.h"
#include "WriterBatch.h"

#include "app/AppPaths.h"
#include "messageserver/proof/JournalNotary.h"
#include "messageserver/proof/ServerKey.h"
#include "messageserver/storage/Database.h"
#include "server/TestigoDiario.h"
#include "wire/Frame.h"
#include "wire/TransparencyLog.h"

#include <QApplication>
#include <QCborArray>
#include <QCborMap>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUuid>
#include <QtEndian>

#include <atomic>
#include <csignal>
#include <mutex>

using namespace TestHelpers;
namespace tlog = remote::tlog;
using remote::protocol::Kind;

namespace {

const QString Code = QStringLiteral("A0870001");
const QString Password = QStringLiteral("secreto1");
constexpr quint16 Port = 9087;

// Puts a four-byte big-endian length before the payload, the framing the proxy rebuilds after its
// readers strip it; a 3-byte payload becomes 7 bytes, starting 00 00 00 03.
QByteArray frameOf(const QByteArray& payload)
{
    QByteArray frame(4, Qt::Uninitialized);
    qToBigEndian(quint32(payload.size()), frame.data());
    return frame + payload;
}

// Stands between the client and a real server on the community's port and
// passes every frame on, but for what the test tells it to do to the
// client's `head` requests and PonerAcceso calls: the broken networks and
// hostile servers that a member's witness must survive. It runs on a
// thread of its own while the client blocks.
class WireProxy : public QThread {
public:
    // Each Head value other than Pass picks what answerHead sends back in place of the server's
    // answer; Access chooses between passing a PonerAcceso call, dropping its answer, or keeping
    // the request back.
    enum class Head { Pass, Close, Stall, Trickle, Garbage, Error, SessionEnded, Empty };
    enum class Access { Pass, WithholdAnswer, HoldRequest };

    // Blocks on the semaphore until run has tried to listen, so listening() is meaningful as soon
    // as construction returns; the semaphore is released even when listening fails.
    WireProxy(const QString& address, const QString& target) : m_address(address), m_target(target)
    {
        start();
        m_ready.acquire();
    }
    // quit ends the proxy thread's event loop and wait joins it; if listening failed, run never
    // entered exec and has already returned.
    ~WireProxy() override
    {
        quit();
        wait();
    }

    // Written by the proxy thread before it releases m_ready; the constructor's acquire orders
    // that write before any read here.
    bool listening() const { return m_listening; }
    // The modes are kept as atomic ints because the test thread changes them while the proxy
    // thread reads them on every frame.
    void setHead(Head head) { m_head = int(head); }
    void setAccess(Access access) { m_access = int(access); }
    int headsSeen() const { return m_heads; }
    int heldAnswers() const { return m_heldAnswers; }

    // Sends the held PonerAcceso calls on to the server, on their own
    // connections.
    void releaseHeld()
    {
        // m_home was created inside run, so it belongs to the proxy thread; invoking through it
        // runs the lambda there, the only thread that touches m_held.
        QMetaObject::invokeMethod(m_home, [this] {
            // std::exchange empties m_held first, so each held frame is written once even if this
            // is called again. Marking the link released makes fromServer count its answers
            // instead of forwarding them.
            for (const Held& held : std::exchange(m_held, {})) {
                held.link->released = true;
                held.upstream->write(held.frame);
            }
        });
    }

protected:
    // The server and home object are locals of this thread: every upstream socket and connection
    // lambda is parented to home, so they live on this thread and go away when exec returns.
    void run() override
    {
        QTcpServer server;
        QObject home;
        m_home = &home;
        // The proxy uses the same port as the server but its own address, which is why two
        // distinct unique addresses are needed.
        m_listening = server.listen(QHostAddress(m_address), Port);
        QObject::connect(&server, &QTcpServer::newConnection, &home, [&] {
            while (QTcpSocket* client = server.nextPendingConnection())
                accept(client, &home);
        });
        m_ready.release();
        // Without a listening socket there is nothing to serve, so run returns at once and the
        // destructor's wait does not block.
        if (m_listening)
            exec();
    }

private:
    // Per-connection state, shared through a shared_ptr by the four lambdas set up in accept and
    // by any Held entry. Each direction has its own frame reader, limited to the request or answer
    // frame maximum.
    struct Link {
        remote::FrameReader fromClient{remote::protocol::MaxRequestFrame};
        remote::FrameReader fromServer{remote::protocol::MaxAnswerFrame};
        int swallow = 0; // answers not to pass on
        // holding keeps the upstream connection open after the client leaves, so a held request
        // can still be sent later; released marks a link whose held request has been sent.
        bool holding = false;
        bool released = false;
    };
    // A PonerAcceso request kept back, with the upstream socket it must go out on once releaseHeld
    // is called.
    struct Held {
        std::shared_ptr<Link> link;
        QTcpSocket* upstream;
        QByteArray frame;
    };

    // Each accepted client connection gets one upstream connection of its own to the target on the
    // same port, and the two are tied together by the signal connections below.
    void accept(QTcpSocket* client, QObject* home)
    {
        auto* upstream = new QTcpSocket(home);
        upstream->connectToHost(m_target, Port);
        auto link = std::make_shared<Link>();
        QObject::connect(client, &QTcpSocket::readyRead, home, [=] { fromClient(client, upstream, link); });
        QObject::connect(upstream, &QTcpSocket::readyRead, home, [=] { fromServer(client, upstream, link); });
        // A link holding a request keeps its upstream open so the request can reach the server
        // after the client has given up.
        QObject::connect(client, &QTcpSocket::disconnected, home, [=] {
            if (!link->holding)
                upstream->disconnectFromHost();
        });
        QObject::connect(upstream, &QTcpSocket::disconnected, home, [=] { client->disconnectFromHost(); });
    }

    // Appends what arrived and handles every complete frame; a partial frame stays in the reader
    // until more bytes come. Each payload is decoded only to learn its kind and, for calls, the
    // method name.
    void fromClient(QTcpSocket* client, QTcpSocket* upstream, const std::shared_ptr<Link>& link)
    {
        link->fromClient.append(client->readAll());
        while (const std::optional<QByteArray> payload = link->fromClient.next()) {
            const QCborValue message = remote::decodePayload(*payload);
            const Kind kind = remote::protocol::kindOf(message);
            // With any head mode but Pass, the request never reaches the server: it is counted and
            // answered here.
            if (kind == Kind::Head && m_head != int(Head::Pass)) {
                ++m_heads;
                answerHead(client, upstream);
                continue;
            }
            if (kind == Kind::Head)
                ++m_heads;
            // A call counts as an access when its method name ends in ".PonerAcceso", whatever the
            // class before the dot.
            const bool access = kind == Kind::Call && message.toMap()
                                                          .value(QStringLiteral("method"))
                                                          .toString()
                                                          .endsWith(QStringLiteral(".PonerAcceso"));
            if (access && m_access == int(Access::HoldRequest)) {
                link->holding = true;
                // The request is neither forwarded nor answered, so the client waits until its own
                // answer timeout.
                m_held.append({link, upstream, frameOf(*payload)});
                continue;
            }
            // The request is forwarded and so recorded by the server, but the next answer frame on
            // this link is dropped, as fromServer decrements swallow.
            if (access && m_access == int(Access::WithholdAnswer))
                ++link->swallow;
            upstream->write(frameOf(*payload));
        }
    }

    // Answers go back to the client unless the link was released, in which case they are only
    // counted, or unless swallow still owes a drop.
    void fromServer(QTcpSocket* client, QTcpSocket* upstream, const std::shared_ptr<Link>& link)
    {
        link->fromServer.append(upstream->readAll());
        while (const std::optional<QByteArray> payload = link->fromServer.next()) {
            if (link->released) {
                ++m_heldAnswers; // its client is gone
            } else if (link->swallow > 0) {
                --link->swallow;
            } else {
                client->write(frameOf(*payload));
            }
        }
    }

    // Called only for non-Pass modes, though Pass is listed so the switch covers every value.
    // Stall writes nothing, leaving the client to time out.
    void answerHead(QTcpSocket* client, QTcpSocket* upstream)
    {
        using remote::ErrorCode;
        switch (Head(int(m_head))) {
        case Head::Pass:
        case Head::Stall:
            return;
        // Aborting both sides ends the connection at once with no answer.
        case Head::Close:
            client->abort();
            upstream->abort();
            return;
        case Head::Trickle: {
            // A frame of 256 bytes begun, then a byte every half second.
            client->write(QByteArray("\x00\x00\x01\x00", 4));
            // The timer is a child of the client socket, so the dripping stops when that socket is
            // deleted; at two bytes a second the frame stays incomplete well past the client's
            // wait.
            auto* drip = new QTimer(client);
            QObject::connect(drip, &QTimer::timeout, client,
                             [client] { client->write(QByteArray(1, '\xa0')); });
            drip->start(500);
            return;
        }
        case Head::Garbage:
            // A frame that is correctly delimited but whose payload the client cannot use.
            client->write(frameOf(QByteArray("\xff\xff\xff", 3)));
            return;
        case Head::Error:
            client->write(remote::encodeFrame(remote::protocol::encodeError(
                ErrorCode::ServerFailure,
                QStringLiteral("Storage error: the server could not use its database (its log says why)"))));
            return;
        case Head::SessionEnded:
            // Sends the error and then closes the client connection, as a server ending the
            // session would.
            client->write(remote::encodeFrame(remote::protocol::encodeError(
                ErrorCode::SessionEnded, QStringLiteral("The session has ended: sign in again"))));
            client->disconnectFromHost();
            return;
        case Head::Empty:
            // A head answer carrying only its type, with no head in it.
            client->write(remote::encodeFrame(QCborMap{{QStringLiteral("type"), QStringLiteral("head")}}));
            return;
        }
    }

    QString m_address;
    QString m_target;
    QSemaphore m_ready;
    QObject* m_home = nullptr;
    bool m_listening = false;
    std::atomic<int> m_head{int(Head::Pass)};
    std::atomic<int> m_access{int(Access::Pass)};
    std::atomic<int> m_heads{0};
    std::atomic<int> m_heldAnswers{0};
    QList<Held> m_held; // the proxy's thread only
};

// Parses the witness file and returns the object stored under the "host:port" key; an unreadable
// file or a missing key gives an empty object.
QJsonObject witnessOf(const QString& server)
{
    return QJsonDocument::fromJson(contents(AppPaths::witnessFile())).object().value(server).toObject();
}

// The "discrepancias" array of a server's witness entry, one object per kept event; none gives an
// empty list.
QList<QJsonObject> eventsOf(const QString& server)
{
    QList<QJsonObject> events;
    for (const QJsonValue& v : witnessOf(server).value(QStringLiteral("discrepancias")).toArray())
        events << v.toObject();
    return events;
}

// One JSON object per line of the receipts file; empty lines, such as the one after a trailing
// newline, and lines equal to "<missing>" are skipped.
QList<QJsonObject> receiptLines()
{
    QList<QJsonObject> lines;
    for (const QByteArray& line : contents(AppPaths::receiptsFile()).split('\n')) {
        if (!line.isEmpty() && line != "<missing>")
            lines << QJsonDocument::fromJson(line).object();
    }
    return lines;
}

// Sends SIGTERM and waits up to 20 seconds for the process to end; the restore test calls this
// before restoreJournalTo.
void stopGracefully(TestServer& s)
{
    s.signal(SIGTERM);
    QTRY_VERIFY_WITH_TIMEOUT(!s.running(), 20000);
}

// A client whose connection goes through a proxy to a real server of its
// own: the login window's steps, and the main window's first list.
class ProxiedClient {
public:
    // m_client is declared before m_proxy, so it is built first and its server's address exists
    // when the proxy is given it as its target.
    ProxiedClient()
        : m_client(TestServer::uniqueAddress(1)),
          m_proxy(TestServer::uniqueAddress(2), m_client.server().address())
    {
        TestServer& s = m_client.server();
        s.addCommunity(87, QStringLiteral("Residencial Los Almendros"));
        s.addMailbox(Code, Password, QStringLiteral("María López García"));
        message = s.publish(Code, QStringLiteral("Convocatoria de junta"), QStringLiteral("A"));
        s.start({QStringLiteral("--checkpoint-entries"), QStringLiteral("1")});
        // The client reads its server from this settings file, so every connection it makes goes
        // through the proxy.
        setContents(AppPaths::settingsFile(), "[Conexion]\nServidor=" + proxyAddress().toUtf8() + "\n");
    }

    ClientFixture& client() { return m_client; }
    TClientModule1& module() { return m_client.module(); }
    WireProxy& proxy() { return m_proxy; }
    QString proxyAddress() const { return TestServer::uniqueAddress(2); }
    // The witness file keys its entries by the server the client connects to, here the proxy's
    // address and port, not the real server's.
    QString witnessKey() const { return proxyAddress() + QStringLiteral(":9087"); }

    // What the login window does on an accepted login: the sign-in, then
    // its journal entry.
    void signInAsTheWindowDoes()
    {
        m_client.signIn(Code, Password);
        // A journal entry with reason 4 and message 0; the tests count reason 4 entries to know
        // how many sign-ins were recorded.
        module().PonerAcceso(4, 0);
    }

    // Runs the mailbox's message list for Code and reopens the dataset so its record count
    // reflects this call, not a cached fetch.
    int listedMessages()
    {
        TClientModule1& m = module();
        m.SqlServerMethodMensajesBuzon.param(QStringLiteral("Buzon")).setValue(Code);
        m.SqlServerMethodMensajesBuzon.execute();
        m.ClientDataSetMensajes.close();
        m.ClientDataSetMensajes.open();
        return m.ClientDataSetMensajes.recordCount();
    }

    // The id publish returned for the one message in the mailbox.
    int message = 0;

private:
    ClientFixture m_client;
    WireProxy m_proxy;
};

} // namespace

class TestWitness : public QObject {
    Q_OBJECT

private slots:
    // Whatever the `head` exchange meets, the sign-in and every later call
    // go on; a server that had shown its head and now withholds it is an
    // event, kept and told once, until a check passes again.
    void headThatFailsCostsTheMemberNothing_data()
    {
        // Each of the seven failures gets two rows, one with a client that has never stored a head
        // and one that stored a head first, so fourteen rows in all.
        QTest::addColumn<int>("failure");
        QTest::addColumn<bool>("keptHead");
        QTest::addColumn<QString>("said");
        using H = WireProxy::Head;
        const QList<std::tuple<const char*, H, const char*>> failures = {
            {"closed", H::Close, "se ha perdido la conexión"},
            {"not answered", H::Stall, "no ha respondido en 3 segundos"},
            {"a byte at a time", H::Trickle, "no ha respondido en 3 segundos"},
            {"garbage", H::Garbage, "respuesta no válida"},
            {"an error", H::Error, "ha respondido con el error «server-failure»"},
            {"session-ended", H::SessionEnded, "ha respondido con el error «session-ended»"},
            {"an empty head", H::Empty, "ha respondido que no tiene ninguno"},
        };
        for (const auto& [name, failure, said] : failures) {
            QTest::addRow("%s, fresh client", name) << int(failure) << false << QString::fromUtf8(said);
            QTest::addRow("%s, kept head", name) << int(failure) << true << QString::fromUtf8(said);
        }
    }

    void headThatFailsCostsTheMemberNothing()
    {
        QFETCH(int, failure);
        QFETCH(bool, keptHead);
        QFETCH(QString, said);
        ProxiedClient c;
        QVERIFY(c.proxy().listening());
        if (keptHead) {
            c.signInAsTheWindowDoes();
            // A known size above zero shows the witness stored a head during this pass-through
            // sign-in.
            QVERIFY(TestigoDiario::TamanoConocido(AppPaths::witnessFile(), c.witnessKey()) > 0);
        }
        const int signIns = c.client().journalCount(4);
        c.proxy().setHead(WireProxy::Head(failure));
        // The sign-in, two lists and a reveal, each of which must succeed even though the head
        // exchange fails.
        const auto signInAndWork = [&] {
            c.signInAsTheWindowDoes();
            QCOMPARE(c.listedMessages(), 1);
            c.module().PonerAcceso(1, c.message);
            QCOMPARE(c.listedMessages(), 1);
        };
        signInAndWork();
        QCOMPARE(c.client().journalCount(4), signIns + 1);
        QCOMPARE(c.client().journalCount(1, c.message), 1);
        // At least one head request must reach the proxy, without pinning how many.
        QVERIFY(c.proxy().headsSeen() >= 1);
        QCoreApplication::processEvents(); // a box is shown once the call has returned
        if (!keptHead) {
            // A server that never showed a head withholds nothing.
            QVERIFY(c.client().boxes().isEmpty());
            QVERIFY(eventsOf(c.witnessKey()).isEmpty());
            return;
        }
        // The one box must name the missing signed log, the failure's own wording and the witness
        // file's path.
        QTRY_COMPARE(c.client().boxes().size(), 1);
        const QString box = c.client().boxes().first().text;
        QVERIFY2(box.contains(QStringLiteral("El servidor no ha mostrado su registro de accesos firmado")) &&
                     box.contains(said, Qt::CaseInsensitive) && box.contains(AppPaths::witnessFile()),
                 qPrintable(box));
        QList<QJsonObject> events = eventsOf(c.witnessKey());
        QCOMPARE(events.size(), 1);
        // The event's type is "falta", and it records the size of the head last checked.
        QCOMPARE(events[0].value(QStringLiteral("tipo")).toString(), QStringLiteral("falta"));
        QVERIFY(events[0]
                    .value(QStringLiteral("comprobada"))
                    .toObject()
                    .value(QStringLiteral("tamano"))
                    .toInteger() > 0);

        // The same again is the same event: kept once, not told again.
        signInAndWork();
        QCoreApplication::processEvents();
        QCOMPARE(c.client().boxes().size(), 1);
        events = eventsOf(c.witnessKey());
        QCOMPARE(events.size(), 1);
        // The repeated failure is folded into the first event by raising its count to 2, with no
        // second box.
        QCOMPARE(events[0].value(QStringLiteral("veces")).toInteger(), 2);

        // Shown again, the head ends the event; withheld once more, it is a
        // new one.
        c.proxy().setHead(WireProxy::Head::Pass);
        signInAndWork();
        QCoreApplication::processEvents();
        QCOMPARE(c.client().boxes().size(), 1);
        // A passing head closes the open event, marking it with "cerrado" and showing no box.
        QVERIFY(eventsOf(c.witnessKey())[0].contains(QStringLiteral("cerrado")));
        c.proxy().setHead(WireProxy::Head(failure));
        signInAndWork();
        QTRY_COMPARE(c.client().boxes().size(), 2);
        QCOMPARE(eventsOf(c.witnessKey()).size(), 2);
        // Four runs of signInAndWork, each revealing the message once, give four reason 1 entries.
        QCOMPARE(c.client().journalCount(1, c.message), 4);
    }

    // Sizes beyond a double's 53 bits are kept and read back exactly: the
    // same head checked twice is the same head.
    void largeSizesAreReadExactly_data()
    {
        // 2^53 + 1 = 9007199254740993 has no exact double and would read back as 9007199254740992,
        // so a witness that kept sizes in doubles would see a different head on the second check.
        QTest::addColumn<qint64>("size");
        QTest::newRow("2^53 + 1") << (qint64(1) << 53) + 1;
        QTest::newRow("2^63 - 1") << std::numeric_limits<qint64>::max();
    }

    void largeSizesAreReadExactly()
    {
        QFETCH(qint64, size);
        QTemporaryDir dir;
        const msgserver::ServerKey key = msgserver::ServerKey::create(dir.filePath(QStringLiteral("key")));
        // The signature starts empty and is then filled with a signature over headMessage of the
        // same head, so the answer carries a validly signed head.
        tlog::TreeHead head{size, std::numeric_limits<qint64>::max() - 7, tlog::sha256("root"), QByteArray()};
        head.signature = key.sign(tlog::headMessage(head));
        const remote::protocol::HeadAnswer answer{true, key.publicKey(), head, {}, std::nullopt};
        const QString file = dir.filePath(QStringLiteral("tamarel.testigo"));
        const QString server = QStringLiteral("host:9087");
        // The first check of an unknown server is Primera; the same answer checked again must be
        // Coincide and raise no warning.
        QCOMPARE(int(TestigoDiario::Comprobar(file, server, answer).resultado),
                 int(TestigoDiario::Resultado::Primera));
        QCOMPARE(TestigoDiario::TamanoConocido(file, server), size);
        // The next request's proof starts from the stored size, so it too must be exact.
        QCOMPARE(TestigoDiario::QuePedir(file, QString(), server).cabeza.from, size);
        const TestigoDiario::Comprobacion again = TestigoDiario::Comprobar(file, server, answer);
        QCOMPARE(int(again.resultado), int(TestigoDiario::Resultado::Coincide));
        QVERIFY(!again.avisar);
    }

    // At each sign-in the newest receipt not checked yet is joined to the
    // server's head; once it holds, it is not asked about again.
    void receiptsAreCheckedOnce()
    {
        ClientFixture client(TestServer::uniqueAddress(1));
        TestServer& s = client.server();
        s.addCommunity(87);
        s.addMailbox(Code, Password);
        const int message = s.publish(Code, QStringLiteral("Acta"));
        s.start({QStringLiteral("--checkpoint-entries"), QStringLiteral("3")});
        const QString server = s.address() + QStringLiteral(":9087");
        client.signIn(Code, Password);
        // Right after sign-in there is no receipt to ask about yet.
        QVERIFY(!TestigoDiario::QuePedir(AppPaths::witnessFile(), AppPaths::receiptsFile(), server).recibo);
        client.module().PonerAcceso(1, message);
        client.module().PonerAcceso(3, message);
        const TestigoDiario::Peticion asked =
            TestigoDiario::QuePedir(AppPaths::witnessFile(), AppPaths::receiptsFile(), server);
        QVERIFY(asked.recibo);
        QCOMPARE(asked.recibo->seq, 3); // the newest
        // The request asks for a proof up to the receipt's head size, and the receipt's head lies
        // past the stored head.
        QCOMPARE(asked.cabeza.receipt, asked.recibo->head.size);
        // The receipt's head is beyond the last stored head: the proof goes
        // from the stored head to it.
        QVERIFY(asked.recibo->head.size > asked.cabeza.from);
        client.signIn(Code, Password);
        QCoreApplication::processEvents();
        QVERIFY(client.boxes().isEmpty());
        // After the second sign-in the witness records the checked receipt's head size, shows no
        // box and asks about no receipt.
        QCOMPARE(witnessOf(server)
                     .value(QStringLiteral("recibo_comprobado"))
                     .toObject()
                     .value(QStringLiteral("tamano"))
                     .toInteger(),
                 asked.recibo->head.size);
        QVERIFY(!TestigoDiario::QuePedir(AppPaths::witnessFile(), AppPaths::receiptsFile(), server).recibo);
    }

    // The operator restores the journal from before a member's reading and
    // signs it on: the head the member's client kept, from before the
    // reading, is still extended; the receipt is not, and the member is
    // told once.
    void rewrittenReceiptIsCaughtAtSignIn()
    {
        ClientFixture client(TestServer::uniqueAddress(1));
        TestServer& s = client.server();
        s.addCommunity(87);
        s.addMailbox(Code, Password);
        s.addMailbox(QStringLiteral("A0870002"), QStringLiteral("secreto2"));
        const int message = s.publish(Code, QStringLiteral("Acta"));
        s.start({QStringLiteral("--checkpoint-entries"), QStringLiteral("1")});
        const QString server = s.address() + QStringLiteral(":9087");
        client.signIn(Code, Password);
        // The head stored at sign-in; the reveal after it becomes entry kept + 1, for example
        // entry 6 when kept is 5.
        const qint64 kept = TestigoDiario::TamanoConocido(AppPaths::witnessFile(), server);
        QVERIFY(kept > 0);
        client.module().PonerAcceso(1, message);
        QCOMPARE(receiptLines().size(), 1);
        stopGracefully(s);

        // Back to the head the client kept, and on with other entries.
        s.restoreJournalTo(kept);
        s.start({QStringLiteral("--accept-restored-journal"), QStringLiteral("--checkpoint-entries"),
                 QStringLiteral("1")});
        Member other(s.address(), QStringLiteral("A0870002"), QStringLiteral("secreto2"));
        other.signIn();
        for (int i = 0; i < 3; ++i)
            other.recordLogin();

        client.signIn(Code, Password);
        // Exactly one box, opening with the receipt's entry number, kept + 1.
        QTRY_COMPARE(client.boxes().size(), 1);
        const QString box = client.boxes().first().text;
        QVERIFY2(
            box.startsWith(
                QStringLiteral("Uno de sus recibos de acceso (la entrada %1 del registro").arg(kept + 1)),
            qPrintable(box));
        const QList<QJsonObject> events = eventsOf(server);
        QCOMPARE(events.size(), 1);
        QCOMPARE(events[0].value(QStringLiteral("tipo")).toString(), QStringLiteral("recibo"));
        // The event keeps the whole receipt line exactly as it stands in the receipts file.
        QCOMPARE(events[0].value(QStringLiteral("recibo")).toObject(), receiptLines().first());
        // The head itself extends the one kept, which moves on.
        QVERIFY(TestigoDiario::TamanoConocido(AppPaths::witnessFile(), server) > kept);
        client.signIn(Code, Password);
        QCoreApplication::processEvents();
        QCOMPARE(client.boxes().size(), 1);
        // Signing in again adds no box; the same event's count rises to 2.
        QCOMPARE(eventsOf(server).first().value(QStringLiteral("veces")).toInteger(), 2);
    }

    // A reading whose answer the client gave up on: recorded, and its
    // receipt reaches the member's receipts at the next call; or not
    // recorded, and never afterwards, though its request reaches the
    // server late. Each reveal still records its own entry.
    void accessGivenUpOnIsSettledAtTheNextCall_data()
    {
        QTest::addColumn<bool>("recorded");
        QTest::newRow("recorded, its answer lost") << true;
        QTest::newRow("held up on the way") << false;
    }

    void accessGivenUpOnIsSettledAtTheNextCall()
    {
        QFETCH(bool, recorded);
        ProxiedClient c;
        c.signInAsTheWindowDoes();
        // A two-second answer wait, so the held or unanswered reveal fails quickly with that
        // wording.
        c.module().SQLConnection1.setAnswerTimeout(2000);
        c.proxy().setAccess(recorded ? WireProxy::Access::WithholdAnswer : WireProxy::Access::HoldRequest);
        const QString error = errorOf([&] { c.module().PonerAcceso(1, c.message); });
        QVERIFY2(error.contains(QStringLiteral("El servidor no ha respondido en 2 segundos")),
                 qPrintable(error));
        // The failed reveal adds no receipt; the only line so far is the one from the sign-in's
        // journal entry.
        QCOMPARE(receiptLines().size(), 1); // the sign-in's
        c.proxy().setAccess(WireProxy::Access::Pass);

        // The next call, a plain list, is where the lost access is settled.
        QCOMPARE(c.listedMessages(), 1);
        if (recorded) {
            QCOMPARE(c.client().journalCount(1, c.message), 1);
            // The server recorded the reveal, so its receipt, reason 1 for this message, reaches
            // the receipts file with this call.
            QCOMPARE(receiptLines().size(), 2);
            const QJsonObject line = receiptLines().last();
            QCOMPARE(line.value(QStringLiteral("reason")).toInt(), 1);
            QCOMPARE(line.value(QStringLiteral("message")).toInt(), c.message);
        } else {
            // The held request now reaches the server on its own connection; its answer is
            // counted, yet the journal gets no reveal and no receipt is added.
            c.proxy().releaseHeld();
            QTRY_COMPARE(c.proxy().heldAnswers(), 1);
            QCOMPARE(c.client().journalCount(1, c.message), 0);
            QCOMPARE(receiptLines().size(), 1);
        }
        // The member reveals again: one more entry, with its receipt.
        c.module().PonerAcceso(1, c.message);
        // A fresh reveal always records, so both rows end with one more entry and one more
        // receipt.
        QCOMPARE(c.client().journalCount(1, c.message), recorded ? 2 : 1);
        QCOMPARE(receiptLines().size(), recorded ? 3 : 2);
        // Every receipt kept matches the journal.
        const TestServer::CommandOutput checked = TestServer::command(
            {QStringLiteral("journal"), QStringLiteral("--verify"), QStringLiteral("--db"),
             c.client().server().databasePath(), QStringLiteral("--key"), c.client().server().keyPath(),
             QStringLiteral("--receipts"), AppPaths::receiptsFile()});
        QVERIFY2(checked.exitCode == 0, qPrintable(checked.out + checked.err));
        QVERIFY2(checked.out.contains(QStringLiteral("Receipts: %1 of %1 match").arg(recorded ? 3 : 2)),
                 qPrintable(checked.out));
    }

    // Named accesses in one batch of the writer, held and checked together:
    // an access whose name its session has given up is refused alone, and a
    // question finds an access of its own batch.
    void givenUpAccessIsRefusedInABatch()
    {
        // No server process is started: the test works on the database directly through the writer
        // queue.
        TestServer s(TestServer::uniqueAddress(1));
        s.addCommunity(87);
        s.addMailbox(Code, Password);
        const int message = s.publish(Code, QStringLiteral("Acta"));
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // A session named "token" for Code, valid for an hour from now, that the accesses and
        // questions below belong to.
        s.db().insertSession({QByteArray("token"), Code, 87, QByteArray(), now + 3600});
        const auto access = [now, message](const QByteArray& name) {
            return [=](msgserver::Database& w) {
                if (!w.addAccessEntry("token", now, 1, message, true, Code, QStringLiteral("peer"), name))
                    throw remote::Error(QStringLiteral("refused"));
            };
        };
        std::optional<qint64> first;
        // Set to -1 first so that a nullopt afterwards can only come from the question.
        std::optional<qint64> second = -1;
        const auto ask = [](const QByteArray& name, std::optional<qint64>* outcome) {
            return [=](msgserver::Database& w) {
                w.writeHeldEntries();
                *outcome = w.settleAccessRequest("token", name);
            };
        };
        // The five steps run in this order in one batch: access a, ask a, ask b before b exists,
        // access b, access c.
        const QByteArray a(16, 'a'), b(16, 'b'), c(16, 'c');
        {
            msgserver::WriteQueue writer(s.databasePath());
            // Only the fourth step, access(b), fails: asking about b gave that name up, so its
            // later access is refused while a and c go through.
            QCOMPARE(WriterBatch::errorsOfOneBatch(
                         writer, {access(a), ask(a, &first), ask(b, &second), access(b), access(c)}),
                     (QStringList{QString(), QString(), QString(), QStringLiteral("refused"), QString()}));
        }
        // ask(a) finds a's entry, written out by writeHeldEntries in the same batch, and returns
        // its positive value; ask(b) finds nothing.
        QVERIFY(first && *first > 0);
        QVERIFY(!second);
        msgserver::JournalFilter reveals;
        reveals.reason = 1;
        QCOMPARE(s.db().journal(reveals).size(), 2); // a and c
        // The two names asked about, a and b, are counted as abandoned; c, never asked about, is
        // not.
        QCOMPARE(s.db().abandonedRequests("token"), 2);
        QVERIFY(s.db().requestAbandoned("token", b) && !s.db().requestAbandoned("token", c));
    }

    // What a peer may name and ask: names of 16 bytes, questions about its
    // own mailbox's accesses, 16 questions a session.
    void namesAndQuestionsAreChecked()
    {
        TestServer s(TestServer::uniqueAddress(1));
        s.addCommunity(87);
        s.addMailbox(Code, Password);
        s.addMailbox(QStringLiteral("A0870002"), QStringLiteral("secreto2"));
        s.start();
        Member member(s.address(), Code);
        member.signIn();
        Member other(s.address(), QStringLiteral("A0870002"), QStringLiteral("secreto2"));
        other.signIn();
        using remote::ErrorCode;
        // Each access is a PonerAcceso call with reason 4 and message 0 for the given mailbox,
        // carrying the name alongside the parameters.
        const auto access = [](Member& m, const QString& code, const QByteArray& name) {
            return [&m, code, name] {
                m.connection.call(
                    {QStringLiteral("TServerMethods2.PonerAcceso"),
                     {integerParam("Motivo", 4), integerParam("Mensaje", 0), textParam("Buzon", code)},
                     name});
            };
        };
        // Asks ResultadoAcceso about a name and returns the boolean of its first parameter.
        const auto ask = [&member](const QByteArray& name) {
            const remote::protocol::CallResult r =
                member.connection.call({QStringLiteral("TServerMethods2.ResultadoAcceso"),
                                        {{QStringLiteral("Solicitud"), remote::DataType::Blob,
                                          remote::protocol::Direction::Input, QCborValue(name)}}});
            return r.params.value(0).value.toBool();
        };
        // Names must be 16 bytes: 5 bytes is refused for an access and 17 bytes for a question.
        QCOMPARE(codeOf(access(member, Code, QByteArray(5, 'x'))), ErrorCode::BadRequest);
        QCOMPARE(codeOf([&] { ask(QByteArray(17, 'x')); }), ErrorCode::BadRequest);
        access(other, QStringLiteral("A0870002"), QByteArray(16, 'o'))();
        access(member, Code, QByteArray(16, 'm'))();
        QVERIFY(!ask(QByteArray(16, 'o'))); // another mailbox's
        QVERIFY(ask(QByteArray(16, 'm')));
        // The loop asks about 14 more unknown names, 'C' to 'P'; with 'o' and 'm' that makes 16
        // counted questions, so the refused 17-byte question did not count.
        for (int i = 2; i < 16; ++i)
            QVERIFY(!ask(QByteArray(16, char('A' + i))));
        // The seventeenth counted question is refused with a message naming the limit of 16.
        const QString tooMany = errorOf([&] { ask(QByteArray(16, 'z')); });
        QVERIFY2(tooMany.contains(QStringLiteral("asked what became of 16 accesses already")),
                 qPrintable(tooMany));
        // The other mailbox's access stands; a name asked about is given up.
        access(other, QStringLiteral("A0870002"), QByteArray(16, 'p'))();
        // 'C' was asked about in the loop (i = 2), so that name is given up and its access is
        // refused.
        QCOMPARE(codeOf(access(member, Code, QByteArray(16, 'C'))), ErrorCode::BadRequest);
    }
};

// QTest::qExec runs each private slot of TestWitness, feeding every slot with the rows of its
// _data slot; a QApplication exists before any test runs.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    TestWitness test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_witness.moc"
