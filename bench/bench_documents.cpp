// A 100 MB document from the server to a file, against a raw loopback copy of
// the same bytes in the same run, and what it costs in memory on both sides;
// and the same fetch over TLS against plain TCP, alternately, from two servers
// on one database.
// Goals: the fetch at 0.5x the copy's speed or better; the client within
// 16 MiB of its base, the server within 16 MiB per fetch; TLS at 0.5x the
// speed of plain TCP or better (with AES instructions in the processor).

#include "BenchHelp.h"
#include "BenchSupport.h"
#include "ClientFixture.h"

#include "remote/Connection.h"
#include "remote/RowStream.h"
#include "remote/TlsPolicy.h"
#include "server/ClientModuleUnit1.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

constexpr qint64 DocumentSize = 100 * 1000 * 1000;
// More rounds, for a profiler: TAMAREL_BENCH_ROUNDS=20.
const int Rounds = qEnvironmentVariableIsSet("TAMAREL_BENCH_ROUNDS")
                       ? qEnvironmentVariableIntValue("TAMAREL_BENCH_ROUNDS")
                       : 3;
const int TlsRounds = 7; // short fetches: more of them for a steady median

// Sends `size` bytes over a loopback TCP connection and reads them on the
// other side: the most a transfer on this machine can do.
double rawCopyMs(const QString& address, qint64 size)
{
    const QByteArray block(1 << 20, 'x');
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    inet_pton(AF_INET, address.toLatin1().constData(), &where.sin_addr);
    ::bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where);
    socklen_t length = sizeof where;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&where), &length);
    ::listen(listener, 1);
    std::thread sender([&] {
        const int s = ::accept(listener, nullptr, nullptr);
        for (qint64 sent = 0; sent < size;) {
            const ssize_t n =
                ::write(s, block.constData(), size_t(std::min<qint64>(block.size(), size - sent)));
            if (n <= 0)
                break;
            sent += n;
        }
        ::close(s);
    });
    QByteArray buffer(256 << 10, Qt::Uninitialized);
    const double ms = bench::millisecondsOf([&] {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(s, reinterpret_cast<sockaddr*>(&where), sizeof where);
        for (qint64 received = 0; received < size;) {
            const ssize_t n = ::read(s, buffer.data(), size_t(buffer.size()));
            if (n <= 0)
                break;
            received += n;
        }
        ::close(s);
    });
    sender.join();
    ::close(listener);
    return ms;
}

// The click's path through the data module: select, fetch, save, close.
double fetchAndSaveMs(TClientModule1& m, int message, const QString& file)
{
    QFile::remove(file);
    return bench::millisecondsOf([&] {
        m.SqlServerMethodBuscarDoc.close();
        m.SqlServerMethodBuscarDoc.param(QStringLiteral("Cod_Mensaje")).setValue(message);
        m.SqlServerMethodBuscarDoc.execute();
        m.ClientDataSetBuscarDoc.open();
        m.ClientDataSetBuscarDocDocumentoPDF->saveToFile(file);
        m.ClientDataSetBuscarDoc.close();
    });
}

// Signed in and the document selected, on a connection of its own.
void prepare(remote::Connection& c, const QString& address, int message,
             const remote::TlsPolicy& policy = remote::TlsPolicy())
{
    c.params().setValue(QStringLiteral("HostName"), address);
    c.params().setValue(QStringLiteral("Port"), QStringLiteral("9087"));
    c.setTlsPolicy(policy);
    using remote::protocol::Param;
    c.call({QStringLiteral("TServerMethods2.ValidarBuzon"),
            {Param{QStringLiteral("Buzon"), remote::DataType::WideString, remote::protocol::Direction::Input,
                   QStringLiteral("A0870001")},
             Param{QStringLiteral("clave"), remote::DataType::WideString, remote::protocol::Direction::Input,
                   QStringLiteral("secreto1")}}});
    c.call({QStringLiteral("TServerMethods2.BuscarDocumento"),
            {Param{QStringLiteral("Cod_Mensaje"), remote::DataType::Integer,
                   remote::protocol::Direction::Input, message}}});
}

