#pragma once

#include "remote/Protocol.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <optional>

namespace msgserver {

struct Mailbox {
    QString code;
    int community = 0;
    QString owner;
    QString language;
    QString passwordHash;
};

struct NewMessage {
    QString mailbox;
    QString subject;
    QString body;
    QDateTime generated;
    QString type; // C, R, N or A
    QString property;
    QString employee;
};

struct JournalEntry {
    qint64 id = 0;
    QDateTime at;
    int reason = 0;
    int message = 0;
    QString mailbox;
    QString peer;
};

struct JournalFilter {
    QString mailbox;
    std::optional<int> message;
    std::optional<int> reason;
};

struct StoredSession {
    QByteArray tokenHash;
    QString mailbox;
    int community = 0;
    QByteArray selections; // CBOR, owned by the session logic
    qint64 expiresAt = 0;  // seconds since the epoch
};

// The server's storage: one SQLite file (WAL, durable commits), migrated to
// the current schema when opened. Every failure throws remote::Error.
class Database {
public:
    static constexpr int SchemaVersion = 1;

    explicit Database(const QString& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Communities and the administrator record.
    void addCommunity(int number, const QString& name, const QString& information);
    bool hasCommunity(int number);
    QList<int> communities();
    void setAdministrator(const QString& name, const QString& information);

    // Mailboxes.
    void addMailbox(const Mailbox& mailbox);
    std::optional<Mailbox> mailbox(const QString& code);
    QStringList mailboxesOf(int community);
    void setPasswordHash(const QString& code, const QString& hash);

    // Messages: one row per mailbox; returns the new message numbers.
    QList<int> publish(const QStringList& mailboxes, const NewMessage& message, const QString& documentName,
                       const QByteArray& pdf);
    bool messageBelongsTo(int message, const QString& mailbox);

    // The access journal.
    void addJournalEntry(int reason, int message, const QString& mailbox, const QString& peer);
    QList<JournalEntry> journal(const JournalFilter& filter);

    // Sessions of signed-in clients.
    void saveSession(const StoredSession& session);
    std::optional<StoredSession> session(const QByteArray& tokenHash, qint64 now);
    void deleteSession(const QByteArray& tokenHash);
    void deleteOtherSessions(const QString& mailbox, const QByteArray& keepTokenHash);
    void purgeExpiredSessions(qint64 now);

    // What the providers deliver.
    remote::protocol::RowSet messages(const QString& mailbox, bool unreadOnly);
    remote::protocol::RowSet document(int message);
    remote::protocol::RowSet community(int number);
    remote::protocol::RowSet administrator();

    // Runs work in one transaction; rolls back when it throws.
    void transaction(const std::function<void()>& work);

private:
    void migrate();
    QSqlDatabase m_db;
    QString m_connectionName;
    int m_transactionDepth = 0;
};

} // namespace msgserver
