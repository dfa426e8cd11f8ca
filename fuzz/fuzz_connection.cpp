// Raw bytes from a peer, as the server's connection handling meets them: a
// real server in this process, on a loopback address of its own, over a
// database in memory (/dev/shm) made by the project's own migrations. After
// each input the connection is dropped; now and then a fresh connection must
// still get its answer.

#include "FuzzSupport.h"
#include "messageserver/core/MessageServer.h"
#include "messageserver/core/PasswordHasher.h"
#include "messageserver/storage/Database.h"
#include "wire/Frame.h"
#include "wire/Protocol.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <memory>

using namespace FuzzSupport;

namespace {

class FuzzedServer {
public:
    FuzzedServer()
    {
        static int argc = 1;
        static char name[] = "fuzz_connection";
        static char* argv[] = {name, nullptr};
        m_app = std::make_unique<QCoreApplication>(argc, argv);
        const QFileInfo shm(QStringLiteral("/dev/shm"));
        m_dir = std::make_unique<QTemporaryDir>(
            (shm.isDir() && shm.isWritable() ? shm.filePath() : QDir::tempPath()) +
            QStringLiteral("/fuzz-connection-XXXXXX"));
        const QString path = m_dir->filePath(QStringLiteral("server.db"));
        {
            msgserver::Database db(path);
            db.addCommunity(87, QStringLiteral("Los Almendros"), QStringLiteral("Información"));
            db.setAdministrator(QStringLiteral("Gestiones"), QString());
            db.addMailbox({QStringLiteral("A0870001"), 87, QStringLiteral("María"), QStringLiteral("es"),
                           msgserver::PasswordHasher::hash(QStringLiteral("secreto1"))});
            msgserver::NewMessage m{QStringLiteral("A0870001"), QStringLiteral("Acta"),
                                    QStringLiteral("Texto"),    QDateTime::currentDateTimeUtc(),
                                    QStringLiteral("A"),        QString(),
                                    QStringLiteral("Lucía")};
            QByteArray pdf("%PDF-1.4 acta");
            QBuffer buffer(&pdf);
            buffer.open(QIODevice::ReadOnly);
            db.publish({m.mailbox}, m, msgserver::DocumentSource{QStringLiteral("acta.pdf"), &buffer});
        }
        // A loopback address from our process id, as the tests choose theirs.
        const quint32 pid = quint32(QCoreApplication::applicationPid());
        address =
            QStringLiteral("127.%1.%2.%3").arg(200 + ((pid >> 16) & 31)).arg((pid >> 8) & 255).arg(pid & 255);
        msgserver::ServeOptions options;
        options.bind = QHostAddress(address);
        options.limits.loginTimeoutMs = 2000;
        options.limits.partialFrameTimeoutMs = 500;
        m_server = std::make_unique<msgserver::MessageServer>(path, options);
        m_server->start();
    }

    QString address;

private:
    std::unique_ptr<QCoreApplication> m_app;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<msgserver::MessageServer> m_server;
};

FuzzedServer& server()
{
    static FuzzedServer* instance = new FuzzedServer;
    return *instance;
}

// Runs the event loop until `done` holds or nothing has happened for
// `quietMs`; what the socket receives meanwhile is read.
template <typename Done> void runUntil(QTcpSocket& socket, Done done, int quietMs, int mostMs)
{
    QElapsedTimer total;
    total.start();
    QElapsedTimer quiet;
    quiet.start();
    while (!done() && quiet.elapsed() < quietMs && total.elapsed() < mostMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (socket.bytesAvailable() > 0) {
            socket.readAll();
            quiet.restart();
        }
    }
}

// A fresh connection still gets its hello answered.
bool stillServes(const QString& address)
{
    QTcpSocket socket;
    socket.connectToHost(address, 9087);
    QByteArray answer;
    socket.write(remote::encodeFrame(remote::protocol::encode(remote::protocol::Hello{})));
    QElapsedTimer clock;
    clock.start();
    while (answer.size() < 4 && clock.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        answer += socket.readAll();
    }
    socket.abort();
    return answer.size() >= 4;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedServer& s = server();
    QTcpSocket socket;
    socket.connectToHost(s.address, 9087);
    runUntil(
        socket, [&] { return socket.state() == QAbstractSocket::ConnectedState; }, 1000, 1000);
    socket.write(bytesOf(data, size));
    // Answers, if any, come at once; a quiet spell means the server waits for more.
    runUntil(
        socket, [&] { return socket.state() != QAbstractSocket::ConnectedState; }, 30, 2000);
    socket.abort();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    static int runs = 0;
    if (++runs % 64 == 0)
        require(stillServes(s.address), "server", "no longer answers a hello");
    return 0;
}
