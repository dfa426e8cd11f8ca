/*
 * Drives a server with many members' clients from one thread. The constructor opens a non-blocking
 * socket per member and registers it with epoll under the member's index. It also encodes that
 * member's PonerAcceso call once, then steps each connection through hello and ValidarBuzon until
 * all are signed in. record sends one access per chosen member and, on each answer, notes the
 * latency and sends the next access until time is up. receive cuts each connection's bytes into
 * length-prefixed payloads and keeps a partial frame in Connection::received between calls.
 */
#include "MemberLoad.h"

#include "wire/Frame.h"
#include "wire/Protocol.h"

#include <QtEndian>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

using remote::DataType;
using remote::protocol::Direction;
using remote::protocol::Kind;
using remote::protocol::Param;

namespace bench {

namespace {

// The name holds the member index in its first 8 bytes and the access count in its last 8.
constexpr int RequestNameSize = 16;

qint64 nowNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // A monotonic clock keeps latencies unaffected by changes to the wall clock.
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

QByteArray callFrame(const QString& method, const QList<Param>& params,
                     const QByteArray& request = QByteArray())
{
    return remote::encodeFrame(remote::protocol::encode(remote::protocol::Call{method, params, request}));
}

// A connection to the member's community: port 9000 + the three digits
// after the code's first letter.
int connectTo(const QString& address, const QString& code)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // For a code whose characters 2 to 4 are "012" the port is 9012; non-digits there give 0, so
    // port 9000.
    to.sin_port = htons(quint16(9000 + code.mid(1, 3).toInt()));
    if (inet_pton(AF_INET, address.toLatin1().constData(), &to.sin_addr) != 1)
        qFatal("%s is no IPv4 address", qPrintable(address));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        qFatal("cannot connect to %s: %s", qPrintable(address), strerror(errno));
    const int on = 1;
    // Small requests go out at once instead of being held back, which would add to the measured
    // latency.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

} // namespace

MemberLoad::MemberLoad(const QList<Member>& members)
{
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    // The vector is sized once and never grows, because epoll data and the pointer arithmetic in
    // the sign-in loop map back to its elements by index.
    m_connections.resize(size_t(members.size()));
    for (qsizetype i = 0; i < members.size(); ++i) {
        Connection& c = m_connections[size_t(i)];
        c.code = members[i].code;
        c.fd = connectTo(members[i].address, c.code);
        // Each access names its request, as the client does; the name's
        // bytes change in place for each one.
        const QByteArray name(RequestNameSize, '\x5a');
        c.request =
            callFrame(QStringLiteral("TServerMethods2.PonerAcceso"),
                      {Param{QStringLiteral("Motivo"), DataType::Integer, Direction::Input, 4},
                       Param{QStringLiteral("Mensaje"), DataType::Integer, Direction::Input, 0},
                       Param{QStringLiteral("Buzon"), DataType::WideString, Direction::Input, c.code}},
                      name);
        // Finds the name's bytes inside the encoded frame, so sendAccess can rewrite them without
        // encoding again.
        c.nameAt = c.request.indexOf(name);
        // The member index goes in first, so names from different members never match.
        qToBigEndian(quint64(i), c.request.data() + c.nameAt);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = quint64(i);
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, c.fd, &event);
        // Only the hello goes out now; the sign-in waits for its answer.
        send(c, remote::encodeFrame(remote::protocol::encode(remote::protocol::Hello{})));
    }
    // Each hello answered is followed by the sign-in; each sign-in answered
    // leaves its member ready.
    qsizetype signedIn = 0;
    // Every member must be signed in within 120 seconds, or the run ends.
    const qint64 deadline = nowNs() + qint64(120) * 1000000000;
    while (signedIn < members.size()) {
        if (nowNs() > deadline)
            qFatal("only %lld of %lld members signed in", qint64(signedIn), qint64(members.size()));
        // The 100 ms timeout makes the deadline get checked even when nothing arrives.
        waitForEvents(100, [&](Connection& c) {
            for (const QByteArray& payload : receive(c)) {
                const Kind kind = remote::protocol::kindOfPayload(payload);
                if (kind == Kind::Error)
                    qFatal(
                        "%s: %s", qPrintable(c.code),
                        qPrintable(remote::protocol::decodeError(remote::decodePayload(payload)).message()));
                if (c.stage == 0) {
                    // The index, found by pointer difference, picks the member whose password is
                    // sent.
                    const qsizetype i = &c - m_connections.data();
                    send(c, callFrame(QStringLiteral("TServerMethods2.ValidarBuzon"),
                                      {Param{QStringLiteral("Buzon"), DataType::WideString, Direction::Input,
                                             c.code},
                                       Param{QStringLiteral("clave"), DataType::WideString, Direction::Input,
                                             members[i].password}}));
                    c.stage = 1;
                } else if (c.stage == 1) {
                    c.stage = 2;
                    ++signedIn;
                }
            }
        });
    }
}

