#include "ClientFixture.h"
#include "Member.h"
#include "TestHelpers.h"

#include "app/AppPaths.h"
#include "app/ClientMain.h"
#include "login/PantClave.h"
#include "mainwindow/ClickableLabel.h"
#include "mainwindow/PantPrincipal.h"
#include "messageserver/admin/DemoData.h"
#include "messageserver/proof/EvidencePdf.h"
#include "messageserver/proof/JournalNotary.h"
#include "messageserver/proof/JournalVerifier.h"
#include "messageserver/proof/ServerKey.h"
#include "messageserver/storage/Database.h"
#include "messageserver/storage/JournalChain.h"
#include "messageserver/storage/StorageLocation.h"
#include "server/Recibos.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>
#include <QUuid>

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

using namespace TestHelpers;
using msgserver::JournalChain::hashOf;

namespace {

const QString Address = TestServer::uniqueAddress();
const QString Code = QStringLiteral("A0870001");
const QString Password = QStringLiteral("secreto1");

struct Output {
    int exitCode = -1;
    QString out;
    QString err;
};

Output server(const QStringList& arguments)
{
    QByteArray out, err;
    const int code = TestServer::runCommand(arguments, QByteArray(), &out, &err);
    return {code, QString::fromUtf8(out), QString::fromUtf8(err)};
}

// A connection of the test's own to a database (a SQLite file or a
// PostgreSQL database), for what an intruder with access to it would do.
class RawDatabase {
public:
    explicit RawDatabase(const QString& location) : m_name(QUuid::createUuid().toString())
    {
        TestServer::openDatabase(msgserver::StorageLocation::parse(location), m_name);
    }
    ~RawDatabase() { QSqlDatabase::removeDatabase(m_name); }

    QSqlDatabase db() const { return QSqlDatabase::database(m_name); }

    void exec(const QString& sql, const QVariantList& values = {})
    {
        QSqlQuery q(db());
        QVERIFY2(q.prepare(sql), qPrintable(q.lastError().text()));
        for (int i = 0; i < values.size(); ++i)
            q.bindValue(i, values[i]);
        QVERIFY2(q.exec(), qPrintable(sql + u' ' + q.lastError().text()));
    }

    QVariant value(const QString& sql, const QVariantList& values = {})
    {
        QSqlQuery q(db());
        q.prepare(sql);
        for (int i = 0; i < values.size(); ++i)
            q.bindValue(i, values[i]);
        q.exec();
        return q.next() ? q.value(0) : QVariant();
    }

    msgserver::JournalEntry entry(qint64 seq)
    {
        QSqlQuery q(db());
        q.prepare(QStringLiteral("SELECT id, at, motivo, mensaje, mailbox, peer, seq, previous_hash, hash "
                                 "FROM journal WHERE seq = ?"));
        q.bindValue(0, seq);
        q.exec();
        if (!q.next())
            return {};
        return {q.value(0).toLongLong(), QDateTime::fromMSecsSinceEpoch(q.value(1).toLongLong(), Qt::UTC),
                q.value(2).toLongLong(), q.value(3).toLongLong(),
                q.value(4).toString(),   q.value(5).toString(),
                q.value(6).toLongLong(), q.value(7).toByteArray(),
                q.value(8).toByteArray()};
    }

    // An intruder's rewrite: every entry from `seq` on hashed anew and the
    // head moved; with the key, every checkpoint signed anew as well.
    void rehashFrom(qint64 seq, const msgserver::ServerKey* key)
    {
        QByteArray previous = entry(seq - 1).hash;
        if (seq == 1)
            previous = msgserver::JournalChain::startHash();
        const qint64 last = value(QStringLiteral("SELECT MAX(seq) FROM journal")).toLongLong();
        for (qint64 place = seq; place <= last; ++place) {
            msgserver::JournalEntry e = entry(place);
            e.previousHash = previous;
            e.hash = hashOf(e);
            exec(QStringLiteral("UPDATE journal SET previous_hash = ?, hash = ? WHERE seq = ?"),
                 {e.previousHash, e.hash, place});
            previous = e.hash;
        }
        exec(QStringLiteral("UPDATE journal_chain SET hash = ? WHERE id = 1"), {previous});
        if (!key)
            return;
        QSqlQuery q(db());
        q.exec(QStringLiteral("SELECT seq, at FROM journal_checkpoints"));
        QList<msgserver::Checkpoint> checkpoints;
        while (q.next())
            checkpoints.append(
                {q.value(0).toLongLong(), QByteArray(), q.value(1).toLongLong(), QByteArray()});
        q.finish();
        for (msgserver::Checkpoint& c : checkpoints) {
            c.hash = entry(c.seq).hash;
            c.signature = key->sign(msgserver::JournalChain::checkpointMessage(c));
            exec(QStringLiteral("UPDATE journal_checkpoints SET hash = ?, signature = ? WHERE seq = ?"),
                 {c.hash, c.signature, c.seq});
        }
    }

private:
    QString m_name;
};

// A consistent copy of a live database (its WAL included).
void copyDatabase(const QString& from, const QString& to)
{
    QFile::remove(to);
    RawDatabase source(from);
    source.exec(QStringLiteral("VACUUM INTO ?"), {to});
}

QString pdfText(const QString& path)
{
    QProcess pdftotext;
    pdftotext.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), path, QStringLiteral("-")});
    if (!pdftotext.waitForFinished(60000) || pdftotext.exitCode() != 0)
        return QStringLiteral("<pdftotext failed: %1>")
            .arg(QString::fromUtf8(pdftotext.readAllStandardError()));
    // The font draws "fi" as one ligature.
    return QString::fromUtf8(pdftotext.readAllStandardOutput()).normalized(QString::NormalizationForm_KC);
}

// The receipts file's lines as JSON objects.
QList<QJsonObject> receiptLines(const QString& path)
{
    QList<QJsonObject> lines;
    for (const QByteArray& line : contents(path).split('\n')) {
        if (!line.isEmpty())
            lines << QJsonDocument::fromJson(line).object();
    }
    return lines;
}

void stopGracefully(TestServer& s)
{
    s.signal(SIGTERM);
    QTRY_VERIFY_WITH_TIMEOUT(!s.running(), 20000);
}

} // namespace

class TestJournalProof : public QObject {
    Q_OBJECT

private:
    // A real journal: ten entries recorded by the client through the
    // server, checkpoints every four, then a shut-down; kept as a copy.
    QTemporaryDir m_base;
    QList<int> m_messages;
    QTemporaryDir m_work;
    QByteArray m_pdf; // the first message's document; also a PDF without report data

    QString baseDb() const { return m_base.filePath(QStringLiteral("journal.db")); }
    QString baseKey() const { return m_base.filePath(QStringLiteral("journal.db.journal-key")); }
    QString baseReceipts() const { return m_base.filePath(QStringLiteral("tamarel.recibos")); }

