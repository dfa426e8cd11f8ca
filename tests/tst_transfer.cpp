// Documents and lists travel in pieces: whole or not at all, in bounded
// memory, and without a slow reader holding the server back.

#include "ClientFixture.h"
#include "RawPeer.h"
#include "TestHelpers.h"

#include "remote/ClientDataSet.h"
#include "remote/Connection.h"
#include "wire/RowStream.h"

#include <QCryptographicHash>
#include <QDir>
#include <QSemaphore>
#include <QTcpServer>
#include <QTest>
#include <QThread>

#include <csignal>
#include <thread>

using namespace TestHelpers;
using remote::DataType;
using remote::protocol::Direction;
using remote::protocol::Param;

namespace {

const QString Address = TestServer::uniqueAddress();
const QString Code = QStringLiteral("A0870001");

QByteArray document(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 4093) & 0xff);
    if (size >= 8)
        bytes.replace(0, 8, "%PDF-1.7");
    return bytes;
}

// A server that answers as told: the hello, then for each request the next
// scripted bytes. It runs on a thread of its own while the client blocks.
class ScriptedServer : public QThread {
public:
    QList<QByteArray> answers;
    quint16 port = 0;

    void run() override
    {
        QTcpServer server;
        server.listen(QHostAddress(Address), 0);
        port = server.serverPort();
        m_ready.release();
        while (server.waitForNewConnection(10000)) {
            QTcpSocket* socket = server.nextPendingConnection();
            remote::FrameReader reader(remote::protocol::MaxRequestFrame);
            while (socket->state() == QAbstractSocket::ConnectedState) {
                if (!socket->waitForReadyRead(10000))
                    break;
                reader.append(socket->readAll());
                while (auto payload = reader.next()) {
                    const auto kind = remote::protocol::kindOf(remote::decodePayload(*payload));
                    if (kind == remote::protocol::Kind::Hello)
                        socket->write(remote::encodeFrame(remote::protocol::encodeServerHello(false)));
                    else if (!answers.isEmpty())
                        socket->write(answers.takeFirst());
                    socket->flush();
                    // After the last answer the server goes: an answer cut short ends there.
                    if (answers.isEmpty()) {
                        socket->waitForBytesWritten(5000);
                        socket->disconnectFromHost();
                    }
                }
            }
            delete socket;
            if (answers.isEmpty())
                break;
        }
    }
    void waitUntilListening() { m_ready.acquire(); }

private:
    QSemaphore m_ready;
};

QByteArray frame(const QCborMap& message)
{
    return remote::encodeFrame(message);
}

} // namespace

class TestTransfer : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ClientFixture> m_client;
    int m_big = 0;
    int m_empty = 0;
    QByteArray m_bytes;

    TClientModule1& module() { return m_client->module(); }

    void fetchDocument(int message)
    {
        auto& m = module();
        m.SqlServerMethodBuscarDoc.close();
        m.SqlServerMethodBuscarDoc.param(QStringLiteral("Cod_Mensaje")).setValue(message);
        m.SqlServerMethodBuscarDoc.execute();
        m.ClientDataSetBuscarDoc.open();
    }

    QStringList documentsFolderEntries() const
    {
        return QDir(m_client->documentsFolder()).entryList(QDir::Files | QDir::Hidden);
    }

