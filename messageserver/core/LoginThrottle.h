#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

namespace msgserver {

// Decides when a password check may run, so that guessing is slow and the
// owner is not. The rules, after the authentication guidance of OWASP:
// - attempts at one mailbox from one address run one after another, and so do
//   all attempts of an address with many failures: parallel guesses are no
//   faster than sequential ones;
// - an attempt first waits its own delay, which grows with the failures of
//   its address at that mailbox and of its address at any mailbox;
// - one password check per mailbox runs at a time; attempts from addresses
//   without failures go first and check at once; the others wait, holding
//   the mailbox, a further delay that grows with the mailbox's failures from
//   anywhere but never beyond a couple of seconds;
// - a success clears the failures of its address at that mailbox and the
//   mailbox's own; an address's failures stay until it is quiet for a while;
// - attempts that wait are bounded per mailbox and per address; over that,
//   an attempt is refused.
// The clock and the timer are given, so that tests decide what time it is.
class LoginThrottle {
public:
    struct Limits {
        int freePairFailures = 3;
        int freeAddressFailures = 10;
        int freeMailboxFailures = 10;
        int maxDelayMs = 30000;
        int maxMailboxDelayMs = 2000;
        qint64 forgetAfterMs = 15 * 60 * 1000;
        int maxWaitingPerMailbox = 32;
        int maxWaitingPerAddress = 1024;
    };
    using Clock = std::function<qint64()>; // milliseconds
    using Timer = std::function<void(int delayMs, std::function<void()> then)>;
    using Ticket = quint64;

    LoginThrottle(Clock clock, Timer timer);
    LoginThrottle(Clock clock, Timer timer, const Limits& limits);

    // Queues an attempt; `start` runs when its check may begin. No ticket
    // when too many attempts wait already.
    std::optional<Ticket> request(const QString& address, const QString& mailbox,
                                  std::function<void()> start);
    // The check that `start` began is over.
    void finished(Ticket ticket, bool succeeded);
    // The attempt is no longer wanted (its connection went away). A check
    // that has begun keeps its place until it is over.
    void cancel(Ticket ticket);
    // The check that began could not be made (a storage failure): it counts
    // neither way.
    void abandon(Ticket ticket);

    // Checks that run now for a mailbox, and the most that ever ran at once
    // for any one mailbox.
    int checking(const QString& mailbox) const;
    int mostAtOnce() const { return m_mostAtOnce; }

    // The delays as they stand, for the documentation's tables and tests.
    int ownDelayMs(const QString& address, const QString& mailbox);
    int mailboxDelayMs(const QString& mailbox);

private:
    enum class State { Waiting, Delaying, Ready, Checking };
    struct Attempt {
        Ticket ticket;
        QString address;
        QString mailbox;
        std::function<void()> start;
        State state = State::Waiting;
        bool clean = false;
        bool holdsAddress = false;
    };
    struct Record {
        int failures = 0;
        qint64 last = 0;
    };

    Attempt* find(Ticket ticket);
    int failuresOf(QHash<QString, Record>& records, const QString& key);
    static QString pairKey(const QString& address, const QString& mailbox);
    bool flagged(const QString& address);
    void pump();
    void pumpMailbox(const QString& mailbox);
    void ready(Ticket ticket);
    void release(const Attempt& attempt);
    void drop(Ticket ticket);
    void remove(Ticket ticket);
    void forgetQuietRecords();

    Clock m_clock;
    Timer m_timer;
    Limits m_limits;
    Ticket m_next = 1;
    QList<Attempt> m_attempts; // in arrival order
    QHash<QString, int> m_busyPairs;
    QHash<QString, int> m_busyAddresses;
    QHash<QString, Record> m_pairs;
    QHash<QString, Record> m_addresses;
    QHash<QString, Record> m_mailboxes;
    int m_mostAtOnce = 0;
};

} // namespace msgserver
