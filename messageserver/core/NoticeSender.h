#pragma once

#include "messageserver/mail/NoticeMail.h"
#include "messageserver/mail/SmtpClient.h"
#include "messageserver/storage/NoticeStore.h"

#include <QSet>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace msgserver {

class Database;
class WriteQueue;

// How `serve` sends the e-mail notices (docs/server.md, "E-mail notices").
struct NoticeSettings {
    RelaySettings relay;
    NoticeTexts texts = NoticeTexts::defaults();
    int connections = 8;     // to the relay at once
    int maxAttempts = 30;    // a notice fails after this many attempts
    int firstDelaySecs = 60; // the wait after the first failed attempt, doubled after each
    int maxDelaySecs = 3600; // the longest wait between attempts
    int pollMs = 2000;       // how often the outbox is looked at for new notices

    // The wait before the next attempt after `attempts` failed ones.
    qint64 delayMs(int attempts) const;
};

// The sender of e-mail notices: a thread that takes the pending notices from
// the outbox in the order of their next attempt and hands them to one thread
// per connection to the relay. Of the servers on one database only one sends,
// the one that holds the sender's role (SenderRole); the others wait for it.
//
// Every outcome is written through the server's writer, and a connection
// sends its next mail only once the outcome of its last is on disk: after a
// crash, the only notices that may go out twice are those whose data had
// reached the relay and whose acceptance was not yet on disk, at most one
// per connection. Each carries the same Message-ID on every attempt.
//
// A notice the relay accepts is marked sent and recorded in the journal, in
// one transaction. One it refuses for good (5xx to its recipient or data)
// fails at once; one it refuses for now (4xx) waits its turn again, later
// each time. A connection that fails while others get through (a relay that
// takes fewer connections at once) puts its notice back and rests. When the
// relay cannot be reached at all, every due notice counts an attempt and
// waits, for as long as the failures in a row grow; a notice fails after its
// last attempt.
class NoticeSender {
public:
    NoticeSender(const QString& databasePath, WriteQueue& writes, const NoticeSettings& settings);
    // Stops: mails whose data is out get their answer and are recorded, the
    // others are given up and stay pending.
    ~NoticeSender();
    NoticeSender(const NoticeSender&) = delete;
    NoticeSender& operator=(const NoticeSender&) = delete;

private:
    struct Attempt {
        DueNotice notice;
        SendResult result;
    };

    void coordinate();
    void take(Database& db, NoticeCursor& cursor, qint64& idleUntil);
    void deferAll(int& failuresInRow);
    void dropQueue(); // with the mutex held
    void deliver();
    bool settle(const Attempt& done);
    void rest(const QString& answer, bool& said);
    SendResult attempt(SmtpClient& client, const DueNotice& notice);
    void record(const Attempt& attempt);
    // Runs a write on the server's writer and waits for its commit.
    bool write(const std::function<void(Database&)>& work);

    QString m_databasePath;
    WriteQueue& m_writes;
    NoticeSettings m_settings;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<DueNotice> m_queue;
    QSet<qint64> m_known; // queued or being sent
    // Notices whose outcome was written after the outbox read numbered as
    // the value began: that read may still show them due, so it skips them.
    QHash<qint64, quint64> m_settled;
    quint64 m_reads = 0; // outbox reads begun
    int m_busy = 0;
    bool m_relayFailed = false; // the relay could not be reached: nothing more is sent until all wait
    bool m_relayUp = false;     // a notice went through since the coordinator last looked
    qint64 m_lastAcceptedMs = 0;
    QString m_relayAnswer;
    std::atomic<bool> m_stopping{false};

    std::thread m_coordinator;
    std::vector<std::thread> m_connections;
};

} // namespace msgserver