// The document's bytes over the connection, counted and dropped.
double fetchMsOn(remote::Connection& c)
{
    bench::CountingSink sink;
    const double ms =
        bench::millisecondsOf([&] { c.fetch(QStringLiteral("DataSetProviderDocumentos"), sink); });
    return sink.received >= DocumentSize ? ms : -1; // the document and its row's few other fields
}

void fetchOnItsOwnConnection(const QString& address, int message)
{
    remote::Connection c;
    prepare(c, address, message);
    fetchMsOn(c);
}

// A second server on the same database, serving TLS with a certificate made
// for it; the policy that pins that certificate.
remote::TlsPolicy startTlsServer(TestServer& server, const QString& folder)
{
    QByteArray output;
    TestServer::runCommand({QStringLiteral("tls"), QStringLiteral("self-signed"), QStringLiteral("--host"),
                            server.address(), QStringLiteral("--out"), folder},
                           QByteArray(), &output);
    const QString fingerprint =
        QString::fromUtf8(output).section(QStringLiteral("SHA-256 fingerprint: "), 1).trimmed();
    server.start({QStringLiteral("--tls-cert"), folder + QStringLiteral("/cert.pem"),
                  QStringLiteral("--tls-key"), folder + QStringLiteral("/key.pem")});
    return remote::TlsPolicy::choose(server.address(), fingerprint, QString());
}

} // namespace

