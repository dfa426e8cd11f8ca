#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>

namespace msgserver {

// Growing delays for failed logins, per mailbox and per peer address: none for
// the first few failures, then doubling up to a cap. Forgotten after a quiet
// spell.
class LoginThrottle {
public:
    static constexpr int FreeFailures = 5;
    static constexpr int MaxDelayMs = 30000;
    static constexpr qint64 ForgetAfterSecs = 15 * 60;

    // Milliseconds to wait before answering a login for this mailbox and peer.
    int delayMs(const QString& mailbox, const QString& peer, const QDateTime& now);
    void failed(const QString& mailbox, const QString& peer, const QDateTime& now);
    void succeeded(const QString& mailbox, const QString& peer);

private:
    struct Record {
        int failures = 0;
        QDateTime last;
    };
    int delayFor(QHash<QString, Record>& records, const QString& key, const QDateTime& now);
    QHash<QString, Record> m_byMailbox;
    QHash<QString, Record> m_byPeer;
};

} // namespace msgserver
