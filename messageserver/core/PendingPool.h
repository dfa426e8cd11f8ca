#pragma once

#include <QHash>
#include <QHostAddress>
#include <QString>
#include <map>
#include <optional>
#include <set>

namespace msgserver {

// The connections that have not signed in yet, counted in all, by client
// address and by network (an IPv4 /24, an IPv6 /64). When the pool is full a
// newcomer is not simply turned away, since whoever fills the pool would
// then lock every member out: it takes the place of the oldest connection of
// the busiest address in the network that holds the most, when that network
// holds more than the newcomer's would; failing that, for a newcomer from a
// network with none, of the oldest connection of all, when that one has
// waited past the grace. docs/protocol.md, "Caps", says the same for peers.
class PendingPool {
public:
    struct Caps {
        int total = 1024;
        int perAddress = 64;
        qint64 graceMs = 15000; // a connection's wait after which any newcomer may take its place
    };

    enum class Verdict {
        Admit,       // a place is free
        Replace,     // the connection `replaced` gives way
        AddressFull, // the newcomer's address holds its cap
        Full,        // no one gives way
    };
    struct Decision {
        Verdict verdict = Verdict::Full;
        quint64 replaced = 0;
    };

    explicit PendingPool(const Caps& caps) : m_caps(caps) {}

    // What becomes of a newcomer from `address` (null: not known yet, a
    // balancer's connection before its header) at `nowMs`. Changes nothing.
    Decision consider(const QHostAddress& address, qint64 nowMs) const;

    // Counts a connection; `exempt` ones (a balancer's own, its health
    // checks) count in the total only.
    void add(quint64 id, const QHostAddress& address, qint64 sinceMs, bool exempt = false);
    void remove(quint64 id);
    // A place in the total for a connection not known by address yet.
    void reserve() { ++m_reserved; }
    void unreserve() { --m_reserved; }

    int size() const { return int(m_entries.size()) + m_reserved; }
    bool contains(quint64 id) const { return m_entries.count(id) > 0; }
    const Caps& caps() const { return m_caps; }

    // The network that an address counts in: "192.0.2.0/24", "2001:db8::/64".
    static QString networkOf(const QHostAddress& address);

private:
    struct Entry {
        QString address;
        QString network;
        qint64 sinceMs = 0;
        bool exempt = false;
    };
    struct Network {
        int count = 0;
        QHash<QString, int> addresses; // connections per address of the network
    };

    std::optional<quint64> oldestOfBusiestNetwork(int newcomersNetworkCount) const;

    Caps m_caps;
    int m_reserved = 0;
    std::map<quint64, Entry> m_entries;            // ids grow with time: oldest first
    QHash<QString, std::set<quint64>> m_byAddress; // oldest first
    QHash<QString, Network> m_networks;
};

} // namespace msgserver
