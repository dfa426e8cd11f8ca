#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace bench {

// Members' clients for a load: each one signs in on a connection of its own
// with the real protocol (hello, ValidarBuzon), then records an access
// (PonerAcceso) as soon as the previous one is answered. They run on
// non-blocking sockets under one epoll loop on the caller's thread, with
// each request encoded once, so that the clients cost the machine about what
// pgbench's C clients cost it: the server's work is what is measured, not
// its clients'. Every answer is read whole and its kind checked.
class MemberLoad {
public:
    struct Member {
        QString address;
        QString code;
        QString password;
    };
    // Connects and signs every member in; fails the run (qFatal) when one
    // cannot.
    explicit MemberLoad(const QList<Member>& members);
    ~MemberLoad();
    MemberLoad(const MemberLoad&) = delete;
    MemberLoad& operator=(const MemberLoad&) = delete;

    // The first `count` members record for `ms` milliseconds; the latencies
    // (ms) of the answers and the entries per second.
    struct Load {
        double entriesPerSecond = 0;
        QList<double> latencies;
    };
    Load record(int count, int ms);

private:
    struct Connection {
        int fd = -1;
        QByteArray request;   // the access, encoded once
        qsizetype nameAt = 0; // where its request's name is
        quint64 accesses = 0;
        QByteArray received; // bytes of answers not yet read whole
        qint64 sentNs = 0;
        bool waiting = false;
        int stage = 0; // 0 hello sent, 1 sign-in sent, 2 signed in
        QString code;
    };
    void send(Connection& c, const QByteArray& bytes);
    // The next access, under a name of its own.
    void sendAccess(Connection& c);
    // Reads what came; returns the payloads of the answers now whole.
    QList<QByteArray> receive(Connection& c);
    void waitForEvents(int timeoutMs, const std::function<void(Connection&)>& readable);

    std::vector<Connection> m_connections;
    int m_epoll = -1;
    bool m_complained = false;
};

} // namespace bench
