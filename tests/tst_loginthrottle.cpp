#include "messageserver/core/LoginThrottle.h"

#include <QTest>

#include <map>

using msgserver::LoginThrottle;

namespace {

// A clock that moves only when told, and timers that fire as it moves.
class FakeTime {
public:
    qint64 now = 0;

    LoginThrottle::Clock clock()
    {
        return [this] {
            return now;
        };
    }
    LoginThrottle::Timer timer()
    {
        return [this](int delayMs, std::function<void()> then) {
            m_due.emplace(now + delayMs, then);
        };
    }
    // Runs every timer due up to `until`, in order of time.
    void runUntil(qint64 until)
    {
        while (!m_due.empty() && m_due.begin()->first <= until) {
            auto it = m_due.begin();
            now = std::max(now, it->first);
            auto then = it->second;
            m_due.erase(it);
            then();
        }
        now = std::max(now, until);
    }
    // Runs timers until none is left; the clock stops at the last one.
    void runAll()
    {
        while (!m_due.empty())
            runUntil(m_due.begin()->first);
    }

private:
    std::multimap<qint64, std::function<void()>> m_due;
};

constexpr int CheckMs = 100; // what a password check takes here

// Attempts whose checks take CheckMs and fail or succeed as told.
struct Attempts {
    FakeTime& time;
    LoginThrottle& throttle;
    QMap<QString, qint64> startedAt; // by label

    bool add(const QString& label, const QString& address, const QString& mailbox, bool correct)
    {
        auto ticket = std::make_shared<LoginThrottle::Ticket>();
        const auto started = throttle.request(address, mailbox, [=] {
            startedAt[label] = time.now;
            time.timer()(CheckMs, [=] { throttle.finished(*ticket, correct); });
        });
        if (started)
            *ticket = *started;
        return started.has_value();
    }
};

} // namespace

class TestLoginThrottle : public QObject {
    Q_OBJECT

private slots:
    void delaysGrowWithFailures()
    {
        FakeTime time;
        LoginThrottle throttle(time.clock(), time.timer());
        Attempts attempts{time, throttle, {}};
        QList<int> delays;
        for (int i = 0; i < 8; ++i) {
            delays << throttle.ownDelayMs(QStringLiteral("10.0.0.1"), QStringLiteral("A0870001"));
            attempts.add(QString::number(i), QStringLiteral("10.0.0.1"), QStringLiteral("A0870001"), false);
            time.runAll();
        }
        QCOMPARE(delays, QList<int>({0, 0, 0, 0, 1000, 2000, 4000, 8000}));
        // Another mailbox from the same address, and the same mailbox from
        // another address, start free; the address's failures count on.
        QCOMPARE(throttle.ownDelayMs(QStringLiteral("10.0.0.1"), QStringLiteral("B")), 0);
        QCOMPARE(throttle.ownDelayMs(QStringLiteral("10.0.0.2"), QStringLiteral("A0870001")), 0);
        // After a quiet spell everything is forgotten.
        time.runUntil(time.now + 16 * 60 * 1000);
        QCOMPARE(throttle.ownDelayMs(QStringLiteral("10.0.0.1"), QStringLiteral("A0870001")), 0);
    }

    // Forty guesses sent at once take as long as forty sent one by one.
    void parallelGuessesAreNoFasterThanSequentialOnes()
    {
        // The time all guesses took, and the most checks at once.
        const auto run = [](bool parallel) {
            FakeTime time;
            LoginThrottle throttle(time.clock(), time.timer());
            Attempts attempts{time, throttle, {}};
            for (int i = 0; i < 20; ++i) {
                attempts.add(QString::number(i), QStringLiteral("10.0.0.1"), QStringLiteral("M"), false);
                if (!parallel)
                    time.runAll();
            }
            time.runAll();
            return std::pair{time.now, throttle.mostAtOnce()};
        };
        const auto together = run(true);
        QCOMPARE(together, run(false));
        QCOMPARE(together.second, 1);
        QVERIFY(together.first > 60000);
    }

