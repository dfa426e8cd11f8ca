#include "TestHelpers.h"
#include "TestServer.h"
#include "messageserver/admin/TlsTools.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace TestHelpers;
using msgserver::TlsTools::Certificate;

namespace {

struct Run {
    int exitCode = -1;
    QString output;
    QString errors;
};

Run tamarelServer(const QStringList& arguments)
{
    QByteArray output;
    QByteArray errors;
    Run run;
    run.exitCode = TestServer::runCommand(arguments, QByteArray(), &output, &errors);
    run.output = QString::fromUtf8(output);
    run.errors = QString::fromUtf8(errors);
    return run;
}

// The fingerprint line of a command's output.
QString printedFingerprint(const QString& output)
{
    static const QRegularExpression line(
        QStringLiteral("^SHA-256 fingerprint: ((?:[0-9A-F]{2}:){31}[0-9A-F]{2})$"),
        QRegularExpression::MultilineOption);
    return line.match(output).captured(1);
}

QString qtFingerprint(const QString& certPath)
{
    const QList<QSslCertificate> certs = QSslCertificate::fromPath(certPath, QSsl::Pem);
    return certs.isEmpty()
               ? QString()
               : msgserver::TlsTools::fingerprintText(certs.first().digest(QCryptographicHash::Sha256));
}

// The file's permission bits, as ls shows them in octal.
int modeOf(const QString& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

QStringList filesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

} // namespace

class TestTlsTools : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_out;

    Run selfSigned(const QStringList& extra)
    {
        return tamarelServer(QStringList{QStringLiteral("tls"), QStringLiteral("self-signed"),
                                         QStringLiteral("--out"), m_out} +
                             extra);
    }

private slots:
    void init()
    {
        QVERIFY(m_dir.isValid());
        m_out = m_dir.filePath(QStringLiteral("tls-") + QString::fromLatin1(QTest::currentTestFunction()));
        QDir(m_out).removeRecursively();
    }

    // The pair lands with owner-only key, and the printed fingerprint is the
    // one Qt computes for the certificate, which is what clients pin.
    void selfSignedWritesThePairAndItsFingerprint()
    {
        const Run run = selfSigned({QStringLiteral("--host"), QStringLiteral("buzon.example.org"),
                                    QStringLiteral("--host"), QStringLiteral("192.0.2.7")});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(filesIn(m_out), (QStringList{QStringLiteral("cert.pem"), QStringLiteral("key.pem")}));
        const QString certPath = QDir(m_out).filePath(QStringLiteral("cert.pem"));
        const QString keyPath = QDir(m_out).filePath(QStringLiteral("key.pem"));
        QCOMPARE(modeOf(keyPath), 0600);
        QCOMPARE(modeOf(certPath), 0644);
        QCOMPARE(printedFingerprint(run.output), qtFingerprint(certPath));
        QVERIFY(!printedFingerprint(run.output).isEmpty());

        const QSslCertificate cert = QSslCertificate::fromPath(certPath).value(0);
        QCOMPARE(cert.subjectInfo(QSslCertificate::CommonName),
                 QStringList{QStringLiteral("buzon.example.org")});
        QCOMPARE(cert.subjectAlternativeNames().values(QSsl::DnsEntry),
                 QStringList{QStringLiteral("buzon.example.org")});
        QCOMPARE(cert.subjectAlternativeNames().values(QSsl::IpAddressEntry),
                 QStringList{QStringLiteral("192.0.2.7")});
        QVERIFY(cert.isSelfSigned());
        QVERIFY(cert.expiryDate() >
                QDateTime::currentDateTimeUtc().addDays(msgserver::TlsTools::DefaultDays - 2));
        QVERIFY(cert.effectiveDate() <= QDateTime::currentDateTimeUtc());
        QFile keyFile(keyPath);
        QVERIFY(keyFile.open(QIODevice::ReadOnly));
        QVERIFY(!QSslKey(&keyFile, QSsl::Ec).isNull());
    }

