#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <thread>

// An attacker that holds idle connections to a server from many loopback
// addresses and never signs in, on a thread of its own: whatever the server
// closes (a refusal, a connection let go, a time limit) is opened again at
// once, so that the flood holds for as long as it lives.
class ConnectionFlood {
public:
    // `total` connections spread evenly over the `sources`; each says hello
    // when `hello` is set, and nothing more.
    ConnectionFlood(const QString& address, quint16 port, const QStringList& sources, int total, bool hello);
    ~ConnectionFlood();
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;

    // Connections open now, and closes by the server so far.
    int open() const { return m_open; }
    int closedByServer() const { return m_closed; }

    // Loopback addresses for a flood, derived from our process id so that two
    // copies of the suite use different ones, and apart from those that
    // TestServer::uniqueAddress() hands out: `networks` /24 networks with
    // `perNetwork` addresses each.
    static QStringList sources(int networks, int perNetwork, int firstNetwork = 0);

private:
    void run();

    QString m_address;
    quint16 m_port;
    QStringList m_sources;
    int m_total;
    QByteArray m_greeting;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_open{0};
    std::atomic<int> m_closed{0};
    std::thread m_thread;
};
