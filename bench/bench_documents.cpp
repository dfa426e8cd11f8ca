// A 100 MB document from the server to a file (the member's click: fetch and
// save), in clear text and over TLS 1.3, against what a user would run
// instead: nginx sending the same file (sendfile on, TLS 1.3 with the same
// kind of certificate) to `curl -o` in the same folder, and a raw loopback
// copy of the same bytes; all interleaved, round by round. What it costs in
// memory on both sides; and the fetch alone over TLS against plain TCP, from
// two servers on one database.
// Goals: the click at 1.0x nginx -> curl's speed or better, in clear text and
// over TLS; the client within 16 MiB of its base, the server within 16 MiB
// per fetch; TLS at 0.5x the speed of plain TCP or better.
// Run: bench_documents (TAMAREL_BENCH_ROUNDS=N for more rounds than 5)

#include "BenchHelp.h"
#include "BenchSupport.h"
#include "ClientFixture.h"
#include "NginxPeer.h"

#include "app/AppPaths.h"
#include "remote/Connection.h"
#include "remote/TlsPolicy.h"
#include "server/ClientModuleUnit1.h"
#include "wire/RowStream.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace {

constexpr qint64 DocumentSize = 100 * 1000 * 1000;
// More rounds, for a profiler: TAMAREL_BENCH_ROUNDS=20.
const int Rounds = qEnvironmentVariableIsSet("TAMAREL_BENCH_ROUNDS")
                       ? qMax(1, qEnvironmentVariableIntValue("TAMAREL_BENCH_ROUNDS"))
                       : 5;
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

// A certificate and key made by the administrator's command for two hosts,
// in `folder`; the certificate's fingerprint.
QString makeCertificate(const QString& host, const QString& otherHost, const QString& folder)
{
    QByteArray output;
    TestServer::runCommand({QStringLiteral("tls"), QStringLiteral("self-signed"), QStringLiteral("--host"),
                            host, QStringLiteral("--host"), otherHost, QStringLiteral("--out"), folder},
                           QByteArray(), &output);
    return QString::fromUtf8(output).section(QStringLiteral("SHA-256 fingerprint: "), 1).trimmed();
}

// A second server on the same database, serving TLS with the certificate in
// `folder`.
void startTlsServer(TestServer& server, const QString& folder)
{
    server.start({QStringLiteral("--tls-cert"), folder + QStringLiteral("/cert.pem"),
                  QStringLiteral("--tls-key"), folder + QStringLiteral("/key.pem")});
}

// A second data module, signed in over TLS: while it connects, the settings
// name the TLS server and pin its certificate, as a member's would.
std::unique_ptr<TClientModule1> signedInOverTls(const QString& address, const QString& fingerprint,
                                                const QString& folder)
{
    const QString ini = folder + QStringLiteral("/tamarel-tls.ini");
    QFile file(ini);
    file.open(QIODevice::WriteOnly);
    file.write(QStringLiteral("[Conexion]\nServidor=%1\nHuella=%2\n").arg(address, fingerprint).toUtf8());
    file.close();
    const QString before = AppPaths::settingsFile();
    AppPaths::setSettingsFileForTesting(ini);
    auto module = std::make_unique<TClientModule1>();
    remote::ServerMethod& v = module->SqlServerMethodValidarBuzon;
    v.param(QStringLiteral("Clave")).setValue(QStringLiteral("secreto1"));
    v.param(QStringLiteral("Buzon")).setValue(QStringLiteral("A0870001"));
    module->SQLConnection1.params().setValue(QStringLiteral("Port"),
                                             PuertoDeBuzon(QStringLiteral("A0870001")));
    v.execute();
    AppPaths::setSettingsFileForTesting(before);
    if (!module->SQLConnection1.connectedEncrypted())
        qFatal("the second module is not signed in over TLS");
    return module;
}

// One fetch: its time, and the processor time it took on each end.
struct Sample {
    double ms;
    double clientCpuMs;
    double serverCpuMs;
};

// The figures of one path over the rounds.
struct Path {
    const char* name;
    QList<double> ms;
    QList<double> clientCpuMs;
    QList<double> serverCpuMs;

