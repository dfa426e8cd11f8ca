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
    void purgeExpiredSessions(qint64 now);

    // What became of a member's access named by a request of the client's
    // own: the entry's place when the session's mailbox recorded it since the
    // session began (0 for an entry without one); nothing when it did not.
    // Either way the session gives the request up from now on, so that an
    // access so named is never recorded after. Needs the writer's turn on the
    // journal (the log locked), and its held entries written.
    std::optional<qint64> settleAccessRequest(const QByteArray& tokenHash, const QByteArray& request);
    // Whether the session has given the request up; how many it has.
    bool requestAbandoned(const QByteArray& tokenHash, const QByteArray& request);
    int abandonedRequests(const QByteArray& tokenHash);
    // How a session keeps the requests it gave up, and the pattern that
    // finds one among them (one that finds none for no request).
    static QString abandonedMark(const QByteArray& request);
    static QString abandonedPattern(const QByteArray& request);

private:
    StorageConnection& m_connection;
};

} // namespace msgserver
