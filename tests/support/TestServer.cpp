#include "TestServer.h"

#include "messageserver/PasswordHasher.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTest>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>

TestServer::TestServer(const QString& address) : m_address(address) {}

TestServer::~TestServer()
{
    kill();
}

msgserver::Database& TestServer::db()
{
    if (!m_db)
        m_db = std::make_unique<msgserver::Database>(databasePath());
    return *m_db;
}

void TestServer::addCommunity(int number, const QString& name, const QString& information)
{
    db().addCommunity(number, name.isEmpty() ? QStringLiteral("Comunidad %1").arg(number) : name,
                      information);
}

void TestServer::addMailbox(const QString& code, const QString& password, const QString& owner,
                            const QString& language)
{
    db().addMailbox(
        {code, code.mid(1, 3).toInt(), owner, language, msgserver::PasswordHasher::hash(password)});
}

int TestServer::publish(const QString& mailbox, const QString& subject, const QString& type,
                        const QString& documentName, const QByteArray& pdf, const QDateTime& generated)
{
    msgserver::NewMessage m;
    m.mailbox = mailbox;
    m.subject = subject;
    m.body = QStringLiteral("Texto de ") + subject;
    m.generated = generated;
    m.type = type;
    m.property = QStringLiteral("Portal 1");
    m.employee = QStringLiteral("Lucía");
    return db().publish({mailbox}, m, documentName, pdf).first();
}

QList<msgserver::JournalEntry> TestServer::journal(const msgserver::JournalFilter& filter)
{
    return db().journal(filter);
}

QString TestServer::serverProgram()
{
    return QString::fromLocal8Bit(qgetenv("TAMAREL_SERVER_BIN"));
}

void TestServer::start(const QStringList& extraArguments)
{
    kill();
    const QList<int> communities = db().communities();
    m_process = std::make_unique<QProcess>();
    // A test that dies must not leave its server holding the ports.
    m_process->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    m_process->setStandardErrorFile(m_dir.filePath(QStringLiteral("server.log")), QIODevice::Append);
    m_process->start(serverProgram(), QStringList{QStringLiteral("serve"), QStringLiteral("--db"),
                                                  databasePath(), QStringLiteral("--bind"), m_address} +
                                          extraArguments);
    QVERIFY2(m_process->waitForStarted(), qPrintable(m_process->errorString()));
    // Ready once every community's port accepts a connection.
    QElapsedTimer clock;
    clock.start();
    for (int community : communities) {
        for (;;) {
            QTcpSocket probe;
            probe.connectToHost(m_address, quint16(9000 + community));
            if (probe.waitForConnected(200))
                break;
            QVERIFY2(m_process->state() == QProcess::Running, "tamarel-server ended at start");
            QVERIFY2(clock.elapsed() < 10000, "tamarel-server did not start listening");
            QThread::msleep(20);
        }
    }
}

void TestServer::kill()
{
    if (!m_process)
        return;
    m_process->kill();
    m_process->waitForFinished(5000);
    m_process.reset();
}

void TestServer::signal(int signalNumber)
{
    if (m_process)
        ::kill(pid_t(m_process->processId()), signalNumber);
}

bool TestServer::running() const
{
    return m_process && m_process->state() == QProcess::Running;
}

int TestServer::runCommand(const QStringList& arguments, const QByteArray& input, QByteArray* output,
                           QByteArray* errors)
{
    QProcess process;
    process.start(serverProgram(), arguments);
    if (!process.waitForStarted())
        return -1;
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(60000);
    if (output)
        *output = process.readAllStandardOutput();
    if (errors)
        *errors = process.readAllStandardError();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}
