// E-mail notices: the mailboxes' addresses, the outbox written with each
// publication, and the sender of `serve` delivering it to a real relay on
// loopback (aiosmtpd), through restarts, kills, refusals and a relay that is
// down.
#include "SmtpSink.h"
#include "TestHelpers.h"
#include "TestServer.h"

#include "messageserver/core/PasswordHasher.h"
#include "messageserver/storage/Database.h"
#include "remote/Connection.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace TestHelpers;
using Tls = SmtpSink::Options::Tls;

namespace {

// Shared by the server under test and by every relay sink these tests start. oneSenderAmongServers
// asks for a second unique address for its other server.
const QString Address = TestServer::uniqueAddress();
// Every sink listens on this port. relaySettingsAreCheckedAtStart_data also writes it by hand into
// its relay URL.
constexpr quint16 RelayPort = 2587;
// Used as the relay login and as the sender. relayOptions passes no --smtp-from, yet the first
// test expects both the envelope sender and the From header to be this address.
const QString RelayUser = QStringLiteral("avisos@tamarel.test");
// Written into the password file and given to the sink as the login it accepts. The first test
// also checks that it never appears in a delivered mail.
const QString RelayPassword = QStringLiteral("clave-del-relay");
// Hashed once into every mailbox the helpers add. run pipes it to any command that asks for a
// password.
const QString MemberPassword = QStringLiteral("secreto1");
// The name of community 7, added in init. Notice texts and the custom subject template must
// contain it.
const QString Community = QStringLiteral("Residencial Los Almendros");
// How long a test waits for what the sender does in the background.
constexpr int Patience = 30000;

using Output = TestServer::CommandOutput;

// Pads n to four digits after the fixed prefix: code(7) gives "x0070007" and code(12) gives
// "x0070012". The first test asserts that no notice contains the prefix, so a mailbox code never
// reaches the relay.
QString code(int n)
{
    return QStringLiteral("x007%1").arg(n, 4, 10, QLatin1Char('0'));
}

QString addressOf(int n)
{
    return QStringLiteral("socio%1@example.org").arg(n);
}

// Each notice's Message-ID and how often the relay took it.
QHash<QString, int> deliveries(const SmtpSink& sink)
{
    // A value above 1 means the relay accepted the same notice more than once. The hash's size is
    // the number of distinct notices delivered.
    QHash<QString, int> times;
    for (const QJsonObject& mail : sink.mails())
        ++times[mail.value(QStringLiteral("message_id")).toString()];
    return times;
}

} // namespace

// Each test function gets a fresh TestServer from init and loses it in cleanup. m_dir and m_hash
// live as long as this object, so the files written there persist across test functions.
class TestNotices : public QObject {
    Q_OBJECT

private:
    // Rebuilt in init and reset in cleanup. Every helper below that reaches the database goes
    // through it, so none may be called outside a test function.
    std::unique_ptr<TestServer> m_server;
    // Holds the relay password file, the notice templates and the evidence PDF. Because the same
    // paths are rewritten by each test, a test must not rely on another's leftovers.
    QTemporaryDir m_dir;
    // Computed once when the object is built and shared by all mailboxes, so each of them accepts
    // MemberPassword.
    QString m_hash = msgserver::PasswordHasher::hash(MemberPassword);

    // Always the database of the current m_server, and valid only between init and cleanup.
    msgserver::Database& db() { return m_server->db(); }

    // Writes straight to the database, so it skips the address check the mailbox commands apply.
    // addressesAreChecked relies on this to create a mailbox with no address. Every mailbox is
    // placed in community 7 with language "es".
    void addMailbox(const QString& mailbox, const QString& owner, const QString& email)
    {
        db().addMailbox({mailbox, 7, owner, QStringLiteral("es"), m_hash, email});
    }

    // Mailboxes 1 to `count`, each with an address.
    void addMailboxes(int count)
    {
        // Creates codes 1 to count, in order. A count of zero adds nothing.
        for (int n = 1; n <= count; ++n)
            addMailbox(code(n), QStringLiteral("Socio %1").arg(n), addressOf(n));
    }

    // A command on this test's database; a password, should it ask for one.
    Output run(const QStringList& words, const QStringList& options = {})
    {
        // The command words come first, then --db with this test's database, then the options. The
        // password and a newline go to standard input, so a command that prompts for one gets it
        // and others ignore it.
        return TestServer::command(words + QStringList{QStringLiteral("--db"), m_server->databasePath()} +
                                       options,
                                   MemberPassword.toUtf8() + "\n");
    }

    void publish(const QString& subject = QStringLiteral("Derrama para el ascensor"),
                 const QString& type = QStringLiteral("R"))
    {
        // Publishes to community 7. The type letter decides the notice's type word: "A" yields
        // "Tipo: Acta" in the first test, and "R" fills {tipo} with "Recibo" in
        // ownTextsAndHtmlPart.
        const Output o =
            run({QStringLiteral("publish")},
                {QStringLiteral("--community"), QStringLiteral("7"), QStringLiteral("--subject"), subject,
                 QStringLiteral("--type"), type, QStringLiteral("--employee"), QStringLiteral("Lucía")});
        QVERIFY2(o.exitCode == 0, qPrintable(o.err));
    }

    // Rewrites the same file on every call, with a trailing newline after the password.
    // relayWithoutStartTlsIsRefused calls it directly because it builds its options by hand.
    QString passwordFile()
    {
        const QString path = m_dir.filePath(QStringLiteral("smtp-password"));
        setContents(path, RelayPassword.toUtf8() + "\n");
        return path;
    }

