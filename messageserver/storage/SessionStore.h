#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace msgserver {

class StorageConnection;

struct StoredSession {
    QByteArray tokenHash;
    QString mailbox;
    int community = 0;
    QByteArray selections; // CBOR, owned by the session logic
    qint64 expiresAt = 0;  // seconds since the epoch
};

// Sessions of signed-in clients, by the hash of their token. Only `insert`
// creates one: the updates change a session that still exists and has not
// expired, and say whether there was one.
class SessionStore {
public:
    explicit SessionStore(StorageConnection& connection) : m_connection(connection) {}

    void insertSession(const StoredSession& session);
    std::optional<StoredSession> session(const QByteArray& tokenHash, qint64 now);
    bool touchSession(const QByteArray& tokenHash, qint64 expiresAt, qint64 now);
    bool saveSelections(const QByteArray& tokenHash, const QByteArray& selections, qint64 expiresAt,
                        qint64 now);
    void deleteSession(const QByteArray& tokenHash);
    // Ends every session of the mailbox but the one kept (none when empty).
    void deleteOtherSessions(const QString& mailbox, const QByteArray& keepTokenHash = QByteArray());
    // Sessions ended by their expiry, and the requests of sessions that are
    // gone.
    void purgeExpiredSessions(qint64 now);

    // A member's access named by a request of the client's own: recorded
    // as the entry at `seq`, unless the client gave up on the request first.
    // Says whether it may be recorded.
    bool claimAccessRequest(const QByteArray& tokenHash, const QByteArray& request, qint64 seq, qint64 now);
    // What became of the request: the entry's place when it was recorded,
    // nothing when it was not; from now on it never will be.
    std::optional<qint64> settleAccessRequest(const QByteArray& tokenHash, const QByteArray& request,
                                              qint64 now);

private:
    StorageConnection& m_connection;
};

} // namespace msgserver
