/*
 * Counts failures separately per mailbox and per peer. A login waits the longer of its two delays,
 * a failure counts against both records, and a success clears both.
 */
#include "messageserver/LoginThrottle.h"

namespace msgserver {

int LoginThrottle::delayFor(QHash<QString, Record>& records, const QString& key, const QDateTime& now)
{
    auto it = records.find(key);
    if (it == records.end())
        return 0;
    // Stale records are dropped only here, when looked up.
    if (it->last.secsTo(now) > ForgetAfterSecs) {
        records.erase(it);
        return 0;
    }
    const int over = it->failures - FreeFailures;
    if (over < 0)
        return 0;
    // 5 failures give 500 ms, 7 give 2000, and 11 would give 32000 but are capped to 30000. The
    // cut at 15 keeps the shift from overflowing.
    return over >= 15 ? MaxDelayMs : std::min(MaxDelayMs, 500 << over);
}

int LoginThrottle::delayMs(const QString& mailbox, const QString& peer, const QDateTime& now)
{
    return std::max(delayFor(m_byMailbox, mailbox, now), delayFor(m_byPeer, peer, now));
}

void LoginThrottle::failed(const QString& mailbox, const QString& peer, const QDateTime& now)
{
    for (auto* records : {&m_byMailbox, &m_byPeer}) {
        Record& r = (*records)[records == &m_byMailbox ? mailbox : peer];
        ++r.failures;
        r.last = now;
    }
}

void LoginThrottle::succeeded(const QString& mailbox, const QString& peer)
{
    m_byMailbox.remove(mailbox);
    m_byPeer.remove(peer);
}

} // namespace msgserver