    std::vector<std::unique_ptr<TestServer>> m_copies; // PostgreSQL databases made for copies

    // A fresh copy of the real journal to tamper with, on the engine the
    // suite runs on: a file copied, or the file copied into a new PostgreSQL
    // database with the server's own copy command. A SQLite copy has the key
    // beside it.
    QString copyOfBase(const QString& name)
    {
        if (TestServer::onPostgres()) {
            m_copies.push_back(
                std::make_unique<TestServer>(TestServer::uniqueAddress(2), TestServer::Engine::Postgres));
            const QString location = m_copies.back()->databasePath();
            const Output copied = server({QStringLiteral("copy"), QStringLiteral("--from"), baseDb(),
                                          QStringLiteral("--to"), location});
            if (copied.exitCode != 0)
                qWarning("copy failed: %s", qPrintable(copied.out + copied.err));
            return location;
        }
        const QString path = m_work.filePath(name + QStringLiteral(".db"));
        QFile::remove(path);
        QFile::remove(path + QStringLiteral(".journal-key"));
        QFile::copy(baseDb(), path);
        QFile::copy(baseKey(), path + QStringLiteral(".journal-key"));
        return path;
    }

    // The evidence command's key for a copy of the journal.
    QStringList keyOf(const QString& db) const
    {
        return {QStringLiteral("--key"), msgserver::StorageLocation::parse(db).isPostgres()
                                             ? baseKey()
                                             : db + QStringLiteral(".journal-key")};
    }

    Output verify(const QString& db, const QString& key, const QStringList& more = {})
    {
        return server(QStringList{QStringLiteral("journal"), QStringLiteral("--verify"),
                                  QStringLiteral("--db"), db, QStringLiteral("--key"), key} +
                      more);
    }

    void prepareServer(TestServer& s, QList<int>& messages)
    {
        s.addCommunity(87, QStringLiteral("Residencial Los Almendros"));
        s.addMailbox(Code, Password, QStringLiteral("María López García"));
        s.addMailbox(QStringLiteral("A0870002"), QStringLiteral("secreto2"), QStringLiteral("José Martín"));
        messages.clear();
        messages << s.publish(Code, QStringLiteral("Convocatoria de junta ordinaria"), QStringLiteral("A"),
                              QStringLiteral("convocatoria.pdf"), m_pdf);
        messages << s.publish(Code, QStringLiteral("Recibo de noviembre"), QStringLiteral("R"));
        messages << s.publish(Code, QStringLiteral("Corte de agua"), QStringLiteral("N"));
    }

private slots:
    void initTestCase()
    {
        m_pdf = msgserver::makePdf(QStringLiteral("Convocatoria"), {QStringLiteral("Junta ordinaria")});
        ClientFixture client(Address);
        TestServer& s = client.server();
        prepareServer(s, m_messages);
        s.start({QStringLiteral("--checkpoint-entries"), QStringLiteral("4")});
        client.signIn(Code, Password);
        TClientModule1& m = client.module();
        const int first = m_messages[0];
        for (auto [reason, message] : QList<QPair<int, int>>{{4, 0},
                                                             {1, first},
                                                             {2, first},
                                                             {3, first},
                                                             {1, m_messages[1]},
                                                             {3, first},
                                                             {1, m_messages[2]},
                                                             {3, first},
                                                             {1, first},
                                                             {5, 0}})
            m.PonerAcceso(reason, message);
        stopGracefully(s);
        // The base is a SQLite file either way; from PostgreSQL it is
        // the server's own copy.
        if (TestServer::onPostgres()) {
            const Output copied = server({QStringLiteral("copy"), QStringLiteral("--from"), s.databasePath(),
                                          QStringLiteral("--to"), baseDb()});
            QVERIFY2(copied.exitCode == 0, qPrintable(copied.out + copied.err));
        } else {
            copyDatabase(s.databasePath(), baseDb());
        }
        QVERIFY(QFile::copy(s.keyPath(), baseKey()));
        QVERIFY(QFile::copy(AppPaths::receiptsFile(), baseReceipts()));
    }

    // Checkpoints every four entries on the writer, and one at shut-down for
    // the rest; a receipt for each entry.
    void theServerSignsAndHandsOutReceipts()
    {
        msgserver::Database db(baseDb());
        QList<qint64> places;
        for (const msgserver::Checkpoint& c : db.checkpoints())
            places << c.seq;
        QCOMPARE(places, (QList<qint64>{4, 8, 10}));
        const QList<QJsonObject> receipts = receiptLines(baseReceipts());
        QCOMPARE(receipts.size(), 10);
        // Each entry was its own batch, the client waiting for each answer.
        QCOMPARE(
            receipts[1].value(QStringLiteral("receipt")).toObject().value(QStringLiteral("count")).toInt(),
            1);
        QCOMPARE(receipts[1].value(QStringLiteral("reason")).toInt(), 1);
        QCOMPARE(receipts[1].value(QStringLiteral("message")).toInt(), m_messages[0]);
        QCOMPARE(receipts[1].value(QStringLiteral("mailbox")).toString(), Code);
        const auto receipt =
            msgserver::Receipt::fromJson(receipts[1].value(QStringLiteral("receipt")).toObject());
        QVERIFY(receipt);
        QCOMPARE(receipt->seq, 2);
        QCOMPARE(receipt->hash, db.chainedEntry(2)->hash);
        QVERIFY(receipt->signedBy(msgserver::ServerKey::load(baseKey()).publicKey()));
    }

    void untouchedJournalVerifies()
    {
        const Output o = verify(copyOfBase(QStringLiteral("untouched")), baseKey(),
                                {QStringLiteral("--receipts"), baseReceipts()});
        QVERIFY2(o.exitCode == 0, qPrintable(o.out + o.err));
        QVERIFY2(
            o.out.contains(QStringLiteral("Intact up to entry 10, last signed checkpoint at entry 10 (")),
            qPrintable(o.out));
        QVERIFY(o.out.contains(QStringLiteral("Receipts: 10 of 10 match the journal.")));
        QVERIFY(o.out.contains(QStringLiteral("entries/s")));
    }

