// Evidence reports. A report of a message read 1,000 times (a journal entry
// each) is made with `evidence --message`, then checked with `evidence
// --check`, which makes the whole file again from its proven data and
// compares the bytes; against `qpdf --check` and `pdftotext` of the same
// file, interleaved, each a whole process as the administrator runs it.
// Prints the report's size, the time to make it, the check's time and the
// ratios to the references.
// Goal: the check of the 1,000 readings within 2 s.
// Run: bench_evidence [readings, default 1000] [rounds, default 5]

#include "BenchHelp.h"
#include "BenchSupport.h"
#include "TestServer.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

namespace {

const QString Code = QStringLiteral("A0870001");

// A message of mailbox A0870001 and `readings` accesses to it, recorded in
// the journal as the server records them; the journal's key made by init.
int fill(TestServer& server, int readings)
{
    server.addCommunity(87, QStringLiteral("Residencial Los Almendros"));
    server.addMailbox(Code, QStringLiteral("secreto1"), QStringLiteral("María López García"));
    if (TestServer::runCommand({QStringLiteral("init"), QStringLiteral("--db"), server.databasePath(),
                                QStringLiteral("--key"), server.keyPath()}) != 0)
        qFatal("init failed");
    const int message =
        server.publish(Code, QStringLiteral("Convocatoria de junta ordinaria"), QStringLiteral("A"),
                       QStringLiteral("convocatoria.pdf"), QByteArray("%PDF-1.4 convocatoria"));
    server.db().transaction([&] {
        for (int i = 0; i < readings; ++i)
            server.db().addJournalEntry(1 + i % 3, message, Code,
                                        QStringLiteral("192.0.2.%1").arg(1 + i % 250));
    });
    return message;
}

// A program run to its end; its time in milliseconds.
double runMs(const QString& program, const QStringList& arguments)
{
    QProcess process;
    const double ms = bench::millisecondsOf([&] {
        process.start(program, arguments);
        process.waitForFinished(600000);
    });
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        qFatal("%s failed: %s", qPrintable(program), process.readAllStandardError().constData());
    return ms;
}

// The pages of a PDF, as poppler counts them.
int pageCount(const QString& pdf)
{
    QProcess info;
    info.start(QStringLiteral("pdfinfo"), {pdf});
    info.waitForFinished(60000);
    const QRegularExpression pages(QStringLiteral("\nPages: +(\\d+)\n"));
    return pages.match(QString::fromUtf8(info.readAllStandardOutput())).captured(1).toInt();
}

} // namespace

int main(int argc, char** argv)
{
    if (bench::answeredHelp(
            argc, argv, "[READINGS] [ROUNDS]",
            "A report of a message read READINGS times (default 1000) made with `evidence "
            "--message`,\nthen checked with `evidence --check` against `qpdf --check` and "
            "`pdftotext` of the same\nfile, interleaved over ROUNDS rounds (default 5). Prints "
            "the report's size, the times\nand the ratios."))
        return 0;
    if (qEnvironmentVariableIsEmpty("TAMAREL_SERVER_BIN"))
        qputenv("TAMAREL_SERVER_BIN", TAMAREL_SERVER_PATH);
    QCoreApplication app(argc, argv);
    const int readings = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 1000;
    const int rounds = argc > 2 ? std::max(1, QString::fromLocal8Bit(argv[2]).toInt()) : 5;

    TestServer server(TestServer::uniqueAddress(), TestServer::Engine::Sqlite);
    const int message = fill(server, readings);
    QTemporaryDir dir;
    const QString pdf = dir.filePath(QStringLiteral("informe.pdf"));
    const QString program = TestServer::serverProgram();
    const QStringList make{QStringLiteral("evidence"),
                           QStringLiteral("--db"),
                           server.databasePath(),
                           QStringLiteral("--message"),
                           QString::number(message),
                           QStringLiteral("--out"),
                           pdf,
                           QStringLiteral("--force"),
                           QStringLiteral("--key"),
                           server.keyPath()};
    // The first report signs a head over the readings; the rounds after it
    // make the same report as any later one would.
    runMs(program, make);

    QList<double> makeMs, checkMs, qpdfMs, pdftotextMs;
    const QList<std::pair<QList<double>*, std::function<double()>>> runs{
        {&makeMs,
         [&] {
             return runMs(program, make);
         }},
        {&checkMs,
         [&] {
             return runMs(program, {QStringLiteral("evidence"), QStringLiteral("--check"), pdf});
         }},
        {&qpdfMs,
         [&] {
             return runMs(QStringLiteral("qpdf"), {QStringLiteral("--check"), pdf});
         }},
        {&pdftotextMs, [&] {
             return runMs(QStringLiteral("pdftotext"), {pdf, QStringLiteral("/dev/null")});
         }}};
    for (int round = 0; round < rounds; ++round) {
        // Each round in another order, so that none always runs first.
        for (qsizetype i = 0; i < runs.size(); ++i) {
            const auto& [times, work] = runs[(i + round) % runs.size()];
            times->append(work());
        }
        std::printf("round %d: make %.0f ms, check %.0f ms, qpdf --check %.0f ms, pdftotext %.0f ms\n",
                    round + 1, makeMs.last(), checkMs.last(), qpdfMs.last(), pdftotextMs.last());
    }
    const double check = bench::median(checkMs);
    std::printf("\nreport of %d readings: %lld bytes, %d pages\n", readings,
                static_cast<long long>(QFileInfo(pdf).size()), pageCount(pdf));
    std::printf(
        "median: make %.3f s; check %.3f s; qpdf --check %.3f s (check %.2fx); pdftotext %.3f s (check "
        "%.2fx)\n",
        bench::median(makeMs) / 1000, check / 1000, bench::median(qpdfMs) / 1000,
        check / bench::median(qpdfMs), bench::median(pdftotextMs) / 1000, check / bench::median(pdftotextMs));
    std::printf("goal: the check within 2 s: %s\n", check <= 2000 ? "met" : "NOT met");
    return 0;
}