    QStringList relayOptions(const SmtpSink& sink, const QStringList& more = {})
    {
        // Points the server at the sink and trusts the sink's certificate through --smtp-ca, which
        // TLS needs. --smtp-retry is set to 1. Extra options are appended last.
        return QStringList{QStringLiteral("--smtp"),
                           sink.url(),
                           QStringLiteral("--smtp-user"),
                           RelayUser,
                           QStringLiteral("--smtp-password-file"),
                           passwordFile(),
                           QStringLiteral("--smtp-ca"),
                           sink.certificatePath(),
                           QStringLiteral("--smtp-retry"),
                           QStringLiteral("1")} +
               more;
    }

    // The state is copied into the filter unchanged.
    QList<msgserver::NoticeRecord> notices(const QString& state = QString())
    {
        msgserver::NoticeFilter filter;
        filter.state = state;
        return db().notices(filter);
    }

    // Counts rather than compares lists, so QTRY_COMPARE can poll it until the background sender
    // catches up.
    int noticesIn(const QString& state) { return int(notices(state).size()); }

    // Only journal entries with the NoticeSent reason count. The tests compare this number with
    // the sent notices, so a notice that is sent twice must still appear here once.
    QList<msgserver::JournalEntry> noticesInJournal()
    {
        msgserver::JournalFilter filter;
        filter.reason = int(msgserver::JournalReason::NoticeSent);
        return m_server->journal(filter);
    }

    // The sink demands a sign-in with the relay user and password, over STARTTLS unless told
    // otherwise. It is static because it reads only the file's constants.
    static SmtpSink::Options signingIn(Tls tls = Tls::StartTls)
    {
        SmtpSink::Options options;
        options.tls = tls;
        options.user = RelayUser;
        options.password = RelayPassword;
        return options;
    }

private slots:
    // Runs before each test function, including every data row. Community 7 must exist before any
    // mailbox or publication refers to it.
    void init()
    {
        m_server = std::make_unique<TestServer>(Address);
        m_server->addCommunity(7, Community);
    }

    // Dropping the server here makes the next init build a new one on the same address.
    void cleanup() { m_server.reset(); }

    // A published message reaches the relay as a Spanish notice, signed in
    // over TLS, with its subject in encoded words as mail wants it; the
    // journal records it; the member's message stays unread.
    void noticeReachesTheRelayInSpanish_data()
    {
        // The TLS mode is stored as an int and cast back with Tls(tls) in the test.
        QTest::addColumn<int>("tls");
        QTest::addColumn<QString>("subject");
        // The inverted question mark, the ñ and the accent make this subject non-ASCII, so it can
        // only travel encoded.
        QTest::newRow("STARTTLS, Spanish subject")
            << int(Tls::StartTls)
            << QStringLiteral(
                   "Convocatoria de junta ordinaria del año 2025: ¿vendrá? Orden del día y derramas");
        // The longest subject there is, in ASCII: too long for one header line
        // with the notice's own words.
        QTest::newRow("TLS from the start, long ASCII subject")
            << int(Tls::Implicit) << QStringLiteral("Junta ordinaria: ") + QString(83, u'x');
    }

