#include "ConnectionFlood.h"

#include "wire/Frame.h"
#include "wire/Protocol.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <chrono>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

enum class State { Closed, Connecting, Open };

using Clock = std::chrono::steady_clock;

// A connection closed is opened again this much later: quick enough to take
// back any place the server frees, not so quick as to spin.
constexpr std::chrono::milliseconds ReopenAfter{250};

struct Slot {
    sockaddr_in from{};
    int descriptor = -1;
    State state = State::Closed;
    Clock::time_point closedAt;
};

sockaddr_in ipv4(const QString& address, quint16 port)
{
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(port);
    socketAddress.sin_addr.s_addr = htonl(QHostAddress(address).toIPv4Address());
    return socketAddress;
}

} // namespace

ConnectionFlood::ConnectionFlood(const QString& address, quint16 port, const QStringList& sources, int total,
                                 bool hello)
    : m_address(address), m_port(port), m_sources(sources), m_total(total)
{
    if (hello)
        m_greeting = remote::encodeFrame(remote::protocol::encode(remote::protocol::Hello{}));
    m_thread = std::thread([this] { run(); });
}

ConnectionFlood::~ConnectionFlood()
{
    m_stop = true;
    m_thread.join();
}

QStringList ConnectionFlood::sources(int networks, int perNetwork, int firstNetwork)
{
    // uniqueAddress() keeps the second byte below 202; the flood takes the
    // second byte from 202 on, the third from our process id.
    const quint32 pid = quint32(QCoreApplication::applicationPid());
    QStringList addresses;
    for (int network = firstNetwork; network < firstNetwork + networks; ++network) {
        const int second = 202 + network % 53;
        const int third = int((pid + quint32(network / 53) * 97) & 255);
        for (int host = 1; host <= perNetwork; ++host)
            addresses << QStringLiteral("127.%1.%2.%3").arg(second).arg(third).arg(host);
    }
    return addresses;
}

void ConnectionFlood::run()
{
    const sockaddr_in target = ipv4(m_address, m_port);
    std::vector<Slot> held(static_cast<size_t>(m_total));
    for (int i = 0; i < m_total; ++i)
        held[size_t(i)].from = ipv4(m_sources[i % m_sources.size()], 0);
    const int poll = epoll_create1(EPOLL_CLOEXEC);

    const auto close = [&](Slot& slot, bool byServer) {
        if (slot.state == State::Open)
            --m_open;
        if (byServer)
            ++m_closed;
        ::close(slot.descriptor);
        slot.descriptor = -1;
        slot.state = State::Closed;
        slot.closedAt = Clock::now();
    };
    const auto openSlot = [&](size_t index) {
        Slot& slot = held[index];
        slot.descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (slot.descriptor < 0)
            return;
        const int yes = 1;
        ::setsockopt(slot.descriptor, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(slot.descriptor, reinterpret_cast<const sockaddr*>(&slot.from), sizeof slot.from) != 0 ||
            (::connect(slot.descriptor, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 &&
             errno != EINPROGRESS)) {
            close(slot, false);
            return;
        }
        slot.state = State::Connecting;
        epoll_event event{};
        event.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        event.data.u64 = index;
        epoll_ctl(poll, EPOLL_CTL_ADD, slot.descriptor, &event);
    };

    std::vector<epoll_event> events(1024);
    char sink[4096];
    while (!m_stop) {
        const Clock::time_point now = Clock::now();
        for (size_t i = 0; i < held.size(); ++i) {
            if (held[i].state == State::Closed && now - held[i].closedAt >= ReopenAfter)
                openSlot(i);
        }
        const int ready = epoll_wait(poll, events.data(), int(events.size()), 20);
        for (int e = 0; e < ready; ++e) {
            Slot& slot = held[size_t(events[size_t(e)].data.u64)];
            const quint32 what = events[size_t(e)].events;
            if (slot.state == State::Connecting && (what & EPOLLOUT)) {
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(slot.descriptor, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error != 0) {
                    close(slot, false);
                    continue;
                }
                slot.state = State::Open;
                ++m_open;
                if (!m_greeting.isEmpty())
                    ::send(slot.descriptor, m_greeting.constData(), size_t(m_greeting.size()), MSG_NOSIGNAL);
                epoll_event event{};
                event.events = EPOLLIN | EPOLLRDHUP;
                event.data = events[size_t(e)].data;
                epoll_ctl(poll, EPOLL_CTL_MOD, slot.descriptor, &event);
            }
            if (slot.state != State::Closed && (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
                // Whatever the server says is read and dropped; its close
                // is the flood's cue to come back.
                ssize_t got = 0;
                while ((got = ::recv(slot.descriptor, sink, sizeof sink, MSG_DONTWAIT)) > 0) {
                }
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                    close(slot, true);
            }
        }
    }
    for (Slot& slot : held) {
        if (slot.state != State::Closed)
            close(slot, false);
    }
    ::close(poll);
}