    // tls show reads back what self-signed wrote.
    void showPrintsFingerprintSubjectAndValidity()
    {
        const Run made = selfSigned({QStringLiteral("--host"), QStringLiteral("localhost"),
                                     QStringLiteral("--days"), QStringLiteral("30")});
        QCOMPARE(made.exitCode, 0);
        const QString certPath = QDir(m_out).filePath(QStringLiteral("cert.pem"));
        const Run shown = tamarelServer(
            {QStringLiteral("tls"), QStringLiteral("show"), QStringLiteral("--cert"), certPath});
        QCOMPARE(shown.exitCode, 0);
        QCOMPARE(printedFingerprint(shown.output), printedFingerprint(made.output));
        QVERIFY2(shown.output.contains(QStringLiteral("Subject: CN=localhost\n")), qPrintable(shown.output));
        const QSslCertificate cert = QSslCertificate::fromPath(certPath).value(0);
        QVERIFY(shown.output.contains(QStringLiteral("Valid until: ") +
                                      cert.expiryDate().toUTC().toString(Qt::ISODate)));
        QVERIFY(cert.expiryDate().toUTC() > QDateTime::currentDateTimeUtc().addDays(29));
        QVERIFY(cert.expiryDate().toUTC() < QDateTime::currentDateTimeUtc().addDays(31));
    }

    void showRefusesWhatIsNoCertificate_data()
    {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing") << QByteArray("<missing>") << "Cannot read";
        QTest::newRow("empty") << QByteArray() << "holds no PEM certificate";
        QTest::newRow("a key, not a certificate")
            << QByteArray("-----BEGIN PRIVATE KEY-----\nMIGHAgEA\n-----END PRIVATE KEY-----\n")
            << "holds no PEM certificate";
        QTest::newRow("truncated") << QByteArray("-----BEGIN CERTIFICATE-----\nMIIB\n")
                                   << "holds no PEM certificate";
    }