    void noticeReachesTheRelayInSpanish()
    {
        // Fetch this row's TLS mode and subject. Each row starts its own sink in that mode.
        QFETCH(int, tls);
        QFETCH(QString, subject);
        SmtpSink sink(Address, RelayPort, signingIn(Tls(tls)));
        sink.start();
        addMailbox(code(1), QStringLiteral("Dueña Núñez"), QStringLiteral("ana@example.org"));
        addMailbox(code(2), QStringLiteral("Bernardo"), QStringLiteral("bernardo@example.org"));
        // A mailbox with no address, so only two of the three mailboxes get a notice.
        addMailbox(code(3), QStringLiteral("Sin Correo"), QString());
        m_server->start(relayOptions(sink));
        // Type "A" makes the notice text carry "Tipo: Acta", which the loop below checks.
        publish(subject, QStringLiteral("A"));

        // Waits for the background sender. Exactly two notices must be sent, because the third
        // mailbox has no address.
        QTRY_COMPARE_WITH_TIMEOUT(noticesIn(QStringLiteral("sent")), 2, Patience);
        const QList<QJsonObject> mails = sink.mails();
        QCOMPARE(mails.size(), 2);
        // The notice text is expected to contain the current month's Spanish name between "de "
        // and " de ".
        const QString month = QLocale(QLocale::Spanish).monthName(QDate::currentDate().month());
        QSet<QString> recipients;
        for (const QJsonObject& mail : mails) {
            // Each mail carries one envelope recipient, and its To header must match it.
            const QString to = mail.value(QStringLiteral("rcpt_tos")).toArray().first().toString();
            recipients << to;
            QCOMPARE(mail.value(QStringLiteral("to")).toString(), to);
            QCOMPARE(mail.value(QStringLiteral("mail_from")).toString(), RelayUser);
            QCOMPARE(mail.value(QStringLiteral("from")).toString(),
                     QStringLiteral("Tamarel <%1>").arg(RelayUser));
            QCOMPARE(mail.value(QStringLiteral("subject")).toString(),
                     QStringLiteral("Nuevo mensaje en Tamarel: ") + subject);
            QVERIFY(mail.value(QStringLiteral("tls")).toBool());
            QCOMPARE(mail.value(QStringLiteral("login")).toString(), RelayUser);
            QCOMPARE(mail.value(QStringLiteral("content_type")).toString(), QStringLiteral("text/plain"));
            QCOMPARE(mail.value(QStringLiteral("auto_submitted")).toString(),
                     QStringLiteral("auto-generated"));
            QVERIFY(mail.value(QStringLiteral("message_id")).toString().startsWith(u"<tamarel-notice-"));
            QVERIFY(!mail.value(QStringLiteral("date")).toString().isEmpty());
            QCOMPARE(mail.value(QStringLiteral("defects")).toArray().size(), 0);

            // The header as it went: ASCII, in encoded words on short lines.
            const QString raw = mail.value(QStringLiteral("raw")).toString();
            // The header ends at the first blank line. If none is found, indexOf returns -1, and
            // left(-1) returns the whole text.
            const QString header = raw.left(raw.indexOf(QStringLiteral("\r\n\r\n")));
            // Both rows, including the all-ASCII one, must start their raw Subject with a Base64
            // UTF-8 encoded word.
            QVERIFY2(mail.value(QStringLiteral("raw_subject")).toString().startsWith(u"=?UTF-8?B?"),
                     qPrintable(header));
            // For the long row, the decoded subject is 26 characters of prefix plus 17 plus 83,
            // which is 126 characters. No header line may exceed 78, so the subject has to be
            // folded over several lines.
            for (const QString& line : header.split(QStringLiteral("\r\n")))
                QVERIFY2(line.size() <= 78, qPrintable(line));
            // A replacement character would mean that some text was lost while the mail was
            // decoded.
            QVERIFY(!raw.contains(QChar(0xfffd)));

            const QString text = mail.value(QStringLiteral("text")).toString();
            // The greeting is chosen by recipient, since the two mails may arrive in either order.
            const QString owner =
                to.startsWith(u"ana") ? QStringLiteral("Dueña Núñez") : QStringLiteral("Bernardo");
            QVERIFY2(text.startsWith(QStringLiteral("Hola, ") + owner + u':'), qPrintable(text));
            // Each notice must name the community, the type word, the subject and a Spanish date.
            for (const QString& part :
                 {Community, QStringLiteral("Tipo: Acta"), QStringLiteral("Asunto: ") + subject,
                  QStringLiteral("de ") + month + QStringLiteral(" de ")})
                QVERIFY2(text.contains(part), qPrintable(text));
            // Nothing that signs anyone in: no link, no code, no password.
            for (const QString& secret :
                 {QStringLiteral("http"), QStringLiteral("x007"), MemberPassword, RelayPassword})
                QVERIFY2(!raw.contains(secret, Qt::CaseInsensitive), qPrintable(secret));
        }
        // A set, so the order in which the relay took the mails does not matter.
        QCOMPARE(recipients,
                 (QSet<QString>{QStringLiteral("ana@example.org"), QStringLiteral("bernardo@example.org")}));

        // Each sent notice in the outbox and in the journal, with the relay's
        // answer and its queue id.
        const QList<msgserver::JournalEntry> entries = noticesInJournal();
        // One journal entry per sent notice and none for the mailbox without an address.
        QCOMPARE(entries.size(), 2);
        for (const msgserver::NoticeRecord& n : notices(QStringLiteral("sent"))) {
            // The relay's full reply is stored on the notice. One attempt means the notice went
            // out on its first try.
            QVERIFY2(n.answer.startsWith(u"250 2.0.0 Ok: queued as Q"), qPrintable(n.answer));
            QCOMPARE(n.attempts, 1);
            // Journal entries are matched to notices by message. The matching entry must then
            // agree on the mailbox, and its detail must be the relay's answer.
            const auto entry = std::find_if(entries.cbegin(), entries.cend(),
                                            [&](const auto& e) { return e.message == n.message; });
            QVERIFY(entry != entries.cend());
            QCOMPARE(entry->mailbox, n.mailbox);
            QCOMPARE(entry->detail, n.answer);
            // Being told is not reading: the message stays unread.
            QCOMPARE(db().messages(n.mailbox, true).rows.size(), 1);
        }
        // The journal command, filtered on reason 7, whose output lines read "7 notice sent" and
        // carry the relay's answer.
        const Output journal =
            run({QStringLiteral("journal")}, {QStringLiteral("--reason"), QStringLiteral("7")});
        QCOMPARE(journal.exitCode, 0);
        // Each of the two sent notices appears once in the printed journal.
        QCOMPARE(journal.out.count(QStringLiteral("7 notice sent")), 2);
        QCOMPARE(journal.out.count(QStringLiteral("queued as Q")), 2);
    }

    // A message's evidence report shows when its member was told, with the
    // relay's answer, beside when they read it; and the report checks.
    void evidenceShowsWhenTheMemberWasTold()
    {
        SmtpSink sink(Address, RelayPort, signingIn());
        sink.start();
        addMailbox(code(1), QStringLiteral("Ana"), QStringLiteral("ana@example.org"));
        m_server->start(relayOptions(sink));
        publish();
        QTRY_COMPARE_WITH_TIMEOUT(noticesIn(QStringLiteral("sent")), 1, Patience);
        const msgserver::NoticeRecord notice = notices(QStringLiteral("sent")).first();
        // Adds a journal entry with reason 1 and a documentation address after the notice went
        // out. The report must show that address, and its "Mensaje visualizado" line must come
        // after "Aviso enviado".
        db().addJournalEntry(1, notice.message, notice.mailbox, QStringLiteral("192.0.2.7"));

        const QString pdf = m_dir.filePath(QStringLiteral("evidencia.pdf"));
        // The server's key is passed so the evidence command can produce its report.
        const QStringList key{QStringLiteral("--key"), m_server->keyPath()};
        const Output made = run({QStringLiteral("evidence")},
                                QStringList{QStringLiteral("--message"), QString::number(notice.message),
                                            QStringLiteral("--out"), pdf} +
                                    key);
        QVERIFY2(made.exitCode == 0, qPrintable(made.err));
        // The check is given only the PDF, with no database or key. It must succeed and report
        // that it rebuilt the whole file byte for byte.
        const Output checked =
            TestServer::command(QStringList{QStringLiteral("evidence"), QStringLiteral("--check"), pdf});
        QVERIFY2(checked.exitCode == 0, qPrintable(checked.out + checked.err));
        QVERIFY(checked.out.contains(QStringLiteral("the whole file, made again byte for byte")));

        QProcess text;
        // Needs pdftotext on the path, writing the text of the PDF to standard output. Its exit
        // code must be 0 within a minute.
        text.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")});
        QVERIFY(text.waitForFinished(60000) && text.exitCode() == 0);
        // NFKC folds compatibility characters, such as ligatures, that text extraction may
        // produce, so the plain searches below can match.
        const QString pages =
            QString::fromUtf8(text.readAllStandardOutput()).normalized(QString::NormalizationForm_KC);
        const qsizetype told = pages.indexOf(QStringLiteral("Aviso enviado"));
        const qsizetype read = pages.indexOf(QStringLiteral("Mensaje visualizado"));
        // Both lines must be present, with the notice line before the reading line.
        QVERIFY2(told >= 0 && read > told, qPrintable(pages));
        QVERIFY2(pages.contains(QStringLiteral("queued")), qPrintable(pages));
        QVERIFY2(pages.contains(QStringLiteral("192.0.2.7")), qPrintable(pages));
    }