    void oneCheckPerMailboxAtATime()
    {
        FakeTime time;
        LoginThrottle throttle(time.clock(), time.timer());
        Attempts attempts{time, throttle, {}};
        for (int i = 0; i < 30; ++i)
            attempts.add(QString::number(i), QStringLiteral("10.0.%1.1").arg(i), QStringLiteral("M"), false);
        attempts.add(QStringLiteral("other"), QStringLiteral("10.9.9.9"), QStringLiteral("N"), true);
        time.runAll();
        QCOMPARE(throttle.mostAtOnce(), 1);
        QCOMPARE(attempts.startedAt.size(), 31);
        QCOMPARE(attempts.startedAt.value(QStringLiteral("other")), 0); // another mailbox does not wait
    }

    // Guesses from many addresses, some still waiting, do not hold the owner
    // back by more than a couple of seconds.
    void ownerFromACleanAddressIsNotHeld()
    {
        FakeTime time;
        LoginThrottle throttle(time.clock(), time.timer());
        Attempts attempts{time, throttle, {}};
        for (int i = 0; i < 12; ++i)
            attempts.add(QStringLiteral("guess%1").arg(i), QStringLiteral("10.0.0.%1").arg(i % 3),
                         QStringLiteral("M"), false);
        time.runAll();
        for (int i = 0; i < 20; ++i)
            attempts.add(QStringLiteral("more%1").arg(i), QStringLiteral("10.0.0.%1").arg(i % 3),
                         QStringLiteral("M"), false);
        time.runUntil(time.now + 500);
        const qint64 asked = time.now;
        QVERIFY(
            attempts.add(QStringLiteral("owner"), QStringLiteral("192.168.1.5"), QStringLiteral("M"), true));
        time.runUntil(time.now + 10000);
        QVERIFY(attempts.startedAt.contains(QStringLiteral("owner")));
        QVERIFY2(attempts.startedAt.value(QStringLiteral("owner")) - asked <= 2000 + CheckMs,
                 qPrintable(QString::number(attempts.startedAt.value(QStringLiteral("owner")) - asked)));
        time.runAll();
        QCOMPARE(throttle.mostAtOnce(), 1);
    }

    // One password tried across many mailboxes: the address slows down, and
    // a success at its own mailbox does not clear that.
    void aSuccessClearsOnlyItsOwnFailures()
    {
        FakeTime time;
        LoginThrottle throttle(time.clock(), time.timer());
        Attempts attempts{time, throttle, {}};
        for (int i = 0; i < 14; ++i) {
            attempts.add(QString::number(i), QStringLiteral("10.0.0.1"), QStringLiteral("M%1").arg(i), false);
            time.runAll();
        }
        QVERIFY(throttle.ownDelayMs(QStringLiteral("10.0.0.1"), QStringLiteral("M99")) > 0);
        attempts.add(QStringLiteral("own"), QStringLiteral("10.0.0.1"), QStringLiteral("MINE"), true);
        time.runAll();
        QVERIFY(throttle.ownDelayMs(QStringLiteral("10.0.0.1"), QStringLiteral("M99")) > 0);
        QCOMPARE(throttle.ownDelayMs(QStringLiteral("10.0.0.2"), QStringLiteral("M99")), 0);
    }

    void waitingAttemptsAreBounded()
    {
        FakeTime time;
        LoginThrottle throttle(time.clock(), time.timer());
        Attempts attempts{time, throttle, {}};
        int admitted = 0;
        for (int i = 0; i < 40; ++i)
            admitted += attempts.add(QString::number(i), QStringLiteral("10.0.%1.1").arg(i),
                                     QStringLiteral("M"), false);
        QCOMPARE(admitted, LoginThrottle::Limits{}.maxWaitingPerMailbox);
        // A dropped attempt frees its place and never starts.
        auto ticket =
            throttle.request(QStringLiteral("10.1.1.1"), QStringLiteral("Z"), [] { QFAIL("started"); });
        QVERIFY(ticket);
        throttle.cancel(*ticket);
        time.runAll();
        QCOMPARE(throttle.checking(QStringLiteral("Z")), 0);
    }
};

QTEST_GUILESS_MAIN(TestLoginThrottle)
#include "tst_loginthrottle.moc"