    void tamperingIsFoundWhereItHappened_data()
    {
        using Tamper = std::function<void(RawDatabase&, QString & key)>;
        QTest::addColumn<Tamper>("tamper");
        QTest::addColumn<int>("entry");
        QTest::addColumn<QString>("kind");
        QTest::newRow("time changed") << Tamper([](RawDatabase& d, QString&) {
            d.exec(QStringLiteral("UPDATE journal SET at = at - 3600000 WHERE seq = 5"));
        }) << 5 << "content changed";
        QTest::newRow("mailbox changed") << Tamper([](RawDatabase& d, QString&) {
            d.exec(QStringLiteral("UPDATE journal SET mailbox = 'A0870002' WHERE seq = 6"));
        }) << 6 << "content changed";
        QTest::newRow("reason changed beyond 32 bits") << Tamper([](RawDatabase& d, QString&) {
            d.exec(QStringLiteral("UPDATE journal SET motivo = motivo + 4294967296 WHERE seq = 3"));
        }) << 3 << "content changed";
        QTest::newRow("entry deleted") << Tamper([](RawDatabase& d, QString&) {
            d.exec(QStringLiteral("DELETE FROM journal WHERE seq = 7"));
        }) << 7 << "entry missing";
        QTest::newRow("entry deleted, the rest renumbered") << Tamper([](RawDatabase& d, QString&) {
            d.exec(QStringLiteral("DELETE FROM journal WHERE seq = 6"));
            d.exec(QStringLiteral("UPDATE journal SET seq = -seq WHERE seq > 6"));
            d.exec(QStringLiteral("UPDATE journal SET seq = -seq - 1 WHERE seq < 0"));
        }) << 6 << "entry missing";
        QTest::newRow("last entries cut") << Tamper([](RawDatabase& d, QString&) {
            d.exec(QStringLiteral("DELETE FROM journal WHERE seq > 9"));
        }) << 10 << "entry missing";
        QTest::newRow("entry inserted") << Tamper([](RawDatabase& d, QString&) {
            msgserver::JournalEntry forged = d.entry(5);
            forged.at = forged.at.addSecs(-1);
            forged.reason = 1;
            forged.message = forged.message + 1;
            forged.previousHash = d.entry(4).hash;
            d.exec(QStringLiteral("UPDATE journal SET seq = -seq WHERE seq >= 5"));
            d.exec(QStringLiteral("UPDATE journal SET seq = -seq + 1 WHERE seq < 0"));
            forged.hash = hashOf(forged);
            d.exec(QStringLiteral(
                       "INSERT INTO journal (at, motivo, mensaje, mailbox, peer, seq, previous_hash, hash) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
                   {forged.at.toMSecsSinceEpoch(), forged.reason, forged.message, forged.mailbox, forged.peer,
                    5, forged.previousHash, forged.hash});
            d.exec(QStringLiteral("UPDATE journal_chain SET seq = seq + 1"));
        }) << 5 << "entry inserted";
        QTest::newRow("entry inserted without a place") << Tamper([](RawDatabase& d, QString&) {
            d.exec(QStringLiteral("INSERT INTO journal (at, motivo, mensaje, mailbox, peer) "
                                  "SELECT at + 1, 1, mensaje, mailbox, peer FROM journal WHERE seq = 10"));
        }) << 11 << "entry inserted";
        QTest::newRow("two entries swapped") << Tamper([](RawDatabase& d, QString&) {
            d.exec(QStringLiteral("UPDATE journal SET seq = -1 WHERE seq = 5"));
            d.exec(QStringLiteral("UPDATE journal SET seq = 5 WHERE seq = 6"));
            d.exec(QStringLiteral("UPDATE journal SET seq = 6 WHERE seq = -1"));
        }) << 5 << "order changed";
        QTest::newRow("an entry and its hash rewritten") << Tamper([](RawDatabase& d, QString&) {
            msgserver::JournalEntry e = d.entry(6);
            e.peer = QStringLiteral("10.0.0.9");
            d.exec(QStringLiteral("UPDATE journal SET peer = ?, hash = ? WHERE seq = 6"),
                   {e.peer, hashOf(e)});
        }) << 6 << "content changed";
        QTest::newRow("checkpoint signature changed") << Tamper([](RawDatabase& d, QString&) {
            QByteArray signature =
                d.value(QStringLiteral("SELECT signature FROM journal_checkpoints WHERE seq = 8"))
                    .toByteArray();
            signature[10] = char(signature[10] ^ 0x01);
            d.exec(QStringLiteral("UPDATE journal_checkpoints SET signature = ? WHERE seq = 8"), {signature});
        }) << 8 << "checkpoint signature invalid";
        QTest::newRow("key replaced") << Tamper([](RawDatabase&, QString& key) {
            key = QFileInfo(key).path() + QStringLiteral("/other-") +
                  QUuid::createUuid().toString(QUuid::Id128);
            msgserver::ServerKey::create(key);
        }) << 4 << "checkpoint signature invalid";
        QTest::newRow("chain re-hashed but not re-signed") << Tamper([](RawDatabase& d, QString&) {
            d.exec(QStringLiteral("UPDATE journal SET at = at + 1 WHERE seq = 6"));
            d.rehashFrom(6, nullptr);
        }) << 8 << "checkpoint does not match the chain";
    }

    void tamperingIsFoundWhereItHappened()
    {
        QFETCH(std::function<void(RawDatabase&, QString&)>, tamper);
        QFETCH(int, entry);
        QFETCH(QString, kind);
        if (TestServer::onPostgres() &&
            QTest::currentDataTag() == QByteArray("reason changed beyond 32 bits"))
            QSKIP("PostgreSQL's column holds 32 bits; it refuses the change itself");
        const QString db = copyOfBase(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'));
        QString key = baseKey();
        {
            RawDatabase raw(db);
            tamper(raw, key);
        }
        const Output o = verify(db, key);
        QVERIFY2(o.exitCode == 1, qPrintable(o.out + o.err));
        QVERIFY2(o.out.contains(QStringLiteral("Broken at entry %1: %2").arg(entry).arg(kind)),
                 qPrintable(o.out));
        QVERIFY2(o.out.contains(QStringLiteral("Intact up to entry %1,").arg(entry - 1)), qPrintable(o.out));
    }

    // The administrator holds the key: a rewrite hashed and signed anew
    // passes the chain's own check, but not the receipts the members hold.
    void consistentRewriteIsCaughtByReceipts()
    {
        const QString db = copyOfBase(QStringLiteral("rewritten"));
        {
            RawDatabase raw(db);
            // The second reading of the first message never happened, says
            // the rewrite: it becomes a document reopened.
            raw.exec(QStringLiteral("UPDATE journal SET motivo = 3 WHERE seq = 9"));
            const msgserver::ServerKey key = msgserver::ServerKey::load(baseKey());
            raw.rehashFrom(9, &key);
        }
        const Output alone = verify(db, baseKey());
        QVERIFY2(alone.exitCode == 0, qPrintable(alone.out + alone.err));
        QVERIFY(
            alone.out.contains(QStringLiteral("Intact up to entry 10, last signed checkpoint at entry 10")));

        const Output withReceipts = verify(db, baseKey(), {QStringLiteral("--receipts"), baseReceipts()});
        QCOMPARE(withReceipts.exitCode, 1);
        QVERIFY2(withReceipts.out.contains(QStringLiteral("Receipts: 8 of 10 match the journal.")),
                 qPrintable(withReceipts.out));
        for (int seq : {9, 10}) {
            QVERIFY2(
                withReceipts.out.contains(QStringLiteral("Receipt of entry %1 (line %1; time ").arg(seq)),
                qPrintable(withReceipts.out));
        }
        QVERIFY(withReceipts.out.contains(
            QStringLiteral("reason 1, message %1) does not match").arg(m_messages[0])));
        QVERIFY(!withReceipts.out.contains(QStringLiteral("Receipt of entry 8 ")));
    }

    void receiptsOfAnotherKeyDoNotMatch()
    {
        const QString db = copyOfBase(QStringLiteral("otherkey"));
        QByteArray lines = contents(baseReceipts());
        const QList<QByteArray> all = lines.split('\n');
        const msgserver::Receipt genuine = *msgserver::Receipt::fromJson(
            QJsonDocument::fromJson(all[0]).object().value(QStringLiteral("receipt")).toObject());
        const msgserver::ServerKey other =
            msgserver::ServerKey::create(m_work.filePath(QUuid::createUuid().toString(QUuid::Id128)));
        msgserver::JournalEntry entry;
        entry.seq = genuine.seq;
        entry.hash = genuine.hash;
        msgserver::Receipt forged = msgserver::JournalNotary(other, {}, 0).receipts({entry}).first();
        const QString file = m_work.filePath(QStringLiteral("forged.recibos"));
        setContents(file,
                    QJsonDocument(forged.toJson()).toJson(QJsonDocument::Compact) + "\nnot a receipt\n");
        const Output o = verify(db, baseKey(), {QStringLiteral("--receipts"), file});
        QCOMPARE(o.exitCode, 1);
        QVERIFY2(o.out.contains(
                     QStringLiteral("Receipt of entry 1 (line 1) is not signed with this server's key.")),
                 qPrintable(o.out));
        QVERIFY(o.out.contains(QStringLiteral("Line 2 of %1 is not a receipt; skipped.").arg(file)));
        QVERIFY(o.out.contains(QStringLiteral("Receipts: 0 of 1 match the journal.")));
    }

    // The login window's login and the main window's reveal, each recorded
    // with a receipt the member keeps.
    void receiptsWrittenByTheRealClient()
    {
        ClientFixture client(TestServer::uniqueAddress(1));
        TestServer& s = client.server();
        QList<int> messages;
        prepareServer(s, messages);
        s.start();
        const QString receipts = AppPaths::receiptsFile();
        QVERIFY(!QFile::exists(receipts));

        LoginCorrecto = false;
        {
            TPtClave login;
            PtClave = &login;
            login.show();
            login.EditUsuario->setText(Code);
            login.EditClave->setText(Password);
            client.module().SQLConnection1.params().setValue(QStringLiteral("Port"), QStringLiteral("9087"));
            QTest::mouseClick(login.OKBtn, Qt::LeftButton);
            PtClave = nullptr;
        }
        QVERIFY(LoginCorrecto);
        QCOMPARE(receiptLines(receipts).size(), 1);
        {
            TPtPrincipal window;
            PtPrincipal = &window;
            window.show();
            QVERIFY(window.PanelVisible->isVisible());
            QTest::mouseClick(window.PanelVisible, Qt::LeftButton);
            QVERIFY(!window.PanelVisible->isVisible());
            PtPrincipal = nullptr;
        }
        QVERIFY2(client.boxes().isEmpty(), qPrintable(client.boxes().value(0).text));
        const QList<QJsonObject> lines = receiptLines(receipts);
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0].value(QStringLiteral("reason")).toInt(), 4);
        QCOMPARE(lines[1].value(QStringLiteral("reason")).toInt(), 1);
        QCOMPARE(lines[1].value(QStringLiteral("message")).toInt(), messages[2]); // the newest comes first
        QCOMPARE(lines[1].value(QStringLiteral("server")).toString(), s.address() + QStringLiteral(":9087"));
        QCOMPARE(QFile::permissions(receipts) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

        const Output o = verify(s.databasePath(), s.keyPath(), {QStringLiteral("--receipts"), receipts});
        QVERIFY2(o.exitCode == 0, qPrintable(o.out + o.err));
        QVERIFY(o.out.contains(QStringLiteral("Receipts: 2 of 2 match the journal.")));
    }

    // The receipts file is the member's own: whatever it holds, the access
    // is recorded, no box is shown, and a new receipt starts a line of its own.
    void damagedReceiptsFileNeverStopsTheClient()
    {
        ClientFixture client(TestServer::uniqueAddress(1));
        TestServer& s = client.server();
        QList<int> messages;
        prepareServer(s, messages);
        s.start();
        client.signIn(Code, Password);
        const QString receipts = AppPaths::receiptsFile();
        const char damaged[] = "\x00\xff{\"seq\": 3, \"hash\": \"cut sho";
        setContents(receipts, QByteArray(damaged, sizeof damaged - 1));
        client.module().PonerAcceso(1, messages[0]);
        QCOMPARE(client.journalCount(1, messages[0]), 1);
        const QList<QByteArray> lines = contents(receipts).split('\n');
        QCOMPARE(lines.size(), 3); // the damaged line, the new one, and the end
        QVERIFY(QJsonDocument::fromJson(lines[1]).isObject());

        const Output o = verify(s.databasePath(), s.keyPath(), {QStringLiteral("--receipts"), receipts});
        QVERIFY2(o.exitCode == 0, qPrintable(o.out + o.err));
        QVERIFY(o.out.contains(QStringLiteral("Receipts: 1 of 1 match the journal.")));

        // A receipts file that cannot be written loses the receipt only.
        QFile::remove(receipts);
        QDir().mkdir(receipts);
        client.module().PonerAcceso(3, messages[0]);
        QCOMPARE(client.journalCount(3, messages[0]), 1);
        QVERIFY(client.boxes().isEmpty());
        QDir(receipts).removeRecursively();
    }

    void malformedReceiptIsNotKept_data()
    {
        using Spoil = std::function<void(QByteArray&)>;
        QTest::addColumn<Spoil>("spoil");
        QTest::newRow("another form") << Spoil([](QByteArray& r) { r[0] = 2; });
        QTest::newRow("cut short") << Spoil([](QByteArray& r) { r.chop(40); });
        QTest::newRow("a path hash cut") << Spoil([](QByteArray& r) { r.chop(1); });
        QTest::newRow("place zero") << Spoil([](QByteArray& r) { r.replace(1, 8, QByteArray(8, '\0')); });
        QTest::newRow("index beyond the batch") << Spoil([](QByteArray& r) { r[12] = char(9); });
        QTest::newRow("no leaves") << Spoil([](QByteArray& r) { r.replace(13, 4, QByteArray(4, '\0')); });
        QTest::newRow("a path too long") << Spoil([](QByteArray& r) { r += QByteArray(65 * 32, 'p'); });
        QTest::newRow("nothing") << Spoil([](QByteArray& r) { r.clear(); });
    }

    void malformedReceiptIsNotKept()
    {
        QFETCH(std::function<void(QByteArray&)>, spoil);
        const msgserver::ServerKey key =
            msgserver::ServerKey::create(m_work.filePath(QUuid::createUuid().toString(QUuid::Id128)));
        QList<msgserver::JournalEntry> batch(3);
        for (int i = 0; i < 3; ++i) {
            batch[i].seq = 7 + i;
            batch[i].hash = msgserver::JournalChain::sha256(QByteArray::number(i));
        }
        const QByteArray good = msgserver::JournalNotary(key, {}, 0).receipts(batch)[1].toBytes();
        QByteArray spoilt = good;
        spoil(spoilt);
        const QString file = m_work.filePath(QStringLiteral("malformed.recibos"));
        QFile::remove(file);
        QVERIFY(!GuardarRecibo(file, spoilt, Code, 1, 1, QStringLiteral("host:9087")));
        QVERIFY(!QFile::exists(file));
        // The well-formed one is kept as the server's verification reads it.
        QVERIFY(GuardarRecibo(file, good, Code, 1, 1, QStringLiteral("host:9087")));
        const QList<QJsonObject> lines = receiptLines(file);
        QCOMPARE(lines.size(), 1);
        const auto kept = msgserver::Receipt::fromJson(lines[0].value(QStringLiteral("receipt")).toObject());
        QVERIFY(kept && kept->signedBy(key.publicKey()));
        QCOMPARE(kept->seq, 8);
    }

    // One signature for a batch's receipts: every receipt of batches of any
    // size leads to the signed root, and one with a wrong index, path or
    // count does not.
    void receiptsOfABatchShareOneSignature_data()
    {
        QTest::addColumn<int>("entries");
        for (int n : {1, 2, 3, 5, 8, 13, 100})
            QTest::addRow("%d", n) << n;
    }

    void receiptsOfABatchShareOneSignature()
    {
        QFETCH(int, entries);
        const msgserver::ServerKey key =
            msgserver::ServerKey::create(m_work.filePath(QUuid::createUuid().toString(QUuid::Id128)));
        QList<msgserver::JournalEntry> batch;
        for (int i = 0; i < entries; ++i) {
            msgserver::JournalEntry e;
            e.seq = 40 + i;
            e.hash = msgserver::JournalChain::sha256(QByteArray::number(i));
            batch << e;
        }
        const QList<msgserver::Receipt> receipts = msgserver::JournalNotary(key, {}, 0).receipts(batch);
        QCOMPARE(receipts.size(), entries);
        for (const msgserver::Receipt& r : receipts) {
            QVERIFY(r.signedBy(key.publicKey()));
            QCOMPARE(r.signature, receipts.first().signature);
            const auto again = msgserver::Receipt::fromJson(r.toJson());
            QVERIFY(again && again->signedBy(key.publicKey()));
            const auto fromWire = msgserver::Receipt::fromBytes(r.toBytes());
            QVERIFY(fromWire && fromWire->signedBy(key.publicKey()));
            if (entries == 1)
                continue;
            msgserver::Receipt moved = r;
            moved.index = (r.index + 1) % entries;
            QVERIFY(!moved.signedBy(key.publicKey()));
            msgserver::Receipt recounted = r;
            recounted.count = entries + 1;
            QVERIFY(!recounted.signedBy(key.publicKey()));
            msgserver::Receipt otherPlace = r;
            otherPlace.seq += 1;
            QVERIFY(!otherPlace.signedBy(key.publicKey()));
            msgserver::Receipt shortPath = r;
            shortPath.path.removeLast();
            QVERIFY(!shortPath.signedBy(key.publicKey()));
        }
    }

    void reportOfAMessageReadTwice()
    {
        const QString db = copyOfBase(QStringLiteral("report"));
        const QString pdf = m_work.filePath(QStringLiteral("informe.pdf"));
        const Output made = server(QStringList{QStringLiteral("evidence"), QStringLiteral("--db"), db,
                                               QStringLiteral("--message"), QString::number(m_messages[0]),
                                               QStringLiteral("--out"), pdf} +
                                   keyOf(db));
        QVERIFY2(made.exitCode == 0, qPrintable(made.out + made.err));

        const QString text = pdfText(pdf);
        QCOMPARE(text.count(QStringLiteral("Mensaje visualizado")), 2);
        QCOMPARE(text.count(QStringLiteral("Documento descargado")), 1);
        QCOMPARE(text.count(QStringLiteral("Documento reabierto")), 3);
        for (const QString& expected :
             {QStringLiteral("Informe de acceso a una comunicación"),
              QStringLiteral("Residencial Los Almendros"), QStringLiteral("María López García"),
              QStringLiteral("Convocatoria de junta ordinaria"), QStringLiteral("convocatoria.pdf"),
              QStringLiteral("registrado al publicarlo"),
              msgserver::ServerKey::fingerprint(msgserver::ServerKey::load(baseKey()).publicKey())
                  .left(20)}) {
            QVERIFY2(text.contains(expected), qPrintable(expected + u'\n' + text));
        }
        const QByteArray documentHash = msgserver::JournalChain::sha256(m_pdf).toHex();
        QVERIFY2(text.contains(QString::fromLatin1(documentHash)), "document SHA-256");

        const Output checked = server({QStringLiteral("evidence"), QStringLiteral("--check"), pdf});
        QVERIFY2(checked.exitCode == 0, qPrintable(checked.out + checked.err));
        QVERIFY(checked.out.contains(QStringLiteral("The report verifies")));
        const Output pinned =
            server({QStringLiteral("evidence"), QStringLiteral("--check"), pdf,
                    QStringLiteral("--public-key"), QString::fromLatin1(QByteArray(32, 'k').toHex())});
        QCOMPARE(pinned.exitCode, 1);
        QVERIFY(pinned.out.contains(QStringLiteral("signed with another key")));
    }

    void changedReportFailsTheCheck_data()
    {
        QTest::addColumn<QByteArray>("anchor"); // the character changed is `offset` bytes after it
        QTest::addColumn<int>("offset");
        QTest::addColumn<QString>("problem");
        QTest::newRow("an entry's peer") << QByteArray("\"peer\": \"") << 0 << "content changed";
        QTest::newRow("an entry's reason") << QByteArray("\"reason\": ") << 0 << "content changed";
        QTest::newRow("a link") << QByteArray("\"contentHash\": \"") << 5
                                << "does not lead to the checkpoint";
        QTest::newRow("the pages") << QByteArray("/Producer (") << 3 << "pages were changed";
    }

    // One character changed anywhere the report's claims rest on.
    void changedReportFailsTheCheck()
    {
        QFETCH(QByteArray, anchor);
        QFETCH(int, offset);
        QFETCH(QString, problem);
        const QString db = copyOfBase(QStringLiteral("changed"));
        const QString pdf = m_work.filePath(QStringLiteral("changed.pdf"));
        QVERIFY(server(QStringList{QStringLiteral("evidence"), QStringLiteral("--db"), db,
                                   QStringLiteral("--message"), QString::number(m_messages[0]),
                                   QStringLiteral("--out"), pdf, QStringLiteral("--force")} +
                       keyOf(db))
                    .exitCode == 0);
        QByteArray bytes = contents(pdf);
        QVERIFY(bytes.contains(anchor));
        const qsizetype at = bytes.indexOf(anchor) + anchor.size() + offset;
        // One character, a digit for a digit, so that the file's structure
        // and the data's form stay as they were.
        bytes[at] = bytes[at] == '0' ? '1' : '0';
        setContents(pdf, bytes);
        const Output o = server({QStringLiteral("evidence"), QStringLiteral("--check"), pdf});
        QCOMPARE(o.exitCode, 1);
        QVERIFY2(o.out.contains(problem) && o.out.contains(QStringLiteral("does NOT verify")),
                 qPrintable(o.out + o.err));
    }

    void checkOfSomethingElseIsAClearError_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");
        QTest::newRow("not a PDF") << QByteArray("SQLite format 3\0 and more", 25) << "It is not a PDF file";
        QTest::newRow("a foreign PDF") << m_pdf << "It is a PDF without a tamarel-server report's data";
        QTest::newRow("empty") << QByteArray() << "It is not a PDF file";
        QTest::newRow("cut short") << QByteArray("cut") << "The attached verificacion.json is cut short";
        QTest::newRow("missing") << QByteArray("missing") << "Cannot read the report";
    }

