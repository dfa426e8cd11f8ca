// How the message list scales: fetch, filter switch and refresh at 10,000
// and 100,000 messages, through the real main window against a real server.
// Prints the times and the ratio of each to the 10,000-message baseline.

#include "BenchHelp.h"
#include "ClientFixture.h"

#include "mainwindow/PantPrincipal.h"
#include "server/ClientModuleUnit1.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTabBar>
#include <QTableView>
#include <cstdio>

namespace {

// Results of one measure() run. filterMs is the mean of three filter switches, not their sum.
struct Figures {
    double openMs = 0;
    double filterMs = 0;
    double refreshMs = 0;
};

// Drains the event queue after the work so that any queued view updates are counted too, then
// turns nanoseconds into milliseconds: 2,500,000 ns gives 2.5 ms.
template <typename F> double timed(F work)
{
    QElapsedTimer clock;
    clock.start();
    work();
    QCoreApplication::processEvents(); // the view's share of the work
    return clock.nsecsElapsed() / 1e6;
}

Figures measure(int count)
{
    ClientFixture client(TestServer::uniqueAddress());
    TestServer& server = client.server();
    server.addCommunity(87);
    server.addMailbox(QStringLiteral("A0870001"), QStringLiteral("secreto1"), QStringLiteral("María"));
    msgserver::NewMessage m;
    m.mailbox = QStringLiteral("A0870001");
    m.employee = QStringLiteral("Lucía");
    m.property = QStringLiteral("Portal 1 - 2ºA");
    // Cycling on i % 4 gives each of the four types a quarter of the messages, so 2,500 each at
    // 10,000.
    const char* types[] = {"C", "R", "N", "A"};
    const QDateTime start = QDateTime::currentDateTimeUtc();
    // All the rows go in as one transaction. The server starts only after the rows are in, so
    // seeding is outside every timing.
    server.db().transaction([&] {
        for (int i = 0; i < count; ++i) {
            m.subject = QStringLiteral("Mensaje número %1 de la comunidad").arg(i);
            m.body = QStringLiteral("Texto del mensaje %1.").arg(i);
            m.type = QString::fromLatin1(types[i % 4]);
            // Each message is one minute older than the one before it, so i = 0 is the newest. At
            // 100,000 messages the list spans about 69 days.
            m.generated = start.addSecs(-i * 60);
            server.db().publish({m.mailbox}, m);
        }
    });
    server.start();
    client.signIn(QStringLiteral("A0870001"), QStringLiteral("secreto1"));

    Figures f;
    std::unique_ptr<TPtPrincipal> window;
    f.openMs = timed([&] {
        window = std::make_unique<TPtPrincipal>();
        window->show();
    });
    // The global is set only after the window exists, so the window's construction is timed
    // without it.
    PtPrincipal = window.get();
    // Three switches are timed separately and averaged. The last one puts the type tab back at
    // index 0.
    f.filterMs = timed([&] { window->PagTipo->setCurrentIndex(2); }) +
                 timed([&] { window->PagCantidad->setCurrentIndex(2); }) +
                 timed([&] { window->PagTipo->setCurrentIndex(0); });
    f.filterMs /= 3;
    f.refreshMs = timed([&] { ClientModule1->ClientDataSetMensajes.refresh(); });
    // The window is destroyed while the client fixture and server are still alive, before
    // measure() returns.
    window.reset();
    PtPrincipal = nullptr;
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    if (bench::answeredHelp(argc, argv, "",
                            "The main window's message list at 10,000 and 100,000 messages: fetch, filter "
                            "switch and\nrefresh, with the ratio of each to the 10,000-message baseline."))
        return 0;
    // The platform must be chosen before QApplication is constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // A server binary already named in the environment is kept; the built one is only the default.
    if (qEnvironmentVariableIsEmpty("TAMAREL_SERVER_BIN"))
        qputenv("TAMAREL_SERVER_BIN", TAMAREL_SERVER_PATH);
    QApplication app(argc, argv);
    // The 10,000 run goes first as the baseline. Each measure() builds its own fixture and server.
    const Figures base = measure(10000);
    const Figures large = measure(100000);
    std::printf("%-28s %12s %12s %8s\n", "message list", "10,000", "100,000", "ratio");
    // Ratio of large to base: 40 ms and 400 ms print 10.0x.
    const auto row = [](const char* what, double a, double b) {
        std::printf("%-28s %9.1f ms %9.1f ms %7.1fx\n", what, a, b, b / a);
    };
    row("window open (fetch + show)", base.openMs, large.openMs);
    row("filter switch", base.filterMs, large.filterMs);
    row("refresh", base.refreshMs, large.refreshMs);
    std::printf("A ratio near 10 means the cost grows with the rows and no faster.\n");
    return 0;
}