int main(int argc, char** argv)
{
    if (bench::answeredHelp(
            argc, argv, "",
            "A 100 MB document fetched and saved, against a raw loopback copy of the same bytes, with\nboth "
            "sides' peak memory; and the same fetch over TLS against plain TCP. Prints figures and "
            "ratios.\nWith TAMAREL_TEST_PG set, it runs on PostgreSQL too."))
        return 0;
    if (qEnvironmentVariableIsEmpty("TAMAREL_SERVER_BIN"))
        qputenv("TAMAREL_SERVER_BIN", TAMAREL_SERVER_PATH);
    QCoreApplication app(argc, argv);
    const QString address = TestServer::uniqueAddress();
    ClientFixture client(address);
    TestServer& server = client.server();
    server.addCommunity(87);
    server.addMailbox(QStringLiteral("A0870001"), QStringLiteral("secreto1"));

    // Published by the administrator's command, whose peak memory is the
    // first of this process's children to be counted.
    QTemporaryDir dir;
    const QString pdf = dir.filePath(QStringLiteral("planos.pdf"));
    {
        QFile file(pdf);
        file.open(QIODevice::WriteOnly);
        QByteArray block(1 << 20, 'x');
        block.replace(0, 8, "%PDF-1.7");
        for (qint64 written = 0; written < DocumentSize; written += block.size()) {
            file.write(block.constData(), std::min<qint64>(block.size(), DocumentSize - written));
            block[0] = 'y';
        }
    }
    server.db(); // created and migrated here, before the command opens it
    TestServer::runCommand({QStringLiteral("publish"), QStringLiteral("--to"), QStringLiteral("A0870001"),
                            QStringLiteral("--subject"), QStringLiteral("Planos"), QStringLiteral("--type"),
                            QStringLiteral("C"), QStringLiteral("--employee"), QStringLiteral("Lucía"),
                            QStringLiteral("--pdf"), pdf, QStringLiteral("--db"), server.databasePath()});
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    const int message =
        int(server.db().messages(QStringLiteral("A0870001"), false).rows.first().toArray().at(0).toInteger());

    server.start();
    client.signIn(QStringLiteral("A0870001"), QStringLiteral("secreto1"));
    TClientModule1& m = client.module();
    const QString saved = client.documentsFolder() + QStringLiteral("planos.pdf");
    QDir().mkpath(client.documentsFolder());

    QList<double> copyMs;
    QList<double> fetchMs;
    qint64 clientPeak = 0;
    qint64 serverPeak = 0;
    for (int round = 0; round < Rounds; ++round) {
        copyMs << rawCopyMs(address, DocumentSize);
        const qint64 clientBase = bench::statusKiB(0, "VmRSS:");
        const qint64 serverBase = bench::statusKiB(server.processId(), "VmRSS:");
        bench::resetPeak(0);
        bench::resetPeak(server.processId());
        fetchMs << fetchAndSaveMs(m, message, saved);
        clientPeak = std::max(clientPeak, bench::statusKiB(0, "VmHWM:") - clientBase);
        serverPeak = std::max(serverPeak, bench::statusKiB(server.processId(), "VmHWM:") - serverBase);
    }
    const bool whole = QFileInfo(saved).size() == DocumentSize;

    const qint64 fourBase = bench::statusKiB(server.processId(), "VmRSS:");
    bench::resetPeak(server.processId());
    std::vector<std::thread> four;
    for (int i = 0; i < 4; ++i)
        four.emplace_back([&] { fetchOnItsOwnConnection(address, message); });
    for (std::thread& t : four)
        t.join();
    const qint64 fourPeak = bench::statusKiB(server.processId(), "VmHWM:") - fourBase;

    TestServer tlsServer(TestServer::uniqueAddress(1), server.databasePath());
    const remote::TlsPolicy pinned = startTlsServer(tlsServer, dir.filePath(QStringLiteral("tls")));
    remote::Connection plain;
    remote::Connection encrypted;
    prepare(plain, address, message);
    prepare(encrypted, tlsServer.address(), message, pinned);
    QList<double> plainMs;
    QList<double> tlsMs;
    qint64 tlsServerPeak = 0;
    for (int round = 0; round < TlsRounds; ++round) {
        plainMs << fetchMsOn(plain);
        const qint64 base = bench::statusKiB(tlsServer.processId(), "VmRSS:");
        bench::resetPeak(tlsServer.processId());
        tlsMs << fetchMsOn(encrypted);
        tlsServerPeak = std::max(tlsServerPeak, bench::statusKiB(tlsServer.processId(), "VmHWM:") - base);
    }
    const bool tlsWhole = encrypted.connectedEncrypted() && !plainMs.contains(-1) && !tlsMs.contains(-1);

    const double copy = bench::median(copyMs);
    const double fetch = bench::median(fetchMs);
    const double mb = DocumentSize / 1048576.0;
    std::printf("100 MB document (median of %d)        time      MiB/s\n", Rounds);
    std::printf("raw loopback TCP copy             %7.0f ms %8.0f\n", copy, mb / copy * 1000);
    std::printf("fetch and save (the click)        %7.0f ms %8.0f   %.2fx the copy's speed%s\n", fetch,
                mb / fetch * 1000, copy / fetch, whole ? "" : "  (FILE INCOMPLETE)");
    std::printf("client peak above its base        %7.1f MiB (goal <= 16)\n", bench::mib(clientPeak));
    std::printf("server peak for one fetch         %7.1f MiB (goal <= 16)\n", bench::mib(serverPeak));
    std::printf("server peak for four at once      %7.1f MiB (goal <= 64)\n", bench::mib(fourPeak));
    std::printf("publish --pdf, its peak           %7.1f MiB in all\n", children.ru_maxrss / 1024.0);
    const double plainFetch = bench::median(plainMs);
    const double tlsFetch = bench::median(tlsMs);
    std::printf("fetch over plain TCP, median of %d %6.0f ms %8.0f\n", TlsRounds, plainFetch,
                mb / plainFetch * 1000);
    std::printf(
        "fetch over TLS, median of %d       %6.0f ms %8.0f   %.2fx plain TCP's speed (goal >= 0.5)%s\n",
        TlsRounds, tlsFetch, mb / tlsFetch * 1000, plainFetch / tlsFetch, tlsWhole ? "" : "  (INCOMPLETE)");
    std::printf("TLS server peak for one fetch     %7.1f MiB (goal <= 16)\n", bench::mib(tlsServerPeak));
    return 0;
}
