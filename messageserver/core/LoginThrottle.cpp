/*
 * Queues password-check attempts and releases each through three stages. First comes an own delay
 * taken on the attempt's pair (address and mailbox), and on its address once that address is
 * flagged. Then comes a turn at the mailbox's single running check, with a further mailbox delay
 * for attempts that were not clean. Failure records per pair, per address and per mailbox drive
 * the delays and expire after a quiet period. Every exit (finished, cancel, abandon) frees the
 * busy marks and pumps both queues again.
 */
#include "messageserver/core/LoginThrottle.h"

#include <algorithm>

namespace msgserver {

namespace {

// Doubling from `first` with each failure over the free ones, up to `cap`.
int growing(int failures, int free, int first, int cap)
{
    // With the pair defaults (free 3, first 1000): 5 failures give one doubling, 2000 ms; 8 give
    // four doublings, 16000 ms; 9 give 32000, capped to 30000.
    if (failures <= free)
        return 0;
    // Capping the shift at 16 keeps it small for any failure count; the cap then bounds the
    // result.
    const int doublings = std::min(failures - free - 1, 16);
    return int(std::min<qint64>(cap, qint64(first) << doublings));
}

} // namespace

LoginThrottle::LoginThrottle(Clock clock, Timer timer)
    : LoginThrottle(std::move(clock), std::move(timer), Limits{})
{}

LoginThrottle::LoginThrottle(Clock clock, Timer timer, const Limits& limits)
    : m_clock(std::move(clock)), m_timer(std::move(timer)), m_limits(limits)
{}

QString LoginThrottle::pairKey(const QString& address, const QString& mailbox)
{
    // The newline joins address and mailbox into one hash key.
    return address + u'\n' + mailbox;
}

int LoginThrottle::failuresOf(QHash<QString, Record>& records, const QString& key)
{
    const auto it = records.find(key);
    if (it == records.end())
        return 0;
    // An expired record is erased on lookup, so reading a count also forgets records quiet longer
    // than forgetAfterMs.
    if (m_clock() - it->last > m_limits.forgetAfterMs) {
        records.erase(it);
        return 0;
    }
    return it->failures;
}

bool LoginThrottle::flagged(const QString& address)
{
    // Over freeAddressFailures (default 10), all of an address's attempts are serialized in pump.
    return failuresOf(m_addresses, address) > m_limits.freeAddressFailures;
}

int LoginThrottle::ownDelayMs(const QString& address, const QString& mailbox)
{
    const int pair = failuresOf(m_pairs, pairKey(address, mailbox));
    const int any = failuresOf(m_addresses, address);
    // The larger curve wins: 4 pair failures give 1000 ms, and 12 address failures give
    // growing(12, 10, 500) = 1000 ms.
    return std::max(growing(pair, m_limits.freePairFailures, 1000, m_limits.maxDelayMs),
                    growing(any, m_limits.freeAddressFailures, 500, m_limits.maxDelayMs));
}

int LoginThrottle::mailboxDelayMs(const QString& mailbox)
{
    return growing(failuresOf(m_mailboxes, mailbox), m_limits.freeMailboxFailures, 250,
                   m_limits.maxMailboxDelayMs);
}

LoginThrottle::Attempt* LoginThrottle::find(Ticket ticket)
{
    for (Attempt& a : m_attempts) {
        if (a.ticket == ticket)
            return &a;
    }
    return nullptr;
}

int LoginThrottle::checking(const QString& mailbox) const
{
    return int(std::count_if(m_attempts.cbegin(), m_attempts.cend(), [&](const Attempt& a) {
        return a.mailbox == mailbox && a.state == State::Checking;
    }));
}

std::optional<LoginThrottle::Ticket> LoginThrottle::request(const QString& address, const QString& mailbox,
                                                            std::function<void()> start)
{
    // Since m_next starts at 1, expired records are swept at tickets 1024, 2048 and so on.
    if (m_next % 1024 == 0)
        forgetQuietRecords();
    int ofMailbox = 0;
    int ofAddress = 0;
    // Attempts in every state count toward the bounds, running checks included.
    for (const Attempt& a : std::as_const(m_attempts)) {
        ofMailbox += a.mailbox == mailbox;
        ofAddress += a.address == address;
    }
    // A refused attempt gets no ticket and its start is never kept.
    if (ofMailbox >= m_limits.maxWaitingPerMailbox || ofAddress >= m_limits.maxWaitingPerAddress)
        return std::nullopt;
    const Ticket ticket = m_next++;
    m_attempts.append({ticket, address, mailbox, std::move(start)});
    pump();
    return ticket;
}

// Lets waiting attempts begin their own delay when their pair (and their
// address, when it has many failures) is free.
void LoginThrottle::pump()
{
    for (Attempt& a : m_attempts) {
        if (a.state != State::Waiting)
            continue;
        const QString pair = pairKey(a.address, a.mailbox);
        const bool serialAddress = flagged(a.address);
        // An attempt whose pair is busy stays Waiting; a flagged address also admits only one of
        // its attempts past Waiting at a time.
        if (m_busyPairs.contains(pair) || (serialAddress && m_busyAddresses.contains(a.address)))
            continue;
        m_busyPairs.insert(pair, 1);
        if (serialAddress) {
            m_busyAddresses.insert(a.address, 1);
            a.holdsAddress = true;
        }
        // Cleanliness is fixed when the delay begins, from the failure counts as they stand then.
        a.clean = failuresOf(m_pairs, pair) == 0 && failuresOf(m_addresses, a.address) == 0;
        a.state = State::Delaying;
        const Ticket ticket = a.ticket;
        // ready ignores a ticket that is gone or no longer Delaying, so a dropped attempt's timer
        // does nothing.
        m_timer(ownDelayMs(a.address, a.mailbox), [this, ticket] { ready(ticket); });
    }
}

void LoginThrottle::ready(Ticket ticket)
{
    Attempt* a = find(ticket);
    if (!a || a->state != State::Delaying)
        return;
    a->state = State::Ready;
    pumpMailbox(a->mailbox);
}

// Gives the mailbox's one check to the next ready attempt, clean ones first.
void LoginThrottle::pumpMailbox(const QString& mailbox)
{
    // Only one check per mailbox runs at a time.
    if (checking(mailbox) > 0)
        return;
    Attempt* next = nullptr;
    for (Attempt& a : m_attempts) {
        if (a.mailbox != mailbox || a.state != State::Ready)
            continue;
        // The first clean Ready attempt in arrival order wins; without one, the first Ready
        // attempt wins.
        if (!next || (a.clean && !next->clean))
            next = &a;
        if (next->clean)
            break;
    }
    if (!next)
        return;
    next->state = State::Checking;
    m_mostAtOnce = std::max(m_mostAtOnce, checking(mailbox));
    const Ticket ticket = next->ticket;
    // A clean attempt starts at once; others wait, for example 12 mailbox failures give
    // growing(12, 10, 250) = 500 ms, capped at 2000.
    m_timer(next->clean ? 0 : mailboxDelayMs(mailbox), [this, ticket] {
        Attempt* a = find(ticket);
        if (a && a->state == State::Checking && a->start) {
            // Clearing start marks the check as begun, which cancel uses to keep the attempt until
            // finished.
            auto start = std::move(a->start);
            a->start = nullptr;
            start();
        }
    });
}

void LoginThrottle::finished(Ticket ticket, bool succeeded)
{
    Attempt* a = find(ticket);
    if (!a)
        return;
    const QString pair = pairKey(a->address, a->mailbox);
    if (succeeded) {
        // On success the address's own record is kept, so its failures at other mailboxes still
        // count.
        m_pairs.remove(pair);
        m_mailboxes.remove(a->mailbox);
    } else {
        const qint64 now = m_clock();
        for (auto [records, key] : {std::pair{&m_pairs, pair}, std::pair{&m_addresses, a->address},
                                    std::pair{&m_mailboxes, a->mailbox}}) {
            // An expired record is dropped first, so its count restarts at one.
            failuresOf(*records, key); // forgets a quiet record first
            Record& r = (*records)[key];
            ++r.failures;
            r.last = now;
        }
    }
    const QString mailbox = a->mailbox;
    release(*a);
    remove(ticket);
    pump();
    pumpMailbox(mailbox);
}

void LoginThrottle::cancel(Ticket ticket)
{
    const Attempt* a = find(ticket);
    // An attempt still holding start (including one Checking whose mailbox delay is pending) is
    // dropped; one whose check has begun stays.
    if (a && !(a->state == State::Checking && !a->start))
        drop(ticket);
}

void LoginThrottle::abandon(Ticket ticket)
{
    // Dropping records no failure, so an abandoned check leaves every count unchanged.
    drop(ticket);
}

void LoginThrottle::drop(Ticket ticket)
{
    Attempt* a = find(ticket);
    if (!a)
        return;
    const QString mailbox = a->mailbox;
    release(*a);
    remove(ticket);
    pump();
    pumpMailbox(mailbox);
}

void LoginThrottle::release(const Attempt& a)
{
    // Waiting attempts hold no busy marks to free.
    if (a.state == State::Waiting)
        return;
    m_busyPairs.remove(pairKey(a.address, a.mailbox));
    if (a.holdsAddress)
        m_busyAddresses.remove(a.address);
}

void LoginThrottle::remove(Ticket ticket)
{
    m_attempts.removeIf([ticket](const Attempt& a) { return a.ticket == ticket; });
}

void LoginThrottle::forgetQuietRecords()
{
    const qint64 now = m_clock();
    for (QHash<QString, Record>* records : {&m_pairs, &m_addresses, &m_mailboxes})
        records->removeIf([&](const auto& it) { return now - it.value().last > m_limits.forgetAfterMs; });
}

} // namespace msgserver
