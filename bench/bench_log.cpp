// The journal's log: inclusion and consistency proofs against the last
// stored head of a log of ten million entries (the proof's time and the
// hashes it reads), against one entry read by its place, interleaved; and a
// member's sign-in with the witness's check of the journal's head against
// the same sign-in without it, interleaved.
// Goals: each proof within 1 ms and 25 hashes read; the sign-in with the
// check within 1.2x of the one without.
// Run: bench_log [entries, default 10000000]

#include "BenchHelp.h"
#include "BenchSupport.h"
#include "TestHelpers.h"
#include "TestServer.h"

#include "messageserver/proof/JournalNotary.h"
#include "messageserver/proof/LogProofs.h"
#include "messageserver/proof/ServerKey.h"
#include "remote/Connection.h"
#include "server/Recibos.h"
#include "server/TestigoDiario.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QTemporaryDir>

namespace {

const int Rounds = 5;
const int ProofsPerRound = 200;
const int SignInsPerRound = 20;

QString minMax(const QList<double>& values)
{
    return QStringLiteral("min %1, max %2")
        .arg(*std::min_element(values.cbegin(), values.cend()), 0, 'f', 3)
        .arg(*std::max_element(values.cbegin(), values.cend()), 0, 'f', 3);
}

// A log of `entries` entries written as the server writes them, in
// transactions of 100,000, a head stored after each.
void fillLog(msgserver::Database& db, const QString& keyPath, qint64 entries)
{
    const msgserver::ServerKey key = msgserver::ServerKey::create(keyPath);
    db.recordKey(key.publicKey());
    msgserver::JournalNotary notary(key, keyPath, {}, 0);
    for (qint64 first = 0; first < entries; first += 100000) {
        std::optional<msgserver::StoredHead> stored;
        db.transaction([&] {
            for (qint64 i = first; i < std::min(entries, first + 100000); ++i)
                db.addJournalEntry(1 + int(i % 5), int(i % 997),
                                   QStringLiteral("A087%1").arg(i % 200, 4, 10, QLatin1Char('0')),
                                   QStringLiteral("192.168.1.%1").arg(i % 250));
            stored = notary.storeHeadIfDue(db, true, QDateTime::currentMSecsSinceEpoch());
        });
        if (stored)
            notary.confirm(*stored, true);
        if ((first / 100000) % 10 == 9)
            std::printf("  %lld entries written\n", static_cast<long long>(first + 100000));
    }
}

void benchProofs(qint64 entries)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log.db"));
    msgserver::Database db(path);
    const double fillMs =
        bench::millisecondsOf([&] { fillLog(db, dir.filePath(QStringLiteral("key")), entries); });
    const msgserver::StoredHead head = *db.lastHead();
    const msgserver::LogState tree{head.head.size, head.frontier};
    auto* random = QRandomGenerator::global();
    QList<double> rowMs, inclusionMs, consistencyMs;
    qsizetype mostInclusion = 0, mostConsistency = 0;
    bool allHold = true;
    for (int round = 0; round < Rounds; ++round) {
        for (int i = 0; i < ProofsPerRound; ++i) {
            const qint64 seq = 1 + qint64(random->bounded(quint64(tree.size)));
            const qint64 old = 1 + qint64(random->bounded(quint64(tree.size - 1)));
            rowMs << bench::millisecondsOf([&] { db.entryAt(seq); });
            QList<QByteArray> proof;
            inclusionMs << bench::millisecondsOf(
                [&] { proof = msgserver::LogProofs::inclusion(db, seq, tree); });
            mostInclusion = std::max(mostInclusion, proof.size());
            allHold = allHold && remote::tlog::verifyInclusion(seq - 1, tree.size, db.entryAt(seq)->leafHash,
                                                               proof, head.head.root);
            consistencyMs << bench::millisecondsOf(
                [&] { proof = msgserver::LogProofs::consistency(db, old, tree); });
            mostConsistency = std::max(mostConsistency, proof.size());
            allHold = allHold &&
                      remote::tlog::verifyConsistency(
                          old, tree.size, remote::tlog::rootOf(msgserver::LogProofs::storedFrontier(db, old)),
                          head.head.root, proof);
        }
    }
    const double row = bench::median(rowMs);
    std::printf("\nlog of %lld entries (written in %.0f s), %d proofs each of %d rounds, against its last "
                "stored head\n",
                static_cast<long long>(entries), fillMs / 1000, ProofsPerRound, Rounds);
    std::printf("one entry read by its place     %7.3f ms (%s)\n", row, qPrintable(minMax(rowMs)));
    std::printf("inclusion proof                 %7.3f ms (%s)   %.1fx one entry's read; at most %lld hashes "
                "read (goal <= 1 ms, <= 25)\n",
                bench::median(inclusionMs), qPrintable(minMax(inclusionMs)), bench::median(inclusionMs) / row,
                static_cast<long long>(mostInclusion));
    std::printf("consistency proof               %7.3f ms (%s)   %.1fx one entry's read; at most %lld hashes "
                "read (goal <= 1 ms, <= 25)\n",
                bench::median(consistencyMs), qPrintable(minMax(consistencyMs)),
                bench::median(consistencyMs) / row, static_cast<long long>(mostConsistency));
    std::printf("every proof checked             %s\n", allHold ? "holds" : "DOES NOT HOLD");
}