    void add(const Sample& sample)
    {
        ms << sample.ms;
        clientCpuMs << sample.clientCpuMs;
        serverCpuMs << sample.serverCpuMs;
    }
    // MiB/s: median, min and max.
    void print(double mb) const
    {
        const auto [fastest, slowest] = std::minmax_element(ms.cbegin(), ms.cend());
        std::printf("%-44s %8.0f %8.0f %8.0f\n", name, mb / bench::median(ms) * 1000, mb / *slowest * 1000,
                    mb / *fastest * 1000);
    }
    void printProcessorTime() const
    {
        std::printf("%-44s %8.0f %8.0f %8.0f\n", name, bench::median(clientCpuMs), bench::median(serverCpuMs),
                    bench::median(clientCpuMs) + bench::median(serverCpuMs));
    }
};

// Tamarel's speed over the peer's, round by round: median, min and max.
void printRatio(const char* what, const Path& ours, const Path& peer)
{
    QList<double> ratios;
    for (qsizetype i = 0; i < ours.ms.size(); ++i)
        ratios << peer.ms[i] / ours.ms[i];
    const auto [low, high] = std::minmax_element(ratios.cbegin(), ratios.cend());
    std::printf("%-44s %7.2fx %7.2fx %7.2fx   (goal >= 1.0)\n", what, bench::median(ratios), *low, *high);
}

// The click, with the processor time of this process and of the server, and
// their peak memory above their bases, each the largest seen.
Sample measuredClick(TClientModule1& module, int message, const QString& file, qint64 serverPid,
                     qint64& clientPeak, qint64& serverPeak)
{
    // The last saved copy goes before anything is counted, as curl's does.
    QFile::remove(file);
    const qint64 clientBase = bench::statusKiB(0, "VmRSS:");
    const qint64 serverBase = bench::statusKiB(serverPid, "VmRSS:");
    bench::resetPeak(0);
    bench::resetPeak(serverPid);
    const double clientCpu = bench::processorMs(0);
    const double serverCpu = bench::processorMs(serverPid);
    const double ms = fetchAndSaveMs(module, message, file);
    const Sample sample{ms, bench::processorMs(0) - clientCpu, bench::processorMs(serverPid) - serverCpu};
    clientPeak = std::max(clientPeak, bench::statusKiB(0, "VmHWM:") - clientBase);
    serverPeak = std::max(serverPeak, bench::statusKiB(serverPid, "VmHWM:") - serverBase);
    return sample;
}

