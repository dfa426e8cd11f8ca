// A member's small call beside another member's big answer: the latency of a
// journal entry while nothing else runs, while another connection fetches a
// 100,000-message list over and over, and while another fetches a 100 MB
// document over and over; interleaved, in the same run.
// Goal: the p99 with a big answer running within 2x the p99 without.

#include "BenchHelp.h"
#include "BenchSupport.h"
#include "TestServer.h"

#include "messageserver/core/PasswordHasher.h"
#include "remote/Connection.h"
#include "wire/RowStream.h"

#include <QBuffer>
#include <QCoreApplication>

#include <atomic>
#include <thread>

using remote::DataType;
using remote::protocol::Direction;
using remote::protocol::Param;

namespace {

// Each round runs three phases of PhaseMs, so recording takes about 3 × 3 × 4 s = 36 s in all.
const int Rounds = 3;
const int PhaseMs = 4000;

Param text(const char* name, const QString& value)
{
    return {QString::fromLatin1(name), DataType::WideString, Direction::Input, QCborValue(value)};
}

Param integer(const char* name, qint64 value)
{
    return {QString::fromLatin1(name), DataType::Integer, Direction::Input, QCborValue(value)};
}

// Fixes the port at 9087 and signs in with the one password every mailbox here was created with.
void signIn(remote::Connection& c, const QString& address, const QString& code)
{
    c.params().setValue(QStringLiteral("HostName"), address);
    c.params().setValue(QStringLiteral("Port"), QStringLiteral("9087"));
    c.call(
        {QStringLiteral("TServerMethods2.ValidarBuzon"), {text("Buzon", code), text("clave", "secreto1")}});
}

// Another member asks for a big answer again and again while `running`.
class Load {
public:
    // None starts no thread and no connection, so that phase measures the small call alone.
    enum Kind { None, List, Document };
    Load(Kind kind, const QString& address, int document) : m_kind(kind)
    {
        if (kind == None)
            return;
        // The thread has its own connection. It signs in as the mailbox that owns the data, makes
        // one call that selects the list or the document, then fetches that dataset into a
        // counting sink until m_running is cleared.
        m_thread = std::thread([this, address, document] {
            remote::Connection c;
            signIn(c, address, m_kind == List ? QStringLiteral("A0870002") : QStringLiteral("A0870003"));
            if (m_kind == List)
                c.call({QStringLiteral("TServerMethods2.MensajesBuzon"), {text("Buzon", "A0870002")}});
            else
                c.call(
                    {QStringLiteral("TServerMethods2.BuscarDocumento"), {integer("Cod_Mensaje", document)}});
            m_started = true;
            while (m_running) {
                bench::CountingSink sink;
                c.fetch(m_kind == List ? QStringLiteral("DataSetProviderMensajes")
                                       : QStringLiteral("DataSetProviderDocumentos"),
                        sink);
                ++m_fetches;
            }
        });
        // The phase starts only once the load is past its first call and in its fetch loop. For
        // None this wait is skipped, because the constructor returned earlier.
        while (!m_started)
            std::this_thread::yield();
    }
    // The loop sees the flag only between fetches, so joining waits for the big answer in progress
    // to finish.
    ~Load()
    {
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
    }
    int fetches() const { return m_fetches; }

private:
    Kind m_kind;
    std::thread m_thread;
    // Atomic because the load thread and the main thread both use these.
    std::atomic<bool> m_running{true};
    std::atomic<bool> m_started{false};
    std::atomic<int> m_fetches{0};
};

} // namespace

