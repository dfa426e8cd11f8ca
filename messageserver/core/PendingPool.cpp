#include "messageserver/core/PendingPool.h"

namespace msgserver {

QString PendingPool::networkOf(const QHostAddress& address)
{
    bool isIPv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIPv4);
    if (isIPv4)
        return QHostAddress(ipv4 & 0xffffff00u).toString() + QStringLiteral("/24");
    Q_IPV6ADDR ipv6 = address.toIPv6Address();
    for (int i = 8; i < 16; ++i)
        ipv6[i] = 0;
    return QHostAddress(ipv6).toString() + QStringLiteral("/64");
}

PendingPool::Decision PendingPool::consider(const QHostAddress& address, qint64 nowMs) const
{
    int ownNetwork = 0;
    if (!address.isNull()) {
        const auto sameAddress = m_byAddress.constFind(address.toString());
        if (sameAddress != m_byAddress.cend() && int(sameAddress->size()) >= m_caps.perAddress)
            return {Verdict::AddressFull};
        ownNetwork = m_networks.value(networkOf(address)).count;
    }
    if (size() < m_caps.total)
        return {Verdict::Admit};
    if (const std::optional<quint64> busiest = oldestOfBusiestNetwork(ownNetwork))
        return {Verdict::Replace, *busiest};
    // Many networks with a connection or two each: for a newcomer from a
    // network with none, whoever has waited past the grace gives way, the
    // oldest first.
    if (ownNetwork > 0)
        return {Verdict::Full};
    for (const auto& [id, entry] : m_entries) {
        if (entry.exempt)
            continue;
        if (nowMs - entry.sinceMs >= m_caps.graceMs)
            return {Verdict::Replace, id};
        break;
    }
    return {Verdict::Full};
}

// The oldest connection of the address that holds the most in the network
// that holds the most, when that network would still hold more than the
// newcomer's.
std::optional<quint64> PendingPool::oldestOfBusiestNetwork(int newcomersNetworkCount) const
{
    const Network* busiest = nullptr;
    for (const Network& network : m_networks) {
        if (!busiest || network.count > busiest->count)
            busiest = &network;
    }
    if (!busiest || busiest->count <= newcomersNetworkCount + 1)
        return std::nullopt;
    // Among addresses that hold as many, the one with the oldest connection.
    int most = 0;
    quint64 oldest = 0;
    for (auto it = busiest->addresses.cbegin(); it != busiest->addresses.cend(); ++it) {
        const quint64 first = *m_byAddress.constFind(it.key())->begin();
        if (it.value() > most || (it.value() == most && first < oldest)) {
            most = it.value();
            oldest = first;
        }
    }
    return oldest;
}

void PendingPool::add(quint64 id, const QHostAddress& address, qint64 sinceMs, bool exempt)
{
    Entry entry{address.toString(), networkOf(address), sinceMs, exempt};
    if (!exempt) {
        m_byAddress[entry.address].insert(id);
        Network& network = m_networks[entry.network];
        ++network.count;
        ++network.addresses[entry.address];
    }
    m_entries.emplace(id, std::move(entry));
}

void PendingPool::remove(quint64 id)
{
    const auto found = m_entries.find(id);
    if (found == m_entries.end())
        return;
    const Entry& entry = found->second;
    if (!entry.exempt) {
        const auto sameAddress = m_byAddress.find(entry.address);
        sameAddress->erase(id);
        if (sameAddress->empty())
            m_byAddress.erase(sameAddress);
        const auto network = m_networks.find(entry.network);
        if (--network->count == 0) {
            m_networks.erase(network);
        } else if (--network->addresses[entry.address] == 0) {
            network->addresses.remove(entry.address);
        }
    }
    m_entries.erase(found);
}

} // namespace msgserver