    // The administrator's own texts, and an HTML part whose values are
    // escaped.
    void ownTextsAndHtmlPart()
    {
        SmtpSink sink(Address, RelayPort, signingIn());
        sink.start();
        // The owner's name holds <, > and &, to tell plain text apart from escaped HTML.
        addMailbox(code(1), QStringLiteral("Ana <Admin> & Cía"), QStringLiteral("ana@example.org"));
        const QString text = m_dir.filePath(QStringLiteral("aviso.txt"));
        const QString html = m_dir.filePath(QStringLiteral("aviso.html"));
        // The header lines Subject and From-Name come first, then a blank line, then the body with
        // placeholders. {comunidad} and {asunto} fill the subject, and {nombre} and {tipo} fill
        // the body.
        setContents(text, "Subject: Aviso de {comunidad}: {asunto}\nFrom-Name: Administración Pérez\n\n"
                          "Estimado/a {nombre}: tiene un {tipo} nuevo.\n");
        setContents(html, "<p>Hola, <b>{nombre}</b>: {asunto}</p>\n");
        // Both template options are appended after the relay options.
        m_server->start(relayOptions(
            sink, {QStringLiteral("--notice-template"), text, QStringLiteral("--notice-html"), html}));
        publish(QStringLiteral("Recibo de junio"), QStringLiteral("R"));

        // Waits on the relay's count rather than on the outbox, since the mail itself is what gets
        // checked.
        QTRY_COMPARE_WITH_TIMEOUT(sink.count(), 1, Patience);
        const QJsonObject mail = sink.mails().first();
        // The subject comes from the template, not from the default one, with the community and
        // the subject filled in.
        QCOMPARE(mail.value(QStringLiteral("subject")).toString(),
                 QStringLiteral("Aviso de %1: Recibo de junio").arg(Community));
        // From-Name replaces the default display name, while the address stays the relay user.
        QCOMPARE(mail.value(QStringLiteral("from")).toString(),
                 QStringLiteral("Administración Pérez <%1>").arg(RelayUser));
        // With an HTML template, the mail becomes multipart/alternative, with a text part and an
        // HTML part.
        QCOMPARE(mail.value(QStringLiteral("content_type")).toString(),
                 QStringLiteral("multipart/alternative"));
        // The plain part keeps the owner's name unescaped, type "R" becomes "Recibo", and the line
        // ends in CR LF.
        QCOMPARE(mail.value(QStringLiteral("text")).toString(),
                 QStringLiteral("Estimado/a Ana <Admin> & Cía: tiene un Recibo nuevo.\r\n"));
        // In the HTML part, <, > and & in the name become entities, and the line again ends in CR
        // LF.
        QCOMPARE(mail.value(QStringLiteral("html")).toString(),
                 QStringLiteral("<p>Hola, <b>Ana &lt;Admin&gt; &amp; Cía</b>: Recibo de junio</p>\r\n"));
    }

    // The relay is down while a message is published: every notice counts
    // its attempts and waits, and once the relay is back each goes out once.
    // The relay is slow to accept, so that the sender reads the outbox again
    // while mails are on their way; a notice must not be read back as due
    // once it was sent.
    void relayDownDuringPublishThenUp()
    {
        // A 100 ms delay per mail keeps the 20 deliveries spread out, so the sender reads the
        // outbox again while some are still in flight.
        SmtpSink::Options slow = signingIn();
        slow.delayMs = 100;
        // The sink is built but not started, so the relay is down when the server begins sending.
        SmtpSink sink(Address, RelayPort, slow);
        addMailboxes(20);
        m_server->start(relayOptions(sink));
        publish();
        // Waits until the first notice has been tried at least once against the absent relay.
        QTRY_VERIFY_WITH_TIMEOUT(!notices().isEmpty() && notices().first().attempts >= 1, Patience);
        const msgserver::NoticeRecord waiting = notices().first();
        QCOMPARE(waiting.state, QStringLiteral("pending"));
        // The failure is stored as a connection failure with the "relay: " prefix. The notice
        // stays pending.
        QVERIFY2(waiting.answer.startsWith(u"relay: "), qPrintable(waiting.answer));
        QCOMPARE(sink.count(), 0);

        // The relay comes up on the same port. The pending notices must then go out without any
        // further action by the test.
        sink.start();
        QTRY_COMPARE_WITH_TIMEOUT(noticesIn(QStringLiteral("sent")), 20, Patience);
        QTest::qWait(2500); // the sender's next look at the outbox, where a copy would start
        const QHash<QString, int> times = deliveries(sink);
        // All 20 notices arrive, and the loop below requires each to have arrived exactly once.
        QCOMPARE(times.size(), 20);
        for (auto it = times.cbegin(); it != times.cend(); ++it)
            QVERIFY2(it.value() == 1, qPrintable(it.key()));
        QCOMPARE(noticesInJournal().size(), 20);
        // A single log line for the relay's return, even though 20 notices were waiting.
        QVERIFY(m_server->logCount(QStringLiteral("the relay takes them again")) == 1);
    }

