#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace msgserver {

// The last selecting call of each provider. Providers evaluate it anew on
// every fetch.
struct Selections {
    std::optional<QString> messages;
    std::optional<QString> unread;
    std::optional<int> document;
    std::optional<int> community;
    bool administrator = false;

    QByteArray toCbor() const;
    static Selections fromCbor(const QByteArray& bytes);
};

// What a connection knows about its client. A signed-in client has a stored
// session, which a later connection can continue by presenting its token.
// The connection owns it; a request works on a copy and hands back the new
// state with its answer.
struct SessionContext {
    int community = 0; // of the port the connection came in on
    QString peer;
    QString mailbox; // the validated mailbox; empty before a login
    QByteArray tokenHash;
    Selections selections;
    qint64 lastSaved = 0; // when the session's expiry was last pushed forward (seconds)

    bool signedIn() const { return !mailbox.isEmpty(); }
};

} // namespace msgserver
