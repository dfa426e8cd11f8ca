/*
 * Takes a PROXY header off an accepted descriptor without touching the bytes after it: each time
 * the notifier fires, readAvailable peeks, parses what was taken plus what was peeked, and
 * receives only header bytes. handOver, vanish or fail ends the wait; each sets m_done, stops the
 * notifier and deadline, and emits its one signal.
 */
#include "messageserver/network/ProxyHeaderReader.h"

#include "messageserver/network/ProxyHeader.h"

#include <QSocketNotifier>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace msgserver {

ProxyHeaderReader::ProxyHeaderReader(int descriptor, int timeoutMs, QObject* parent)
    : QObject(parent), m_descriptor(descriptor),
      m_notifier(new QSocketNotifier(descriptor, QSocketNotifier::Read, this))
{
    m_clock.start();
    m_deadline.setSingleShot(true);
    // The deadline goes through fail, whose m_done check makes it do nothing once a signal has
    // gone out.
    connect(&m_deadline, &QTimer::timeout, this, [this, timeoutMs] {
        fail(QStringLiteral("no PROXY header within %1 s").arg(timeoutMs / 1000.0));
    });
    m_deadline.start(timeoutMs);
    connect(m_notifier, &QSocketNotifier::activated, this, &ProxyHeaderReader::readAvailable);
}

ProxyHeaderReader::~ProxyHeaderReader()
{
    stopWatching();
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

void ProxyHeaderReader::stopWatching()
{
    m_deadline.stop();
    // One descriptor, one notifier: the socket that takes it over makes its own.
    delete m_notifier;
    // Cleared so the destructor's later call deletes nothing twice.
    m_notifier = nullptr;
}

// Looks at what has come without taking it; takes only bytes that the
// parser says are the header's.
void ProxyHeaderReader::readAvailable()
{
    if (m_done)
        return;
    char buffer[ProxyHeader::MaxLength];
    // The peek asks for at most MaxLength minus what was taken, so taken plus peeked fits both the
    // buffer and the parser's limit; it sees only bytes not yet taken.
    const ssize_t seen = ::recv(m_descriptor, buffer, size_t(ProxyHeader::MaxLength - m_taken.size()),
                                MSG_PEEK | MSG_DONTWAIT);
    if (seen < 0) {
        // A reset before any byte was taken counts as the balancer going away; EAGAIN, EWOULDBLOCK
        // and EINTR just wait for the next notification.
        if (errno == ECONNRESET && m_taken.isEmpty())
            vanish();
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            fail(QStringLiteral("reading the PROXY header: %1")
                     .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    if (seen == 0) {
        if (m_taken.isEmpty())
            vanish();
        else
            fail(QStringLiteral("closed before its PROXY header ended"));
        return;
    }
    const ProxyHeader header = ProxyHeader::parse(m_taken + QByteArray(buffer, seen));
    switch (header.status) {
    case ProxyHeader::Status::Bad:
        fail(QStringLiteral("bad PROXY header: %1").arg(header.error));
        return;
    case ProxyHeader::Status::NeedMore:
        // Taken, or the descriptor would stay readable and wake us at once.
        if (take(seen))
            return;
        break;
    case ProxyHeader::Status::Complete:
        // Only the rest of the header is received: with nothing taken yet and a 15-byte line, 15
        // bytes go and the client's bytes stay queued.
        if (take(header.length - m_taken.size())) {
            handOver(header.source);
            return;
        }
        break;
    }
    // Reached only when take got fewer bytes than the peek showed.
    fail(QStringLiteral("closed while its PROXY header was read"));
}

// Bytes already seen are in the socket's buffer: they come at once.
bool ProxyHeaderReader::take(qsizetype count)
{
    const qsizetype before = m_taken.size();
    m_taken.resize(before + count);
    qsizetype got = 0;
    while (got < count) {
        const ssize_t n =
            ::recv(m_descriptor, m_taken.data() + before + got, size_t(count - got), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += n;
    }
    return true;
}

void ProxyHeaderReader::handOver(const QHostAddress& client)
{
    m_done = true;
    stopWatching();
    const int descriptor = m_descriptor;
    // Cleared before the signal so the destructor does not close a descriptor that now belongs to
    // the receiver, even if the reader is deleted in its slot.
    m_descriptor = -1;
    emit received(descriptor, client);
}

void ProxyHeaderReader::vanish()
{
    m_done = true;
    stopWatching();
    ::close(m_descriptor);
    m_descriptor = -1;
    emit vanished();
}

void ProxyHeaderReader::fail(const QString& why)
{
    if (m_done)
        return;
    m_done = true;
    stopWatching();
    ::close(m_descriptor);
    m_descriptor = -1;
    emit failed(why);
}

} // namespace msgserver