    // The server killed while its connections are sending: on its restart
    // every notice goes out, and only those whose data had reached the
    // relay when it died (at most one per connection) may go twice. Each is
    // in the journal once.
    void senderKilledMidBatch()
    {
        SmtpSink::Options options = signingIn();
        // With 40 ms per mail over 4 connections, 200 mails take about 2 seconds, long enough to
        // kill the server mid-batch.
        options.delayMs = 40;
        SmtpSink sink(Address, RelayPort, options);
        sink.start();
        constexpr int Count = 200;
        constexpr int Connections = 4;
        addMailboxes(Count);
        const QStringList relay =
            relayOptions(sink, {QStringLiteral("--smtp-connections"), QString::number(Connections)});
        m_server->start(relay);
        publish();
        // Kills the server once the relay holds at least 30 mails.
        QTRY_VERIFY_WITH_TIMEOUT(sink.count() >= 30, Patience);
        m_server->kill();
        // Read after the kill. Mails in flight may still be counted, and the next check catches a
        // batch that had already ended.
        const int before = sink.count();
        QVERIFY2(before < Count, "the batch ended before the kill");

        // The restart uses the same database and options, so the outbox left by the killed server
        // is sent from where it stopped.
        m_server->start(relay);
        QTRY_COMPARE_WITH_TIMEOUT(noticesIn(QStringLiteral("sent")), Count, Patience);
        const QHash<QString, int> times = deliveries(sink);
        // Every one of the 200 notices arrived at least once.
        QCOMPARE(times.size(), Count);
        int twice = 0;
        // Adds the extra deliveries of each notice. For counts of 1, 1 and 2, twice is 1.
        for (int n : times)
            twice += n - 1;
        // At most one repeat per connection open at the kill.
        QVERIFY2(twice <= Connections, qPrintable(QStringLiteral("%1 sent twice").arg(twice)));
        // The journal has one entry per notice, even for those delivered twice.
        QCOMPARE(noticesInJournal().size(), Count);
    }

    // One address refused for good fails at once, one refused for now is
    // tried again until its last attempt; the others are not held back. A
    // failed notice goes out once retried with a corrected address.
    void refusedAddressesHoldBackNoOther()
    {
        SmtpSink::Options options = signingIn();
        // The sink refuses one address for good and defers another. The remaining ten are
        // accepted.
        options.refuse = QStringList{QStringLiteral("malo@example.org")};
        options.defer = QStringList{QStringLiteral("ocupado@example.org")};
        SmtpSink sink(Address, RelayPort, options);
        sink.start();
        addMailbox(code(1), QStringLiteral("Malo"), QStringLiteral("malo@example.org"));
        addMailbox(code(2), QStringLiteral("Ocupado"), QStringLiteral("ocupado@example.org"));
        for (int n = 3; n <= 12; ++n)
            addMailbox(code(n), QStringLiteral("Socio %1").arg(n), addressOf(n));
        // --smtp-attempts 3 caps how often a deferred notice is tried.
        m_server->start(relayOptions(sink, {QStringLiteral("--smtp-attempts"), QStringLiteral("3")}));
        publish();

        // Both refused notices end in failed, and the ten others are sent.
        QTRY_COMPARE_WITH_TIMEOUT(noticesIn(QStringLiteral("failed")), 2, Patience);
        QCOMPARE(noticesIn(QStringLiteral("sent")), 10);
        // The relay took ten mails, none of them for the two refused addresses.
        QCOMPARE(sink.count(), 10);
        QHash<QString, msgserver::NoticeRecord> failed;
        for (const msgserver::NoticeRecord& n : notices(QStringLiteral("failed")))
            failed.insert(n.mailbox, n);
        // A permanent 550 refusal fails the notice after its first attempt.
        QCOMPARE(failed.value(code(1)).attempts, 1);
        QVERIFY2(failed.value(code(1)).answer.startsWith(u"550 5.1.1"),
                 qPrintable(failed.value(code(1)).answer));
        // A temporary 450 refusal is retried until its third attempt, then fails.
        QCOMPARE(failed.value(code(2)).attempts, 3);
        QVERIFY2(failed.value(code(2)).answer.startsWith(u"450 4.2.0"),
                 qPrintable(failed.value(code(2)).answer));
        // Failed notices leave no journal entry.
        QCOMPARE(noticesInJournal().size(), 10);
        // Lists the failed notices with their relay answers and a summary of counts by state.
        const Output listing =
            run({QStringLiteral("notices")}, {QStringLiteral("--state"), QStringLiteral("failed")});
        QVERIFY2(listing.out.contains(QStringLiteral("550 5.1.1")) &&
                     listing.out.contains(QStringLiteral("450 4.2.0")) &&
                     listing.out.contains(QStringLiteral("0 pending, 0 sent, 2 failed")),
                 qPrintable(listing.out));

        // Filtering by mailbox lists that mailbox's address, and the summary counts only its one
        // notice.
        const Output ofOne = run({QStringLiteral("notices")}, {QStringLiteral("--mailbox"), code(2)});
        QVERIFY2(ofOne.out.contains(QStringLiteral("ocupado@example.org")) &&
                     ofOne.out.contains(QStringLiteral("0 pending, 0 sent, 1 failed")),
                 qPrintable(ofOne.out));

        // Corrected and retried, it goes out.
        QCOMPARE(run({QStringLiteral("mailbox"), QStringLiteral("email")},
                     {QStringLiteral("--code"), code(1), QStringLiteral("--email"),
                      QStringLiteral("bueno@example.org")})
                     .exitCode,
                 0);
        // Retries the failed notice by its id after its mailbox got a new address.
        const Output retry = run({QStringLiteral("notices"), QStringLiteral("retry")},
                                 {QStringLiteral("--id"), QString::number(failed.value(code(1)).id)});
        QVERIFY2(retry.exitCode == 0 && retry.out.contains(QStringLiteral("1 notice is pending again")),
                 qPrintable(retry.out + retry.err));
        // The eleventh sent notice is the retried one.
        QTRY_COMPARE_WITH_TIMEOUT(noticesIn(QStringLiteral("sent")), 11, Patience);
        // The retried notice goes to the mailbox's current address, not to the one it was first
        // queued for.
        QCOMPARE(sink.mails().last().value(QStringLiteral("rcpt_tos")).toArray().first().toString(),
                 QStringLiteral("bueno@example.org"));
        // A retry of what has not failed says so.
        QCOMPARE(run({QStringLiteral("notices"), QStringLiteral("retry")},
                     {QStringLiteral("--id"), QString::number(failed.value(code(1)).id)})
                     .exitCode,
                 1);
    }