// `curl -o file`, with the processor time of curl and of nginx.
Sample measuredCurl(const bench::NginxPeer& nginx, const QString& file, bool tls)
{
    const double nginxCpu = bench::processorMs(nginx.processId());
    const bench::NginxPeer::Fetch fetch = nginx.fetch(QStringLiteral("planos.pdf"), file, tls);
    return {fetch.ms, fetch.curlCpuMs, bench::processorMs(nginx.processId()) - nginxCpu};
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
    const QString curled = client.documentsFolder() + QStringLiteral("planos-curl.pdf");
    QDir().mkpath(client.documentsFolder());

    // One certificate for our TLS server and for nginx, each on an address
    // of our own.
    TestServer tlsServer(TestServer::uniqueAddress(1), server.databasePath());
    const QString nginxAddress = TestServer::uniqueAddress(2);
    const QString tlsFolder = dir.filePath(QStringLiteral("tls"));
    const QString fingerprint = makeCertificate(tlsServer.address(), nginxAddress, tlsFolder);
    startTlsServer(tlsServer, tlsFolder);
    std::unique_ptr<TClientModule1> tlsModule = signedInOverTls(tlsServer.address(), fingerprint, dir.path());
    bench::NginxPeer nginx(nginxAddress, dir.path(), tlsFolder + QStringLiteral("/cert.pem"),
                           tlsFolder + QStringLiteral("/key.pem"));
    if (!nginx.failure().isEmpty())
        qFatal("%s", qPrintable(nginx.failure()));

    Path copy{"raw loopback TCP copy", {}, {}, {}};
    Path click{"the click, clear text (fetch and save)", {}, {}, {}};
    Path curl{"nginx -> curl -o, clear text (HTTP)", {}, {}, {}};
    Path tlsClick{"the click over TLS 1.3", {}, {}, {}};
    Path tlsCurl{"nginx -> curl -o over TLS 1.3 (HTTPS)", {}, {}, {}};
    qint64 clientPeak = 0;
    qint64 serverPeak = 0;
    qint64 tlsClientPeak = 0;
    qint64 tlsServerPeak = 0;
    bool whole = true;
    for (int round = 0; round < Rounds; ++round) {
        copy.ms << rawCopyMs(address, DocumentSize);
        // Each round starts with the other side, so that neither always
        // runs on a warmer machine.
        const auto ours = [&] {
            click.add(measuredClick(m, message, saved, server.processId(), clientPeak, serverPeak));
            whole = whole && QFileInfo(saved).size() == DocumentSize;
            tlsClick.add(measuredClick(*tlsModule, message, saved, tlsServer.processId(), tlsClientPeak,
                                       tlsServerPeak));
            whole = whole && QFileInfo(saved).size() == DocumentSize;
        };
        const auto peer = [&] {
            curl.add(measuredCurl(nginx, curled, false));
            whole = whole && QFileInfo(curled).size() == DocumentSize;
            tlsCurl.add(measuredCurl(nginx, curled, true));
            whole = whole && QFileInfo(curled).size() == DocumentSize;
        };
        if (round % 2 == 0) {
            ours();
            peer();
        } else {
            peer();
            ours();
        }
    }

    const qint64 fourBase = bench::statusKiB(server.processId(), "VmRSS:");
    bench::resetPeak(server.processId());
    std::vector<std::thread> four;
    for (int i = 0; i < 4; ++i)
        four.emplace_back([&] { fetchOnItsOwnConnection(address, message); });
    for (std::thread& t : four)
        t.join();
    const qint64 fourPeak = bench::statusKiB(server.processId(), "VmHWM:") - fourBase;

    remote::Connection plain;
    remote::Connection encrypted;
    prepare(plain, address, message);
    prepare(encrypted, tlsServer.address(), message,
            remote::TlsPolicy::choose(tlsServer.address(), fingerprint, QString()));
    QList<double> plainMs;
    QList<double> tlsMs;
    for (int round = 0; round < TlsRounds; ++round) {
        plainMs << fetchMsOn(plain);
        tlsMs << fetchMsOn(encrypted);
    }
    const bool tlsWhole = encrypted.connectedEncrypted() && !plainMs.contains(-1) && !tlsMs.contains(-1);

    const double mb = DocumentSize / 1048576.0;
    std::printf("100 MB document, %d interleaved rounds (MiB/s)   median      min      max%s\n", Rounds,
                whole ? "" : "  (A FILE IS INCOMPLETE)");
    for (const Path* path : {&copy, &click, &curl, &tlsClick, &tlsCurl})
        path->print(mb);
    std::printf("\nTamarel's speed / nginx -> curl's, per round      median      min      max\n");
    printRatio("clear text", click, curl);
    printRatio("TLS 1.3", tlsClick, tlsCurl);
    std::printf("\nprocessor time per fetch, ms (median)         client   server     both\n");
    for (const Path* path : {&click, &curl, &tlsClick, &tlsCurl})
        path->printProcessorTime();
    std::printf("\nthe click at %.2fx the raw copy's speed (median)\n",
                bench::median(copy.ms) / bench::median(click.ms));
    std::printf("client peak above its base, clear text  %7.1f MiB (goal <= 16)\n", bench::mib(clientPeak));
    std::printf("client peak above its base, TLS         %7.1f MiB (goal <= 16)\n",
                bench::mib(tlsClientPeak));
    std::printf("server peak for one fetch, clear text   %7.1f MiB (goal <= 16)\n", bench::mib(serverPeak));
    std::printf("server peak for one fetch, TLS          %7.1f MiB (goal <= 16)\n",
                bench::mib(tlsServerPeak));
    std::printf("server peak for four at once            %7.1f MiB (goal <= 64)\n", bench::mib(fourPeak));
    std::printf("publish --pdf, its peak                 %7.1f MiB in all\n", children.ru_maxrss / 1024.0);
    const double plainFetch = bench::median(plainMs);
    const double tlsFetch = bench::median(tlsMs);
    std::printf("\nthe fetch alone, no file (median of %d)   time      MiB/s\n", TlsRounds);
    std::printf("over plain TCP                          %6.0f ms %8.0f\n", plainFetch,
                mb / plainFetch * 1000);
    std::printf(
        "over TLS 1.3                            %6.0f ms %8.0f   %.2fx plain TCP's speed (goal >= 0.5)%s\n",
        tlsFetch, mb / tlsFetch * 1000, plainFetch / tlsFetch, tlsWhole ? "" : "  (INCOMPLETE)");
    return 0;
}
