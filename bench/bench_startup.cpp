// Start-up as a person waits for it: from starting the program to its first
// window mapped on X, for the client (its login window) and for a plain Qt
// window with one widget, started alternately many times on an X server of
// the benchmark's own. The map is seen as X's MapNotify event, not polled.
// Prints both figures and the ratio of the client to the plain window.
//
// Run: build/bench/bench_startup [rounds] [client program to measure instead]

#include "BenchHelp.h"
#include "XDisplay.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Program {
    const char* name;
    QByteArray path;
    std::vector<double> ms;
    std::vector<double> cpuMs;
};

struct Run {
    double ms = -1;    // wall time to the map
    double cpuMs = -1; // processor time the program used until then
};

pid_t start(const QByteArray& path)
{
    char* argv[] = {const_cast<char*>(path.constData()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, path.constData(), nullptr, nullptr, argv, environ) != 0)
        return 0;
    return pid;
}

// From the start of the program to its window's MapNotify; -1 when no window
// came. The processor time is less disturbed by other work on the machine.
Run timeToMap(XDisplay& x, const QByteArray& path)
{
    const auto started = Clock::now();
    const pid_t pid = start(path);
    if (pid <= 0)
        return {};
    Run run;
    for (;;) {
        std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(waitForEvent(x.connection(), 20000),
                                                                         &std::free);
        if (!event)
            break;
        if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
            run.ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
            break;
        }
    }
    // Stopped at once, so that its processor time ends about at the map.
    kill(pid, SIGKILL);
    rusage usage{};
    wait4(pid, nullptr, 0, &usage);
    const auto ms = [](const timeval& t) {
        return double(t.tv_sec) * 1000 + double(t.tv_usec) / 1000;
    };
    if (run.ms >= 0)
        run.cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
    return run;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double quartile(std::vector<double> values, double q)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[size_t(q * double(values.size() - 1))];
}

} // namespace

int main(int argc, char** argv)
{
    if (bench::answeredHelp(
            argc, argv, "[ROUNDS [CLIENT]]",
            "The time from start to the first window mapped on X, for the client (CLIENT, default the "
            "one\nbuilt) and for a plain Qt window, started alternately ROUNDS times (default 40) on an X "
            "server of\nthe benchmark's own. Prints both figures and their ratio."))
        return 0;
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 40;
    XDisplay x;
    const QString failure = x.start(false);
    if (!failure.isEmpty()) {
        fprintf(stderr, "bench_startup: %s\n", qPrintable(failure));
        return 1;
    }
    // The client keeps its settings beside the program: a copy of its own in a
    // fresh folder, with a settings file already made.
    QTemporaryDir folder;
    const QString client = folder.filePath(QStringLiteral("tamarel"));
    const QString original = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral(TAMAREL_CLIENT_PATH);
    if (!QFile::copy(original, client)) {
        fprintf(stderr, "bench_startup: cannot copy %s\n", qPrintable(original));
        return 1;
    }
    // Qt wants a private runtime folder; a root shell often has none.
    const QString runtime = folder.filePath(QStringLiteral("run"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        setenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit().constData(), 1);
    setenv("DISPLAY", x.name().toLocal8Bit().constData(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("QT_DEBUG_PLUGINS");

    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x.connection(), x.root(), XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x.connection());

    Program programs[] = {{"minimal Qt window", QByteArray(MINIMAL_WINDOW_PATH), {}, {}},
                          {"tamarel login window", QFile::encodeName(client), {}, {}}};
    // Warm the caches once, then alternate, each round in the other order.
    for (Program& p : programs)
        timeToMap(x, p.path);
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < 2; ++i) {
            Program& p = programs[round % 2 ? 1 - i : i];
            const Run run = timeToMap(x, p.path);
            if (run.ms < 0) {
                fprintf(stderr, "bench_startup: %s showed no window\n", p.name);
                return 1;
            }
            p.ms.push_back(run.ms);
            p.cpuMs.push_back(run.cpuMs);
        }
    }
    printf("start-up to the first window mapped on X, %d rounds, alternating\n", rounds);
    for (const Program& p : programs) {
        printf("  %-22s median %6.1f ms   quartiles %6.1f .. %6.1f ms   processor time median %6.1f ms\n",
               p.name, median(p.ms), quartile(p.ms, 0.25), quartile(p.ms, 0.75), median(p.cpuMs));
    }
    printf("  ratio client / minimal: %.2f (goal <= 1.30); in processor time %.2f\n",
           median(programs[1].ms) / median(programs[0].ms),
           median(programs[1].cpuMs) / median(programs[0].cpuMs));
    return 0;
}