    // A relay that takes fewer connections at once than the server opens:
    // the connections it refuses rest, the others carry every notice, and no
    // attempt is counted against a notice.
    void relayTakingFewerConnections()
    {
        SmtpSink::Options options = signingIn();
        // The relay accepts two connections at a time, while the server opens six. Each mail costs
        // 20 ms.
        options.maxConnections = 2;
        options.delayMs = 20;
        SmtpSink sink(Address, RelayPort, options);
        sink.start();
        addMailboxes(40);
        m_server->start(relayOptions(sink, {QStringLiteral("--smtp-connections"), QStringLiteral("6")}));
        publish();
        QTRY_COMPARE_WITH_TIMEOUT(noticesIn(QStringLiteral("sent")), 40, Patience);
        // The refused connections count no attempt, so every notice shows exactly one.
        for (const msgserver::NoticeRecord& n : notices())
            QCOMPARE(n.attempts, 1);
        QCOMPARE(deliveries(sink).size(), 40);
        // The refused connections are logged at least once, while the notices are not held back.
        QVERIFY(m_server->logCount(QStringLiteral("failed while others get through")) >= 1);
        QCOMPARE(m_server->logCount(QStringLiteral("the notices due wait")), 0);
    }

    // STARTTLS is required: a relay that does not offer it gets nothing,
    // neither the sign-in nor a mail, and the notice waits.
    void relayWithoutStartTlsIsRefused()
    {
        // The sink offers no TLS and sets no login.
        SmtpSink::Options options;
        options.tls = Tls::None;
        SmtpSink sink(Address, RelayPort, options);
        sink.start();
        addMailboxes(1);
        // Built by hand, with no --smtp-ca, and with --smtp-from given explicitly.
        m_server->start({QStringLiteral("--smtp"), sink.url(), QStringLiteral("--smtp-from"), RelayUser,
                         QStringLiteral("--smtp-user"), RelayUser, QStringLiteral("--smtp-password-file"),
                         passwordFile(), QStringLiteral("--smtp-retry"), QStringLiteral("1")});
        publish();
        // Waits until the notice has been tried once.
        QTRY_VERIFY_WITH_TIMEOUT(!notices().isEmpty() && notices().first().attempts >= 1, Patience);
        const msgserver::NoticeRecord notice = notices().first();
        QCOMPARE(notice.state, QStringLiteral("pending"));
        // The notice stays pending, and its stored answer names STARTTLS.
        QVERIFY2(notice.answer.contains(QStringLiteral("STARTTLS")), qPrintable(notice.answer));
        // The relay received no mail, and the journal records nothing.
        QCOMPARE(sink.count(), 0);
        QCOMPARE(noticesInJournal().size(), 0);
    }

    // Of two servers on one database one sends; when it dies the other takes
    // over. No notice goes twice.
    void oneSenderAmongServers()
    {
        SmtpSink sink(Address, RelayPort, signingIn());
        sink.start();
        addMailboxes(10);
        const QStringList relay = relayOptions(sink);
        // The first server announces in its log that it sends the notices.
        m_server->start(relay);
        QTRY_VERIFY_WITH_TIMEOUT(
            m_server->logCount(QStringLiteral("e-mail notices: sent from this server")) == 1, Patience);
        // A second server on the same database, at a second unique address.
        TestServer other(TestServer::uniqueAddress(1), m_server->databasePath());
        other.start(relay);
        // The second server logs that the other server sends, so it stays idle.
        QTRY_VERIFY_WITH_TIMEOUT(
            other.logCount(QStringLiteral("another server on this database sends them")) == 1, Patience);
        // Publishes through the shared database. The first server must send all 10 notices.
        publish();
        QTRY_COMPARE_WITH_TIMEOUT(noticesIn(QStringLiteral("sent")), 10, Patience);

        // Killing the sender lets the other server log that it now sends.
        m_server->kill();
        QTRY_VERIFY_WITH_TIMEOUT(other.logCount(QStringLiteral("e-mail notices: sent from this server")) == 1,
                                 Patience);
        // A second publication, which brings the total to 20 notices.
        publish();
        QTRY_COMPARE_WITH_TIMEOUT(noticesIn(QStringLiteral("sent")), 20, Patience);
        QTest::qWait(2500); // the sender's next look at the outbox, where a copy would start
        const QHash<QString, int> times = deliveries(sink);
        QCOMPARE(times.size(), 20);
        // Every notice, old and new, arrived exactly once.
        for (int n : times)
            QCOMPARE(n, 1);
        QCOMPARE(noticesInJournal().size(), 20);
    }