private slots:
    void initTestCase() { m_bytes = document(100 * 1000 * 1000 + 12345); }

    void init()
    {
        m_client = std::make_unique<ClientFixture>(Address);
        TestServer& s = m_client->server();
        s.addCommunity(87);
        s.addMailbox(Code, QStringLiteral("secreto1"));
        m_big = s.publish(Code, QStringLiteral("Planos"), QStringLiteral("C"), QStringLiteral("planos.pdf"),
                          m_bytes);
        m_empty = s.publish(Code, QStringLiteral("Vacío"), QStringLiteral("C"), QStringLiteral("vacio.pdf"),
                            QByteArray());
        s.start();
        m_client->signIn(Code, QStringLiteral("secreto1"));
        QVERIFY(QDir().mkpath(m_client->documentsFolder()));
    }

    void cleanup() { m_client.reset(); }

    void documentsArriveByteForByte_data()
    {
        QTest::addColumn<bool>("big");
        QTest::newRow("100 MB") << true;
        QTest::newRow("0 bytes") << false;
    }

    void documentsArriveByteForByte()
    {
        QFETCH(bool, big);
        QList<qint64> progress;
        module().ClientDataSetBuscarDoc.setProgressHook(
            [&](qint64 received, qint64) { progress << received; });
        fetchDocument(big ? m_big : m_empty);
        const QString file = m_client->documentsFolder() + QStringLiteral("saved.pdf");
        module().ClientDataSetBuscarDocDocumentoPDF->saveToFile(file);
        module().ClientDataSetBuscarDoc.close();
        QCOMPARE(QCryptographicHash::hash(contents(file), QCryptographicHash::Sha256),
                 QCryptographicHash::hash(big ? m_bytes : QByteArray(), QCryptographicHash::Sha256));
        QCOMPARE(documentsFolderEntries(), QStringList{QStringLiteral("saved.pdf")});
        if (big) {
            // Told as it arrives, a hundredth at a time, up to the whole.
            QVERIFY(progress.size() > 50 && progress.size() <= 102);
            QVERIFY(std::is_sorted(progress.cbegin(), progress.cend()));
            QCOMPARE(progress.last(), qint64(m_bytes.size()));
        }
    }

    // A transfer cut half-way leaves neither the file nor a piece of it, and
    // the next try succeeds.
    void aCutTransferLeavesNothing()
    {
        module().ClientDataSetBuscarDoc.setProgressHook([&](qint64 received, qint64 total) {
            if (received > total / 3 && m_client->server().running())
                m_client->server().kill();
        });
        QVERIFY(!errorOf([&] { fetchDocument(m_big); }).isEmpty());
        QCOMPARE(documentsFolderEntries(), QStringList());
        QVERIFY(!module().ClientDataSetBuscarDoc.active());
        module().ClientDataSetBuscarDoc.setProgressHook(nullptr);
        m_client->server().start();
        fetchDocument(m_big);
        const QString file = m_client->documentsFolder() + QStringLiteral("planos.pdf");
        module().ClientDataSetBuscarDocDocumentoPDF->saveToFile(file);
        QCOMPARE(QFileInfo(file).size(), qint64(m_bytes.size()));
    }

    // A stored document that does not match its recorded size is refused.
    void aDocumentOfTheWrongSizeIsRefused_data()
    {
        QTest::addColumn<qint64>("recorded");
        QTest::newRow("longer") << qint64(100 * 1000 * 1000 + 20000);
        QTest::newRow("shorter") << qint64(100 * 1000 * 1000);
    }

    void aDocumentOfTheWrongSizeIsRefused()
    {
        QFETCH(qint64, recorded);
        m_client->server().sql(
            QStringLiteral("UPDATE document_files SET size = %1 WHERE size > 0").arg(recorded));
        const QString error = errorOf([&] { fetchDocument(m_big); });
        QVERIFY2(error.contains(QStringLiteral("does not match its size")) ||
                     error.contains(QStringLiteral("incomplete")),
                 qPrintable(error));
        QCOMPARE(documentsFolderEntries(), QStringList());
    }

    // Readers that take a piece a second hold no worker and no snapshot of
    // the database: small calls go on, and the file can be checkpointed.
    void slowReadersHoldNothing()
    {
        QList<std::shared_ptr<RawPeer>> slow;
        for (int i = 0; i < 3; ++i) {
            auto peer = std::make_shared<RawPeer>();
            QVERIFY(peer->connectTo(Address, 9087));
            peer->hello();
            peer->read();
            peer->call(QStringLiteral("ValidarBuzon"),
                       {Param{QStringLiteral("Buzon"), DataType::WideString, Direction::Input, Code},
                        Param{QStringLiteral("clave"), DataType::WideString, Direction::Input,
                              QStringLiteral("secreto1")}});
            peer->read(10000);
            peer->call(QStringLiteral("BuscarDocumento"),
                       {Param{QStringLiteral("Cod_Mensaje"), DataType::Integer, Direction::Input, m_big}});
            peer->read();
            peer->socket().setReadBufferSize(64 << 10);
            peer->sendMessage(remote::protocol::encodeFetch(QStringLiteral("DataSetProviderDocumentos")));
            slow << peer;
        }
        for (int second = 0; second < 3; ++second) {
            for (const auto& peer : std::as_const(slow))
                peer->socket().read(256 << 10);
            for (int i = 0; i < 5; ++i)
                module().PonerAcceso(4, 0);
            QVERIFY(!m_client->server().snapshotsHeld());
            QTest::qWait(1000);
        }
        QCOMPARE(m_client->journalCount(4), 15);
    }

    // Four fetches of a 100 MB document at once hold a few megabytes of the
    // server, not hundreds.
    void theServersMemoryStaysBounded()
    {
        // Signed in first: a password check takes memory of its own.
        QSemaphore signedIn;
        QSemaphore go;
        std::vector<std::thread> fetches;
        for (int i = 0; i < 4; ++i) {
            fetches.emplace_back([this, &signedIn, &go] {
                remote::Connection c;
                c.params().setValue(QStringLiteral("HostName"), Address);
                c.params().setValue(QStringLiteral("Port"), QStringLiteral("9087"));
                c.call({QStringLiteral("TServerMethods2.ValidarBuzon"),
                        {Param{QStringLiteral("Buzon"), DataType::WideString, Direction::Input, Code},
                         Param{QStringLiteral("clave"), DataType::WideString, Direction::Input,
                               QStringLiteral("secreto1")}}});
                c.call({QStringLiteral("TServerMethods2.BuscarDocumento"),
                        {Param{QStringLiteral("Cod_Mensaje"), DataType::Integer, Direction::Input, m_big}}});
                signedIn.release();
                go.acquire();
                struct Discard : remote::protocol::RowSetSink {
                    void streamedBytes(QByteArrayView) override {}
                } sink;
                c.fetch(QStringLiteral("DataSetProviderDocumentos"), sink);
            });
        }
        signedIn.acquire(4);
        const qint64 before = m_client->server().residentKiB();
        m_client->server().resetPeak();
        go.release(4);
        for (std::thread& t : fetches)
            t.join();
        const qint64 peak = m_client->server().peakKiB();
#ifndef TAMAREL_SANITIZED
        QVERIFY2(peak - before < m_bytes.size() / 4 / 1024,
                 qPrintable(QStringLiteral("peak %1 KiB over a base of %2 KiB").arg(peak).arg(before)));
#else
        Q_UNUSED(peak);
        Q_UNUSED(before);
#endif
    }

    // A refresh of a hundred thousand messages keeps the current one.
    void aLongListKeepsItsCurrentMessage()
    {
        msgserver::NewMessage m;
        m.employee = QStringLiteral("Lucía");
        m.type = QStringLiteral("R");
        const QDateTime start = QDateTime::currentDateTimeUtc().addYears(-1);
        m_client->server().db().transaction([&] {
            for (int i = 0; i < 100000; ++i) {
                m.subject = QStringLiteral("Recibo %1").arg(i);
                m.generated = start.addSecs(-i * 60);
                m_client->server().db().publish({Code}, m);
            }
        });
        auto& dm = module();
        dm.SqlServerMethodMensajesBuzon.param(QStringLiteral("Buzon")).setValue(Code);
        dm.SqlServerMethodMensajesBuzon.execute();
        dm.ClientDataSetMensajes.open();
        QCOMPARE(dm.ClientDataSetMensajes.recordCount(), 100002);
        dm.ClientDataSetMensajes.setRecNo(54321);
        const int current = dm.ClientDataSetMensajesCod_Mensaje->asInteger();
        m_client->server().publish(Code, QStringLiteral("Nuevo")); // lands on top
        dm.ClientDataSetMensajes.refresh();
        QCOMPARE(dm.ClientDataSetMensajes.recordCount(), 100003);
        QCOMPARE(dm.ClientDataSetMensajesCod_Mensaje->asInteger(), current);
        QCOMPARE(dm.ClientDataSetMensajes.recNo(), 54322);
    }

    // A malformed answer to a refresh is refused, and the rows held before
    // stay as they were.
    void malformedAnswersLeaveThePreviousRows_data()
    {
        QTest::addColumn<QByteArray>("answer");
        const QByteArray header = frame(
            remote::protocol::encodeRowsHeader({{QStringLiteral("n"), DataType::Integer, 0, true, false},
                                                {QStringLiteral("t"), DataType::String, 10, false, false}}));
        const auto batch = [](const QCborArray& rows) {
            return frame(
                QCborMap{{QStringLiteral("type"), QStringLiteral("batch")}, {QStringLiteral("rows"), rows}});
        };
        const QByteArray good = batch({QCborArray{3, QStringLiteral("tres")}});
        QTest::newRow("wrong type") << header + batch({QCborArray{QStringLiteral("x"), QStringLiteral("y")}});
        QTest::newRow("truncated") << header + good.left(good.size() - 3);
        QTest::newRow("trailing bytes") << header + good.left(good.size() - 1) + QByteArray("\xff\x00", 2);
        QTest::newRow("count differs") << header + good + frame(remote::protocol::encodeEnd(5));
        QTest::newRow("missing field") << frame(remote::protocol::encodeRowsHeader(
                                              {{QStringLiteral("n"), DataType::Integer, 0, true, false}})) +
                                              frame(remote::protocol::encodeEnd(0));
    }

    void malformedAnswersLeaveThePreviousRows()
    {
        QFETCH(QByteArray, answer);
        ScriptedServer server;
        const QByteArray header = frame(
            remote::protocol::encodeRowsHeader({{QStringLiteral("n"), DataType::Integer, 0, true, false},
                                                {QStringLiteral("t"), DataType::String, 10, false, false}}));
        server.answers = {
            header +
                frame(QCborMap{{QStringLiteral("type"), QStringLiteral("batch")},
                               {QStringLiteral("rows"), QCborArray{QCborArray{1, QStringLiteral("uno")},
                                                                   QCborArray{2, QStringLiteral("dos")}}}}) +
                frame(remote::protocol::encodeEnd(2)),
            answer};
        server.start();
        server.waitUntilListening();
        remote::Connection connection;
        connection.params().setValue(QStringLiteral("HostName"), Address);
        connection.params().setValue(QStringLiteral("Port"), QString::number(server.port));
        remote::ClientDataSet rows(connection, QStringLiteral("Filas"));
        rows.addField({QStringLiteral("n"), DataType::Integer, 0, true, false, false});
        rows.addField({QStringLiteral("t"), DataType::String, 10, false, false, false});
        rows.open();
        rows.setRecNo(2);
        QVERIFY(!errorOf([&] { rows.refresh(); }).isEmpty());
        QCOMPARE(rows.recordCount(), 2);
        QCOMPARE(rows.recNo(), 2);
        QCOMPARE(rows.fieldByName(QStringLiteral("t"))->asString(), QStringLiteral("dos"));
        connection.setConnected(false);
        server.wait();
    }
};

QTEST_GUILESS_MAIN(TestTransfer)
#include "tst_transfer.moc"