void MemberLoad::sendAccess(Connection& c)
{
    // The count is raised before use, so the first access carries 1; member 3's fifth access has 3
    // in the first eight bytes and 5 in the next eight.
    qToBigEndian(++c.accesses, c.request.data() + c.nameAt + 8);
    send(c, c.request);
}

MemberLoad::~MemberLoad()
{
    for (const Connection& c : m_connections)
        ::close(c.fd);
    ::close(m_epoll);
}

void MemberLoad::send(Connection& c, const QByteArray& bytes)
{
    // A request is a few dozen bytes: the socket's buffer always has room.
    const ssize_t sent = ::send(c.fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
    // A partial send counts as a failure, just like -1.
    if (sent != bytes.size())
        qFatal("%s: cannot send a request: %s", qPrintable(c.code), strerror(errno));
}

QList<QByteArray> MemberLoad::receive(Connection& c)
{
    char buffer[16384];
    // The socket is drained until EAGAIN; EINTR retries the read, and a closed connection or any
    // other error ends the run.
    for (;;) {
        const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            c.received.append(buffer, got);
            continue;
        }
        if (got == 0)
            qFatal("%s: the server closed the connection", qPrintable(c.code));
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            break;
        if (errno != EINTR)
            qFatal("%s: %s", qPrintable(c.code), strerror(errno));
    }
    QList<QByteArray> payloads;
    qsizetype at = 0;
    // Each frame is a 4-byte big-endian length followed by the payload; 00 00 00 05 plus five
    // bytes yields one payload and moves `at` to 9.
    while (c.received.size() - at >= 4) {
        const qsizetype length = qFromBigEndian<quint32>(c.received.constData() + at);
        if (length > remote::protocol::MaxAnswerFrame)
            qFatal("%s: an answer of %lld bytes", qPrintable(c.code), qint64(length));
        // An incomplete frame stays in the buffer until more bytes come.
        if (c.received.size() - at - 4 < length)
            break;
        payloads.append(c.received.mid(at + 4, length));
        at += 4 + length;
    }
    // Consumed bytes are removed once, after all whole frames are taken.
    c.received.remove(0, at);
    return payloads;
}

void MemberLoad::waitForEvents(int timeoutMs, const std::function<void(Connection&)>& readable)
{
    epoll_event events[256];
    // At most 256 ready sockets are handled per call; the rest show up on the next one.
    const int count = epoll_wait(m_epoll, events, 256, timeoutMs);
    for (int i = 0; i < count; ++i)
        readable(m_connections[size_t(events[i].data.u64)]);
}

MemberLoad::Load MemberLoad::record(int count, int ms)
{
    Load load;
    const qint64 start = nowNs();
    const qint64 end = start + qint64(ms) * 1000000;
    // Uses the first `count` connections, so count must not exceed the number of members.
    for (int i = 0; i < count; ++i) {
        Connection& c = m_connections[size_t(i)];
        c.sentNs = nowNs();
        c.waiting = true;
        sendAccess(c);
    }
    int waiting = count;
    while (waiting > 0) {
        waitForEvents(50, [&](Connection& c) {
            for (const QByteArray& payload : receive(c)) {
                const qint64 now = nowNs();
                // An answer of the wrong kind is reported once per MemberLoad, but it is still
                // timed and followed by the next access.
                if (remote::protocol::kindOfPayload(payload) != Kind::Result && !m_complained) {
                    m_complained = true;
                    std::fprintf(stderr, "%s: an answer that is no result: %s\n", qPrintable(c.code),
                                 qPrintable(remote::decodePayload(payload).toDiagnosticNotation()));
                }
                load.latencies << (now - c.sentNs) / 1e6;
                // Members keep sending until `end`; the loop stops once every last answer is in,
                // so a run can last up to one round trip beyond `ms`.
                if (now < end) {
                    c.sentNs = now;
                    sendAccess(c);
                } else {
                    c.waiting = false;
                    --waiting;
                }
            }
        });
    }
    // Includes the time spent waiting for the last answers; 50,000 answers over 10 seconds give
    // 5,000 per second.
    load.entriesPerSecond = load.latencies.size() * 1e9 / double(nowNs() - start);
    return load;
}

} // namespace bench