    // What serve refuses at its start, before it serves anything.
    void relaySettingsAreCheckedAtStart_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("error");
        // A path under the temporary folder that these tests never create.
        const QString missing = QDir::temp().filePath(QStringLiteral("no-such-tamarel-file"));
        // A folder given where a file is expected.
        const QString folder = QDir::tempPath();
        const QString relay = QStringLiteral("smtp://127.0.0.1:2587");
        // Ends with --smtp-password-file, so each row that uses it appends the file's path.
        const QStringList user{QStringLiteral("--smtp-user"), RelayUser,
                               QStringLiteral("--smtp-password-file")};
        QTest::newRow("missing password file")
            << QStringList{QStringLiteral("--smtp"), relay} + user + QStringList{missing} << 1
            << QStringLiteral("Cannot read the SMTP password file ") + missing;
        QTest::newRow("a folder for the password file")
            << QStringList{QStringLiteral("--smtp"), relay} + user + QStringList{folder} << 1
            << QStringLiteral("Cannot read the SMTP password file ") + folder;
        // EMPTY is replaced in the test function by an empty file.
        QTest::newRow("empty password file")
            << QStringList{QStringLiteral("--smtp"), relay} + user + QStringList{QStringLiteral("EMPTY")} << 1
            << QStringLiteral("is empty");
        QTest::newRow("missing authorities")
            << QStringList{QStringLiteral("--smtp"),    relay,  QStringLiteral("--smtp-from"), RelayUser,
                           QStringLiteral("--smtp-ca"), missing}
            << 1 << QStringLiteral("Cannot read the relay's authorities file");
        // TEMPLATE is replaced by a template whose subject has an unknown placeholder, and the
        // error must quote it.
        QTest::newRow("unknown placeholder") << QStringList{QStringLiteral("--smtp"),
                                                            relay,
                                                            QStringLiteral("--smtp-from"),
                                                            RelayUser,
                                                            QStringLiteral("--notice-template"),
                                                            QStringLiteral("TEMPLATE")}
                                             << 1 << QStringLiteral("{asnto}");
        // In these rows, problems with a file or its contents exit with 1, and problems with the
        // options themselves exit with 2.
        QTest::newRow("not a relay") << QStringList{QStringLiteral("--smtp"),
                                                    QStringLiteral("http://127.0.0.1/"),
                                                    QStringLiteral("--smtp-from"), RelayUser}
                                     << 2 << QStringLiteral("--smtp needs smtp://");
        // A password inside the URL is refused, and the error names the password file option
        // instead.
        QTest::newRow("password in the URL")
            << QStringList{QStringLiteral("--smtp"), QStringLiteral("smtps://u:p@127.0.0.1:465"),
                           QStringLiteral("--smtp-from"), RelayUser}
            << 2 << QStringLiteral("--smtp-password-file");
        QTest::newRow("user without password")
            << QStringList{QStringLiteral("--smtp"), relay, QStringLiteral("--smtp-user"), RelayUser} << 2
            << QStringLiteral("go together");
        QTest::newRow("no sender") << QStringList{QStringLiteral("--smtp"), relay} << 2
                                   << QStringLiteral("--smtp-from ADDRESS");
        QTest::newRow("relay's options without a relay")
            << QStringList{QStringLiteral("--smtp-from"), RelayUser} << 2
            << QStringLiteral("goes with --smtp");
    }

    void relaySettingsAreCheckedAtStart()
    {
        QFETCH(QStringList, options);
        QFETCH(int, exitCode);
        QFETCH(QString, error);
        // Both files are rewritten for every row, in m_dir.
        const QString empty = m_dir.filePath(QStringLiteral("empty"));
        setContents(empty, QByteArray());
        const QString placeholders = m_dir.filePath(QStringLiteral("template"));
        setContents(placeholders, "Subject: {asnto}\n\nHola\n");
        // Anchored patterns, so only an option that is exactly EMPTY or TEMPLATE gets replaced.
        options.replaceInStrings(QRegularExpression(QStringLiteral("^EMPTY$")), empty);
        options.replaceInStrings(QRegularExpression(QStringLiteral("^TEMPLATE$")), placeholders);
        // Starts serve with the row's options. The expected exit code and error text must come
        // back.
        const Output o =
            run({QStringLiteral("serve")}, QStringList{QStringLiteral("--bind"), Address} + options);
        QCOMPARE(o.exitCode, exitCode);
        QVERIFY2(o.err.contains(error), qPrintable(o.err));
    }

    // Addresses are checked for form wherever they are given.
    void addressesAreChecked_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("usable");
        QTest::newRow("plain") << QStringLiteral("ana@example.org") << true;
        QTest::newRow("dots, plus and a subdomain")
            << QStringLiteral("ana.maria+avisos@correo.example.org") << true;
        QTest::newRow("no @") << QStringLiteral("ana.example.org") << false;
        QTest::newRow("space") << QStringLiteral("ana maria@example.org") << false;
        // A CR LF followed by a second SMTP command inside the address.
        QTest::newRow("a second command")
            << QStringLiteral("ana@example.org\r\nRCPT TO:<otro@example.org>") << false;
        QTest::newRow("angle brackets") << QStringLiteral("<ana@example.org>") << false;
        QTest::newRow("not ASCII") << QStringLiteral("añá@example.org") << false;
        QTest::newRow("one-label domain") << QStringLiteral("ana@localhost") << false;
        QTest::newRow("two dots") << QStringLiteral("ana..maria@example.org") << false;
        // A local part of 65 characters, one more than the 64 SMTP allows.
        QTest::newRow("local part too long") << QString(65, u'a') + QStringLiteral("@example.org") << false;
    }

    void addressesAreChecked()
    {
        QFETCH(QString, address);
        QFETCH(bool, usable);
        // Adds the mailbox through the command, which applies the address check.
        const Output added = run({QStringLiteral("mailbox"), QStringLiteral("add")},
                                 {QStringLiteral("--code"), code(1), QStringLiteral("--owner"),
                                  QStringLiteral("Ana"), QStringLiteral("--email"), address});
        // A usable address exits with 0 and an unusable one with 1.
        QCOMPARE(added.exitCode, usable ? 0 : 1);
        if (!usable) {
            QVERIFY2(added.err.contains(QStringLiteral("Not a usable e-mail address")),
                     qPrintable(added.err));
            // A refused address creates no mailbox.
            QVERIFY(!db().mailbox(code(1)));
            // Adds the mailbox directly without an address, so the email command below can still
            // be tested.
            addMailbox(code(1), QStringLiteral("Ana"), QString());
        }
        // The email command must apply the same check as mailbox add.
        const Output changed = run({QStringLiteral("mailbox"), QStringLiteral("email")},
                                   {QStringLiteral("--code"), code(1), QStringLiteral("--email"), address});
        QCOMPARE(changed.exitCode, usable ? 0 : 1);
        // A refused change leaves the address empty.
        QCOMPARE(db().mailbox(code(1))->email, usable ? address : QString());
    }

    // An address is the administrator's: listed for them, cleared by them,
    // never sent to a member's client.
    void addressIsTheAdministratorsOnly()
    {
        const QString email = QStringLiteral("ana@example.org");
        // Adds a mailbox with an address through the command.
        QCOMPARE(run({QStringLiteral("mailbox"), QStringLiteral("add")},
                     {QStringLiteral("--code"), code(1), QStringLiteral("--owner"), QStringLiteral("Ana"),
                      QStringLiteral("--email"), email})
                     .exitCode,
                 0);
        addMailbox(code(2), QStringLiteral("Luis"), QString());
        const Output list = run({QStringLiteral("mailbox"), QStringLiteral("list")});
        // The list is tab separated and shows "-" where a mailbox has no address.
        QVERIFY2(list.out.contains(code(1) + QStringLiteral("\t7\tAna\tes\t") + email) &&
                     list.out.contains(code(2) + QStringLiteral("\t7\tLuis\tes\t-")),
                 qPrintable(list.out));
        // Publishes a message of type "Acta" to the first mailbox.
        m_server->publish(code(1), QStringLiteral("Acta"));

        // Started without relay options, for the client side only.
        m_server->start();
        remote::Connection connection;
        connection.params().setValue(QStringLiteral("HostName"), Address);
        connection.params().setValue(QStringLiteral("Port"), QStringLiteral("9007"));
        QString seen;
        // Collects every returned parameter, in CBOR diagnostic form, into one text, so the checks
        // below cover all the answers.
        const auto call = [&](const char* method, const QList<remote::protocol::Param>& params) {
            for (const auto& p :
                 connection.call({QStringLiteral("TServerMethods2.") + QLatin1String(method), params}).params)
                seen += p.value.toDiagnosticNotation();
        };
        // The sign-in answer carries the owner's name.
        call("ValidarBuzon", {textParam("Buzon", code(1)), textParam("clave", MemberPassword)});
        QVERIFY(seen.contains(QStringLiteral("Ana")));
        call("MensajesBuzon", {textParam("Buzon", code(1))});
        call("BusquedaComunidad", {integerParam("comunidad", 7)});
        call("BusquedaAdministrador", {});
        // Adds the rows of each data provider.
        for (const char* provider :
             {"DataSetProviderMensajes", "DataSetProviderComunidades", "DataSetProviderAdministrador"})
            seen += QCborValue(connection.fetch(QString::fromLatin1(provider)).rows).toDiagnosticNotation();
        // The published message reaches the client.
        QVERIFY(seen.contains(QStringLiteral("Acta")));
        // No @ anywhere in the collected answers means no address was sent to the client.
        QVERIFY2(!seen.contains(u'@'), qPrintable(seen));

        // --clear removes the address, and the mailbox keeps an empty one.
        QCOMPARE(run({QStringLiteral("mailbox"), QStringLiteral("email")},
                     {QStringLiteral("--code"), code(1), QStringLiteral("--clear")})
                     .exitCode,
                 0);
        QCOMPARE(db().mailbox(code(1))->email, QString());
        // Without an address, a publication queues no notice.
        publish();
        // A mailbox without an address gets no notice in the outbox.
        QCOMPARE(notices().size(), 0);
    }

    // The journal's reason for a notice is the server's: a member's client
    // cannot record it.
    void clientCannotRecordANotice()
    {
        addMailbox(code(1), QStringLiteral("Ana"), QStringLiteral("ana@example.org"));
        // The message id is needed for the call below.
        const int message = m_server->publish(code(1), QStringLiteral("Acta"));
        m_server->start();
        remote::Connection connection;
        connection.params().setValue(QStringLiteral("HostName"), Address);
        connection.params().setValue(QStringLiteral("Port"), QStringLiteral("9007"));
        // Signs in first, so the refused call that follows is made as a signed-in member.
        connection.call({QStringLiteral("TServerMethods2.ValidarBuzon"),
                         {textParam("Buzon", code(1)), textParam("clave", MemberPassword)}});
        // Captures the error that the call below raises.
        const QString error = errorOf([&] {
            connection.call({QStringLiteral("TServerMethods2.PonerAcceso"),
                             {integerParam("Motivo", int(msgserver::JournalReason::NoticeSent)),
                              integerParam("Mensaje", message), textParam("Buzon", code(1))}});
        });
        // The client's call with the NoticeSent reason is rejected as an unknown reason.
        QVERIFY2(error.contains(QStringLiteral("Unknown access reason")), qPrintable(error));
        // The refused call wrote nothing to the journal.
        QCOMPARE(noticesInJournal().size(), 0);
    }
};

// Runs the tests with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(TestNotices)
#include "tst_notices.moc"