    void showRefusesWhatIsNoCertificate()
    {
        QFETCH(QByteArray, contents);
        QFETCH(QString, message);
        const QString path = m_dir.filePath(QStringLiteral("not-a-cert.pem"));
        QFile::remove(path);
        if (contents != "<missing>")
            setContents(path, contents);
        const Run run =
            tamarelServer({QStringLiteral("tls"), QStringLiteral("show"), QStringLiteral("--cert"), path});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.errors.contains(message), qPrintable(run.errors));
        QVERIFY(run.output.isEmpty() || !run.output.contains(QStringLiteral("fingerprint")));
    }

    // Existing files are never replaced without --force, and a refusal leaves
    // the folder exactly as it was.
    void existingFilesAreKept_data()
    {
        QTest::addColumn<bool>("haveCert");
        QTest::addColumn<bool>("haveKey");
        QTest::newRow("certificate exists") << true << false;
        QTest::newRow("key exists") << false << true;
        QTest::newRow("both exist") << true << true;
    }

    void existingFilesAreKept()
    {
        QFETCH(bool, haveCert);
        QFETCH(bool, haveKey);
        QVERIFY(QDir().mkpath(m_out));
        const QString certPath = QDir(m_out).filePath(QStringLiteral("cert.pem"));
        const QString keyPath = QDir(m_out).filePath(QStringLiteral("key.pem"));
        if (haveCert)
            setContents(certPath, "old certificate");
        if (haveKey)
            setContents(keyPath, "old key");
        const QStringList before = filesIn(m_out);

        const Run run = selfSigned({QStringLiteral("--host"), QStringLiteral("localhost")});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.errors.contains(QStringLiteral("--force")), qPrintable(run.errors));
        QCOMPARE(filesIn(m_out), before);
        QCOMPARE(contents(certPath), haveCert ? QByteArray("old certificate") : QByteArray("<missing>"));
        QCOMPARE(contents(keyPath), haveKey ? QByteArray("old key") : QByteArray("<missing>"));

        const Run forced =
            selfSigned({QStringLiteral("--host"), QStringLiteral("localhost"), QStringLiteral("--force")});
        QCOMPARE(forced.exitCode, 0);
        QCOMPARE(filesIn(m_out), (QStringList{QStringLiteral("cert.pem"), QStringLiteral("key.pem")}));
        QCOMPARE(printedFingerprint(forced.output), qtFingerprint(certPath));
        QCOMPARE(modeOf(keyPath), 0600);
    }

    // Names go into the certificate's text; anything that is not a host name
    // or an address is refused before a file is written.
    void badRequestsWriteNothing_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("no host") << QStringList() << 2;
        QTest::newRow("empty host") << QStringList{QStringLiteral("--host"), QString()} << 1;
        QTest::newRow("second name smuggled in")
            << QStringList{QStringLiteral("--host"), QStringLiteral("a.org,DNS:bank.com")} << 1;
        QTest::newRow("space") << QStringList{QStringLiteral("--host"), QStringLiteral("a b")} << 1;
        QTest::newRow("leading hyphen")
            << QStringList{QStringLiteral("--host"), QStringLiteral("-a.org")} << 1;
        QTest::newRow("empty label") << QStringList{QStringLiteral("--host"), QStringLiteral("a..org")} << 1;
        QTest::newRow("label of 64") << QStringList{QStringLiteral("--host"),
                                                    QString(64, u'a') + QStringLiteral(".org")}
                                     << 1;
        QTest::newRow("zero days") << QStringList{QStringLiteral("--host"), QStringLiteral("a.org"),
                                                  QStringLiteral("--days"), QStringLiteral("0")}
                                   << 1;
        QTest::newRow("too many days") << QStringList{QStringLiteral("--host"), QStringLiteral("a.org"),
                                                      QStringLiteral("--days"), QStringLiteral("36501")}
                                       << 1;
        QTest::newRow("days not a number") << QStringList{QStringLiteral("--host"), QStringLiteral("a.org"),
                                                          QStringLiteral("--days"), QStringLiteral("ten")}
                                           << 2;
    }

    void badRequestsWriteNothing()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        const Run run = selfSigned(arguments);
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY(!run.errors.isEmpty());
        QCOMPARE(filesIn(m_out), QStringList());
    }

    void validityIsToldPlainly_data()
    {
        QTest::addColumn<int>("daysFromNow");
        QTest::addColumn<QString>("note");
        QTest::newRow("valid") << 0 << "";
        QTest::newRow("expired") << 400 << " (EXPIRED)";
        QTest::newRow("not valid yet") << -400 << " (not valid yet)";
    }

    void validityIsToldPlainly()
    {
        QFETCH(int, daysFromNow);
        QFETCH(QString, note);
        Certificate c;
        c.notBefore = QDateTime(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC);
        c.notAfter = c.notBefore.addDays(365);
        const QDateTime now = c.notBefore.addDays(180 + daysFromNow);
        QVERIFY(msgserver::TlsTools::describe(c, now).contains(
            QStringLiteral("Valid until: 2031-01-01T00:00:00Z") + note + u'\n'));
    }

    // The pair serves a real TLS handshake, and a client that trusts the
    // certificate accepts it under its name.
    void pairServesATlsHandshake()
    {
        if (!QSslSocket::supportsSsl())
            QSKIP("Qt has no TLS backend here");
        QCOMPARE(selfSigned({QStringLiteral("--host"), QStringLiteral("buzon.test")}).exitCode, 0);
        const QString certPath = QDir(m_out).filePath(QStringLiteral("cert.pem"));
        QFile keyFile(QDir(m_out).filePath(QStringLiteral("key.pem")));
        QVERIFY(keyFile.open(QIODevice::ReadOnly));
        const QSslCertificate cert = QSslCertificate::fromPath(certPath).value(0);

        QSslServer server;
        QSslConfiguration serverConfig = QSslConfiguration::defaultConfiguration();
        serverConfig.setLocalCertificate(cert);
        serverConfig.setPrivateKey(QSslKey(&keyFile, QSsl::Ec));
        serverConfig.setPeerVerifyMode(QSslSocket::VerifyNone);
        server.setSslConfiguration(serverConfig);
        QVERIFY(server.listen(QHostAddress(TestServer::uniqueAddress()), 0));

        QSslSocket client;
        QSslConfiguration clientConfig = QSslConfiguration::defaultConfiguration();
        clientConfig.setCaCertificates({cert});
        client.setSslConfiguration(clientConfig);
        QSignalSpy encrypted(&client, &QSslSocket::encrypted);
        QList<QSslError> errors;
        connect(&client, &QSslSocket::sslErrors, this, [&](const QList<QSslError>& e) { errors << e; });
        client.connectToHostEncrypted(server.serverAddress().toString(), server.serverPort(),
                                      QStringLiteral("buzon.test"));
        QTRY_VERIFY_WITH_TIMEOUT(encrypted.count() == 1 || !errors.isEmpty() ||
                                     client.state() == QAbstractSocket::UnconnectedState,
                                 30000);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.value(0).errorString()));
        QCOMPARE(encrypted.count(), 1);
        QCOMPARE(client.peerCertificate(), cert);
    }
};

QTEST_GUILESS_MAIN(TestTlsTools)
#include "tst_tlstools.moc"
