/*
 * A signal handler writes one byte into a non-blocking pipe whose read end a QSocketNotifier
 * watches, and the notifier's slot drains the pipe and quits the event loop. The constructor
 * publishes the write end in wakeFd before it installs the handlers. The destructor restores the
 * default handlers before it clears wakeFd and closes the pipe.
 */
#include "messageserver/admin/StopSignals.h"

#include "wire/Error.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace msgserver {

namespace {

// A sig_atomic_t, so the handler reads it whole; -1 means there is no pipe, and a signal that
// arrives then writes nothing.
volatile sig_atomic_t wakeFd = -1;

void onSignal(int)
{
    const int fd = wakeFd;
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
    }
}

void handle(int signalNumber, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signalNumber, &action, nullptr);
}

} // namespace

StopSignals::StopSignals()
{
    if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw remote::Error(QStringLiteral("Cannot make a pipe for the stop signals"));
    wakeFd = m_pipe[1];
    m_notifier = new QSocketNotifier(m_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        // The read end is non-blocking, so this loop ends once the pipe is empty. Several signals
        // in a row therefore cause one quit.
        while (::read(m_pipe[0], bytes, sizeof bytes) > 0) {
        }
        QCoreApplication::quit();
    });
    handle(SIGTERM, onSignal);
    handle(SIGINT, onSignal);
}

StopSignals::~StopSignals()
{
    handle(SIGTERM, SIG_DFL);
    handle(SIGINT, SIG_DFL);
    wakeFd = -1;
    delete m_notifier;
    ::close(m_pipe[0]);
    ::close(m_pipe[1]);
}

} // namespace msgserver