int main(int argc, char** argv)
{
    if (bench::answeredHelp(
            argc, argv, "",
            "The latency of a small call while nothing else runs, beside a big list and beside a "
            "big\ndocument fetched over and over by another member. Prints percentiles and ratios."))
        return 0;
    if (qEnvironmentVariableIsEmpty("TAMAREL_SERVER_BIN"))
        qputenv("TAMAREL_SERVER_BIN", TAMAREL_SERVER_PATH);
    QCoreApplication app(argc, argv);
    const QString address = TestServer::uniqueAddress();
    TestServer server(address);
    server.addCommunity(87);
    const QString hash = msgserver::PasswordHasher::hash(QStringLiteral("secreto1"));
    // A0870001 is the small caller, A0870002 gets the 100,000 messages, and A0870003 gets the
    // document.
    for (int n = 1; n <= 3; ++n)
        server.db().addMailbox(
            {QStringLiteral("A087000%1").arg(n), 87, QStringLiteral("Vecino"), QStringLiteral("es"), hash});
    msgserver::NewMessage m;
    m.employee = QStringLiteral("Lucía");
    m.type = QStringLiteral("R");
    m.body = QStringLiteral("Recibo de la cuota ordinaria de la comunidad.");
    const QDateTime start = QDateTime::currentDateTimeUtc();
    server.db().transaction([&] {
        for (int i = 0; i < 100000; ++i) {
            m.subject = QStringLiteral("Recibo de cuota ordinaria número %1").arg(i);
            m.generated = start.addSecs(-i * 60);
            server.db().publish({QStringLiteral("A0870002")}, m);
        }
    });
    // 100,000,000 bytes, with the first 8 overwritten by a PDF header.
    QByteArray pdf(100 * 1000 * 1000, 'x');
    pdf.replace(0, 8, "%PDF-1.7");
    QBuffer buffer(&pdf);
    buffer.open(QIODevice::ReadOnly);
    // The first code that publish returns is taken as the document's code for BuscarDocumento.
    const int document = server.db()
                             .publish({QStringLiteral("A0870003")}, m,
                                      msgserver::DocumentSource{QStringLiteral("planos.pdf"), &buffer})
                             .first();
    // Releases the 100 MB once it has been published, before the server starts.
    pdf.clear();
    server.start();

    remote::Connection small;
    signIn(small, address, QStringLiteral("A0870001"));
    // Repeats one PonerAcceso round trip until ms milliseconds have passed; each round trip is one
    // sample.
    const auto record = [&](QList<double>& latencies, int ms) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            latencies << bench::millisecondsOf([&] {
                small.call({QStringLiteral("TServerMethods2.PonerAcceso"),
                            {integer("Motivo", 4), integer("Mensaje", 0), text("Buzon", "A0870001")}});
            });
        }
    };

    const char* names[] = {"nothing else", "a 100,000-message list", "a 100 MB document"};
    // One entry per round for each kind. The printed figure is the median over the rounds.
    QList<double> p50[3];
    QList<double> p99[3];
    int fetches[3] = {0, 0, 0};
    for (int round = 0; round < Rounds; ++round) {
        for (int kind = 0; kind < 3; ++kind) {
            QList<double> latencies;
            // The Load lives inside this iteration, so its destructor stops and joins the load
            // before the next phase. kind 0 maps to None.
            Load load(Load::Kind(kind), address, document);
            record(latencies, PhaseMs);
            fetches[kind] += load.fetches();
            p50[kind] << bench::percentile(latencies, 50);
            p99[kind] << bench::percentile(latencies, 99);
        }
    }
    // The baseline is the median p99 with nothing else running. 3 ms against 5 ms prints 1.67x.
    const double base = bench::median(p99[0]);
    std::printf("a journal entry beside a big answer (median of %d rounds)\n", Rounds);
    for (int kind = 0; kind < 3; ++kind) {
        std::printf("beside %-24s p50 %6.1f ms  p99 %6.1f ms  %5.2fx  (%d big answers)\n", names[kind],
                    bench::median(p50[kind]), bench::median(p99[kind]), bench::median(p99[kind]) / base,
                    fetches[kind]);
    }
    std::printf("Goal: p99 beside a big answer within 2x the p99 beside nothing.\n");
    return 0;
}
