#include "SmtpSink.h"

#include "TestCertificates.h"
#include "TestHelpers.h"

#include <QFile>
#include <QJsonDocument>
#include <QTest>

#include <csignal>
#include <sys/prctl.h>

namespace {

// Debian's own Python, with Debian's aiosmtpd.
const QString Python = QStringLiteral("/usr/bin/python3");

QString sinkScript()
{
    return QStringLiteral(TAMAREL_TEST_SUPPORT_DIR "/smtp_sink.py");
}

} // namespace

SmtpSink::SmtpSink(const QString& address, quint16 port, const Options& options)
    : m_address(address), m_port(port), m_options(options)
{
    if (m_options.tls != Options::Tls::None)
        TestCertificates::make({{address}, -1, 30})
            .save(certificatePath(), m_dir.filePath(QStringLiteral("key.pem")));
}

SmtpSink::~SmtpSink()
{
    stop();
}

void SmtpSink::start()
{
    stop();
    QStringList arguments{sinkScript(),
                          QStringLiteral("--host"),
                          m_address,
                          QStringLiteral("--port"),
                          QString::number(m_port),
                          QStringLiteral("--out"),
                          m_dir.filePath(QStringLiteral("mails.jsonl"))};
    if (m_options.tls != Options::Tls::None)
        arguments << QStringLiteral("--tls-cert") << certificatePath() << QStringLiteral("--tls-key")
                  << m_dir.filePath(QStringLiteral("key.pem"));
    if (m_options.tls == Options::Tls::Implicit)
        arguments << QStringLiteral("--implicit-tls");
    if (!m_options.user.isEmpty())
        arguments << QStringLiteral("--auth") << m_options.user + u':' + m_options.password;
    for (const QString& address : m_options.refuse)
        arguments << QStringLiteral("--refuse") << address;
    for (const QString& address : m_options.defer)
        arguments << QStringLiteral("--defer") << address;
    if (m_options.maxConnections > 0)
        arguments << QStringLiteral("--max-connections") << QString::number(m_options.maxConnections);
    if (m_options.light)
        arguments << QStringLiteral("--light");
    if (m_options.delayMs > 0)
        arguments << QStringLiteral("--delay-ms") << QString::number(m_options.delayMs);
    m_process = std::make_unique<QProcess>();
    // A test that dies must not leave its relay holding the port.
    m_process->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    m_process->setStandardErrorFile(m_dir.filePath(QStringLiteral("sink.log")), QIODevice::Append);
    m_process->start(Python, arguments);
    QVERIFY2(m_process->waitForStarted(), qPrintable(m_process->errorString()));
    QVERIFY2(m_process->waitForReadyRead(20000) && m_process->readLine().startsWith("listening"),
             TestHelpers::contents(m_dir.filePath(QStringLiteral("sink.log"))).constData());
}

void SmtpSink::stop()
{
    if (!m_process)
        return;
    m_process->kill();
    m_process->waitForFinished(5000);
    m_process.reset();
}

QString SmtpSink::url() const
{
    return QStringLiteral("%1://%2:%3")
        .arg(m_options.tls == Options::Tls::Implicit ? QStringLiteral("smtps") : QStringLiteral("smtp"),
             m_address)
        .arg(m_port);
}

QString SmtpSink::certificatePath() const
{
    return m_dir.filePath(QStringLiteral("cert.pem"));
}

QList<QJsonObject> SmtpSink::mails() const
{
    QList<QJsonObject> list;
    QFile file(m_dir.filePath(QStringLiteral("mails.jsonl")));
    if (!file.open(QIODevice::ReadOnly))
        return list;
    // A line being written is not whole yet, and not counted.
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QJsonDocument mail = QJsonDocument::fromJson(line);
        if (mail.isObject())
            list.append(mail.object());
    }
    return list;
}