// A member's sign-in as the client makes it: a new connection, its hello,
// ValidarBuzon; with the witness, then the journal's head with the proofs
// for the head kept and for the newest receipt, and their checks. After it,
// out of the time measured, the sign-in's journal entry, whose receipt the
// next sign-in checks.
double signInMs(const QString& address, const QString& witnessFile, const QString& receiptsFile)
{
    remote::Connection connection;
    connection.params().setValue(QStringLiteral("HostName"), address);
    connection.params().setValue(QStringLiteral("Port"), QStringLiteral("9087"));
    const QString server = address + QStringLiteral(":9087");
    if (!witnessFile.isEmpty()) {
        connection.setAfterSignIn([&](remote::Connection::SessionStart) {
            const TestigoDiario::Peticion asked = TestigoDiario::QuePedir(witnessFile, receiptsFile, server);
            TestigoDiario::Comprobar(witnessFile, server, connection.journalHead(asked.cabeza, 3000),
                                     asked.recibo);
        });
    }
    const double ms = bench::millisecondsOf([&] {
        connection.call({QStringLiteral("TServerMethods2.ValidarBuzon"),
                         {TestHelpers::textParam("Buzon", QStringLiteral("A0870001")),
                          TestHelpers::textParam("clave", QStringLiteral("secreto1"))}});
    });
    const remote::protocol::CallResult entry =
        connection.call({QStringLiteral("TServerMethods2.PonerAcceso"),
                         {TestHelpers::integerParam("Motivo", 4), TestHelpers::integerParam("Mensaje", 0),
                          TestHelpers::textParam("Buzon", QStringLiteral("A0870001"))}});
    if (!receiptsFile.isEmpty() && !entry.params.isEmpty())
        GuardarRecibo(receiptsFile, entry.params.first().value.toByteArray(), QStringLiteral("A0870001"), 4,
                      0, server);
    return ms;
}

void benchSignIn()
{
    TestServer server(TestServer::uniqueAddress(0));
    server.addCommunity(87, QStringLiteral("Los Almendros"));
    server.addMailbox(QStringLiteral("A0870001"), QStringLiteral("secreto1"));
    for (int i = 0; i < 50; ++i)
        server.publish(QStringLiteral("A0870001"), QStringLiteral("Aviso %1").arg(i));
    server.start({QStringLiteral("--checkpoint-entries"), QStringLiteral("1")});
    QTemporaryDir dir;
    const QString witness = dir.filePath(QStringLiteral("tamarel.testigo"));
    const QString receipts = dir.filePath(QStringLiteral("tamarel.recibos"));
    QList<double> without, with, ratios;
    for (int round = 0; round < Rounds; ++round) {
        double plain = 0, checked = 0;
        for (int i = 0; i < SignInsPerRound; ++i) {
            // Each sign-in adds an entry and a stored head, so the head moves
            // and every check has a proof to verify, and a receipt to join.
            const double a = signInMs(server.address(), QString(), QString());
            const double b = signInMs(server.address(), witness, receipts);
            without << a;
            with << b;
            plain += a;
            checked += b;
        }
        ratios << checked / plain;
    }
    std::printf(
        "\na member's sign-in (new connection, hello, ValidarBuzon), %d each of %d rounds, interleaved\n",
        SignInsPerRound, Rounds);
    std::printf("without the witness's check     %7.1f ms (%s)\n", bench::median(without),
                qPrintable(minMax(without)));
    std::printf("with it                         %7.1f ms (%s)   %.3fx (rounds: %s; goal <= 1.2x)\n",
                bench::median(with), qPrintable(minMax(with)), bench::median(ratios),
                qPrintable(minMax(ratios)));
}

} // namespace

int main(int argc, char** argv)
{
    if (bench::answeredHelp(
            argc, argv, "[ENTRIES]",
            "Inclusion and consistency proofs against the last stored head of a log of ENTRIES "
            "entries\n(default 10000000), with the hashes each reads, against one entry read by "
            "its place; and a\nmember's sign-in with the witness's check of the journal's head "
            "against the same sign-in\nwithout it. Prints figures and ratios."))
        return 0;
    if (qEnvironmentVariableIsEmpty("TAMAREL_SERVER_BIN"))
        qputenv("TAMAREL_SERVER_BIN", TAMAREL_SERVER_PATH);
    QCoreApplication app(argc, argv);
    const qint64 entries = argc > 1 ? QString::fromLocal8Bit(argv[1]).toLongLong() : 10000000;
    if (entries < 2) {
        std::fprintf(stderr, "bench_log: ENTRIES is a whole number of at least 2\n");
        return 2;
    }
    benchSignIn();
    benchProofs(entries);
    return 0;
}