    void checkOfSomethingElseIsAClearError()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        const QString file = m_work.filePath(QStringLiteral("other.pdf"));
        QFile::remove(file);
        if (bytes == "cut") {
            // A report cut in the middle of its attached data.
            const QString db = copyOfBase(QStringLiteral("cut"));
            QVERIFY(server(QStringList{QStringLiteral("evidence"), QStringLiteral("--db"), db,
                                       QStringLiteral("--message"), QString::number(m_messages[0]),
                                       QStringLiteral("--out"), file} +
                           keyOf(db))
                        .exitCode == 0);
            const QByteArray whole = contents(file);
            bytes = whole.left(whole.indexOf("\"checkpoints\""));
        }
        if (bytes != "missing")
            setContents(file, bytes);
        const Output o = server({QStringLiteral("evidence"), QStringLiteral("--check"), file});
        QCOMPARE(o.exitCode, 1);
        QVERIFY2(o.err.contains(message), qPrintable(o.err));
        QVERIFY(o.out.isEmpty());
    }

    void demoDatabaseReportIsReadable()
    {
        QTemporaryDir dir;
        const QString db = dir.filePath(QStringLiteral("demo.db"));
        const Output demo = server({QStringLiteral("demo"), QStringLiteral("--db"), db});
        QVERIFY2(demo.exitCode == 0, qPrintable(demo.err));
        QVERIFY(demo.out.contains(QStringLiteral("SHA-256 fingerprint")));
        const QString pdf = dir.filePath(QStringLiteral("informe.pdf"));
        // Message 4 is the first demo message that was read.
        const Output made =
            server({QStringLiteral("evidence"), QStringLiteral("--db"), db, QStringLiteral("--message"),
                    QStringLiteral("4"), QStringLiteral("--out"), pdf});
        QVERIFY2(made.exitCode == 0, qPrintable(made.out + made.err));
        const QString text = pdfText(pdf);
        QVERIFY2(text.contains(QStringLiteral("Mensaje visualizado")), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("Estado de cuentas del tercer trimestre")));
        QVERIFY(text.contains(QStringLiteral("Datos de verificación")));
        QCOMPARE(server({QStringLiteral("evidence"), QStringLiteral("--check"), pdf}).exitCode, 0);

        // A mailbox's report over days, and one with no entries.
        const QString today = QDate::currentDate().toString(Qt::ISODate);
        const QString span = dir.filePath(QStringLiteral("buzon.pdf"));
        QVERIFY(server({QStringLiteral("evidence"), QStringLiteral("--db"), db, QStringLiteral("--mailbox"),
                        QStringLiteral("A0870001"), QStringLiteral("--from"), today, QStringLiteral("--to"),
                        today, QStringLiteral("--out"), span})
                    .exitCode == 0);
        QVERIFY(pdfText(span).contains(QStringLiteral("Informe de accesos de un buzón")));
        QCOMPARE(server({QStringLiteral("evidence"), QStringLiteral("--check"), span}).exitCode, 0);
        const QString unread = dir.filePath(QStringLiteral("sin-leer.pdf"));
        QVERIFY(server({QStringLiteral("evidence"), QStringLiteral("--db"), db, QStringLiteral("--message"),
                        QStringLiteral("1"), QStringLiteral("--out"), unread})
                    .exitCode == 0);
        QVERIFY(pdfText(unread).contains(QStringLiteral("No consta ningún acceso a esta comunicación.")));
        // An existing report is not replaced unless told.
        const Output again =
            server({QStringLiteral("evidence"), QStringLiteral("--db"), db, QStringLiteral("--message"),
                    QStringLiteral("1"), QStringLiteral("--out"), unread});
        QCOMPARE(again.exitCode, 1);
        QVERIFY(again.err.contains(QStringLiteral("give --force")));
    }

    // A database of the schema before the chain, with entries and a
    // document without its recorded hash, is chained in its stored order.
    void databaseFromBeforeTheChainIsMigrated()
    {
        if (TestServer::onPostgres())
            QSKIP("about a SQLite file of the schema before the chain; the SQLite run covers it");
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("old.db"));
        {
            RawDatabase old(path);
            for (const char* file : {":/messageserver/sql/sqlite/001_initial.sql",
                                     ":/messageserver/sql/sqlite/002_documents_in_chunks.sql"}) {
                QFile script(QString::fromLatin1(file));
                QVERIFY(script.open(QIODevice::ReadOnly));
                for (const QString& statement : QString::fromUtf8(script.readAll()).split(u';')) {
                    QString sql;
                    for (const QString& line : statement.split(u'\n')) {
                        if (!line.trimmed().startsWith(QStringLiteral("--")))
                            sql += line + u'\n';
                    }
                    if (!sql.trimmed().isEmpty())
                        old.exec(sql);
                }
            }
            old.exec(QStringLiteral("CREATE TABLE schema_version (version INTEGER NOT NULL)"));
            old.exec(QStringLiteral("INSERT INTO schema_version (version) VALUES (1), (2)"));
            old.exec(QStringLiteral("INSERT INTO communities (number, name) VALUES (87, 'Los Almendros')"));
            old.exec(QStringLiteral("INSERT INTO mailboxes (code, community, owner, language, password_hash) "
                                    "VALUES ('A0870001', 87, 'María', 'es', 'x')"));
            old.exec(QStringLiteral("INSERT INTO document_files (id, size) VALUES (1, 5)"));
            old.exec(QStringLiteral("INSERT INTO document_chunks (document, seq, data) VALUES (1, 0, ?)"),
                     {QByteArray("%PDF-")});
            old.exec(QStringLiteral(
                "INSERT INTO messages (mailbox, subject, generated, tipo_doc, employee, document, "
                "documento) VALUES ('A0870001', 'Acta', 1700000000000, 'A', 'Ana', 1, '1_acta.pdf')"));
            for (int i = 0; i < 5; ++i) {
                old.exec(QStringLiteral(
                             "INSERT INTO journal (at, motivo, mensaje, mailbox, peer) VALUES (?, ?, ?, "
                             "'A0870001', '10.0.0.1')"),
                         {qint64(1700000000000) + i * 1000, i % 2 ? 1 : 4, i % 2 ? 1 : 0});
            }
            // Stored order, not time order, is the chain's.
            old.exec(QStringLiteral("UPDATE journal SET at = 1600000000000 WHERE id = 4"));
        }
        const Output init = server({QStringLiteral("init"), QStringLiteral("--db"), path});
        QVERIFY2(init.exitCode == 0, qPrintable(init.err));
        const Output o =
            server({QStringLiteral("journal"), QStringLiteral("--verify"), QStringLiteral("--db"), path});
        QVERIFY2(o.exitCode == 0, qPrintable(o.out + o.err));
        QVERIFY2(o.out.contains(QStringLiteral("Entries 1 to 5 were stored before the journal was chained")),
                 qPrintable(o.out));
        QVERIFY(o.out.contains(QStringLiteral("Intact up to entry 5, last signed checkpoint at entry 5")));
        {
            msgserver::Database db(path);
            const QList<msgserver::JournalEntry> entries = db.journal({});
            QCOMPARE(entries.size(), 5);
            for (int i = 0; i < 5; ++i)
                QCOMPARE(entries[i].seq, entries[i].id);
            QCOMPARE(db.chainState().migratedThrough, 5);
            // New entries follow the migrated ones.
            QCOMPARE(db.addJournalEntry(1, 1, Code, QString()).seq, 6);
        }
        const QString pdf = dir.filePath(QStringLiteral("acta.pdf"));
        QVERIFY(server({QStringLiteral("evidence"), QStringLiteral("--db"), path, QStringLiteral("--message"),
                        QStringLiteral("1"), QStringLiteral("--out"), pdf})
                    .exitCode == 0);
        QString text = pdfText(pdf);
        QVERIFY2(text.contains(QStringLiteral("calculado al emitir este informe")), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("Las entradas 1 a 5 se registraron antes")));
        const QString documentHash = QString::fromLatin1(msgserver::JournalChain::sha256("%PDF-").toHex());
        QVERIFY(text.remove(u'\n').remove(u' ').contains(documentHash));
        QCOMPARE(server({QStringLiteral("evidence"), QStringLiteral("--check"), pdf}).exitCode, 0);
    }

    void keyIsOwnersAndShown()
    {
        QTemporaryDir dir;
        const QString db = dir.filePath(QStringLiteral("k.db"));
        const QString key = db + QStringLiteral(".journal-key");
        QCOMPARE(server({QStringLiteral("init"), QStringLiteral("--db"), db}).exitCode, 0);
        QCOMPARE(QFile::permissions(key) &
                     ~(QFile::ReadUser | QFile::WriteUser | QFile::ReadOwner | QFile::WriteOwner),
                 QFile::Permissions());
        const QByteArray publicKey = msgserver::ServerKey::load(key).publicKey();
        const Output shown =
            server({QStringLiteral("key"), QStringLiteral("show"), QStringLiteral("--db"), db});
        QCOMPARE(shown.exitCode, 0);
        QVERIFY(shown.out.contains(QStringLiteral("Public key (Ed25519): ") +
                                   QString::fromLatin1(publicKey.toHex())));
        QByteArray fingerprint = msgserver::JournalChain::sha256(publicKey).toHex().toUpper();
        for (int i = 62; i > 0; i -= 2)
            fingerprint.insert(i, ':');
        QVERIFY2(
            shown.out.contains(QStringLiteral("SHA-256 fingerprint: ") + QString::fromLatin1(fingerprint)),
            qPrintable(shown.out));

        // init again keeps the key; another key is refused.
        QCOMPARE(server({QStringLiteral("init"), QStringLiteral("--db"), db}).exitCode, 0);
        QCOMPARE(msgserver::ServerKey::load(key).publicKey(), publicKey);
        const QString other = dir.filePath(QStringLiteral("other-key"));
        msgserver::ServerKey::create(other);
        const Output refused =
            server({QStringLiteral("init"), QStringLiteral("--db"), db, QStringLiteral("--key"), other});
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.err.contains(
                     QStringLiteral("but the journal of this database is signed with the key of")),
                 qPrintable(refused.err));
        QFile::remove(key);
        const Output lost = server({QStringLiteral("init"), QStringLiteral("--db"), db});
        QCOMPARE(lost.exitCode, 1);
        QVERIFY(lost.err.contains(QStringLiteral("its key file %1 is missing").arg(key)));
        QVERIFY(!QFile::exists(key));
    }

    void damagedKeyFileIsRefused_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("why");
        const QByteArray publicKey(32, 'k');
        QTest::newRow("empty") << QByteArray() << "its first line";
        QTest::newRow("halves apart") << "tamarel-server journal key 1\npublic-key: " + publicKey.toHex() +
                                             "\nsecret-seed: " + QByteArray(64, '1') + "\n"
                                      << "does not belong";
        QTest::newRow("short seed") << "tamarel-server journal key 1\npublic-key: " + publicKey.toHex() +
                                           "\nsecret-seed: 1234\n"
                                    << "lacks";
    }

    void damagedKeyFileIsRefused()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, why);
        const QString path = m_work.filePath(QStringLiteral("damaged-key"));
        setContents(path, text);
        QVERIFY2(errorOf([&] { msgserver::ServerKey::load(path); }).contains(why),
                 qPrintable(errorOf([&] { msgserver::ServerKey::load(path); })));
    }

    // Besides every so many entries, a checkpoint once an entry has waited
    // the interval since the last one (or since the server started).
    void checkpointsFollowTime()
    {
        QTemporaryDir dir;
        TestServer s(TestServer::uniqueAddress(2));
        msgserver::Database& db = s.db();
        const QString keyPath = dir.filePath(QStringLiteral("k"));
        const msgserver::JournalNotary notary(msgserver::ServerKey::create(keyPath), {100, 10}, 1000000);
        const qint64 minute = 60 * 1000;
        QVERIFY(!notary.checkpointIfDue(db, false, 1000000 + 20 * minute)); // nothing to sign
        db.addJournalEntry(4, 0, Code, QString());
        QVERIFY(!notary.checkpointIfDue(db, false, 1000000 + 9 * minute));
        const auto first = notary.checkpointIfDue(db, false, 1000000 + 10 * minute);
        QVERIFY(first);
        QCOMPARE(first->seq, 1);
        db.addJournalEntry(5, 0, Code, QString());
        QVERIFY(!notary.checkpointIfDue(db, false, first->atMs + 9 * minute));
        QVERIFY(notary.checkpointIfDue(db, true, first->atMs + 9 * minute)); // at shut-down
        QVERIFY(!notary.checkpointIfDue(db, true, first->atMs + 9 * minute));
    }

    // A PostgreSQL database has no folder beside it for the key: serve and
    // key show ask for its file by name, before anything is served; init
    // makes the database ready and says so.
    void postgresAsksForTheKeysFile()
    {
        if (!TestServer::onPostgres())
            QSKIP("a SQLite file has its key beside it");
        TestServer s(TestServer::uniqueAddress(2));
        const QString db = s.databasePath();
        const Output init = server({QStringLiteral("init"), QStringLiteral("--db"), db});
        QVERIFY2(init.exitCode == 0, qPrintable(init.err));
        QVERIFY2(init.err.contains(QStringLiteral("--key FILE")), qPrintable(init.err));
        for (const QStringList& command :
             {QStringList{QStringLiteral("serve"), QStringLiteral("--bind"), s.address()},
              QStringList{QStringLiteral("key"), QStringLiteral("show")}}) {
            const Output o = server(command + QStringList{QStringLiteral("--db"), db});
            QCOMPARE(o.exitCode, 1);
            QVERIFY2(o.err.contains(QStringLiteral("give its file with --key FILE")), qPrintable(o.err));
        }
        // With it, the key is made and the chain signed with it.
        const QString key = m_work.filePath(QStringLiteral("pg.journal-key"));
        QFile::remove(key);
        QCOMPARE(server({QStringLiteral("init"), QStringLiteral("--db"), db, QStringLiteral("--key"), key})
                     .exitCode,
                 0);
        QVERIFY(QFile::exists(key));
        QCOMPARE(s.db().chainState().publicKey, msgserver::ServerKey::load(key).publicKey());
    }

    // A write undone, alone in its savepoint or with its whole
    // transaction, gives its place back: the entries after it take it, and
    // the chain stays whole.
    void undoneEntriesGiveTheirPlaceBack()
    {
        TestServer s(TestServer::uniqueAddress(2));
        msgserver::Database& db = s.db();
        const auto undone = [] {
            throw remote::Error(QStringLiteral("undone"));
        };
        db.transaction([&] {
            db.addJournalEntry(4, 0, Code, QStringLiteral("first"));
            QVERIFY_THROWS_EXCEPTION(remote::Error, db.savepoint([&] {
                db.addJournalEntry(4, 0, Code, QStringLiteral("undone in its savepoint"));
                undone();
            }));
            // The head read in a savepoint that is undone is read again.
            QCOMPARE(db.chainState().head.seq, 1);
            db.addJournalEntry(4, 0, Code, QStringLiteral("second"));
        });
        QVERIFY_THROWS_EXCEPTION(remote::Error, db.transaction([&] {
            db.addJournalEntry(4, 0, Code, QStringLiteral("undone with its transaction"));
            undone();
        }));
        QCOMPARE(db.addJournalEntry(4, 0, Code, QStringLiteral("third")).seq, 3);
        const msgserver::Verification v = msgserver::verifyJournal(db, QByteArray());
        QVERIFY(v.intact());
        QCOMPARE(v.intactThrough, 3);
        QCOMPARE(db.chainState().head.seq, 3);
        QStringList peers;
        for (const msgserver::JournalEntry& e : db.journal({}))
            peers << e.peer;
        QCOMPARE(peers,
                 (QStringList{QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")}));
    }

    // Two server processes on one database, their members recording
    // accesses at once: one chain, in one order, that verifies, with every
    // entry answered to a member in it and every receipt matching.
    void twoServersOnOneDatabaseKeepOneChain()
    {
        ClientFixture client(TestServer::uniqueAddress(1));
        TestServer& first = client.server();
        QList<int> messages;
        prepareServer(first, messages);
        TestServer second(TestServer::uniqueAddress(2), first.databasePath());
        const QStringList key{QStringLiteral("--key"), first.keyPath(),
                              QStringLiteral("--checkpoint-entries"), QStringLiteral("7")};
        first.start(key);
        second.start(key);
        std::atomic<int> acknowledged{0};
        std::atomic<bool> stop{false};
        std::atomic<int> failed{0};
        std::vector<std::thread> writers;
        const auto joinAll = qScopeGuard([&] {
            stop = true;
            for (std::thread& t : writers)
                t.join();
        });
        for (int n = 0; n < 6; ++n) {
            writers.emplace_back([&, n] {
                Member member(n % 2 ? second.address() : first.address(),
                              n % 3 ? Code : QStringLiteral("A0870002"),
                              n % 3 ? Password : QStringLiteral("secreto2"));
                try {
                    member.signIn();
                    while (!stop) {
                        member.recordLogin();
                        ++acknowledged;
                    }
                } catch (const remote::Error& e) {
                    ++failed;
                    qWarning("member %d: %s", n, qPrintable(e.message()));
                }
            });
        }
        QTRY_VERIFY_WITH_TIMEOUT(acknowledged > 300 || failed > 0, 60000);
        stop = true;
        for (std::thread& t : writers)
            t.join();
        writers.clear();
        QCOMPARE(failed.load(), 0); // no write refused for another's place in the chain
        // And accesses recorded through the real client, with their receipts.
        QFile::remove(AppPaths::receiptsFile());
        client.signIn(Code, Password);
        client.module().PonerAcceso(4, 0);
        const qsizetype receipts = receiptLines(AppPaths::receiptsFile()).size();
        QVERIFY(receipts >= 1);
        stopGracefully(first);
        stopGracefully(second);

        const Output o = verify(first.databasePath(), first.keyPath(),
                                {QStringLiteral("--receipts"), AppPaths::receiptsFile()});
        QVERIFY2(o.exitCode == 0, qPrintable(o.out + o.err));
        const qint64 entries =
            first.sql(QStringLiteral("SELECT COUNT(*) FROM journal")).value(0).toLongLong();
        QVERIFY2(entries >= acknowledged + 1, qPrintable(QString::number(entries)));
        QVERIFY2(
            o.out.contains(
                QStringLiteral("Intact up to entry %1, last signed checkpoint at entry %1 (").arg(entries)),
            qPrintable(o.out));
        QVERIFY(o.out.contains(QStringLiteral("Receipts: %1 of %1 match the journal.").arg(receipts)));
        // The places are 1 to N without a gap, each entry linked to the one before.
        const QVariantList places =
            first.sql(QStringLiteral("SELECT MIN(seq), MAX(seq), COUNT(DISTINCT seq) FROM journal"));
        QCOMPARE(places.size(), 3);
        QCOMPARE(places[0].toLongLong(), 1);
        QCOMPARE(places[1].toLongLong(), entries);
        QCOMPARE(places[2].toLongLong(), entries);
    }
};

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    Q_INIT_RESOURCE(storage);
    TestJournalProof test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_journalproof.moc"
