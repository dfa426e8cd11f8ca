#pragma once

#include <QByteArray>
#include <QString>

namespace msgserver {

// argon2id password hashes (libsodium), at OWASP's minimum of 19 MiB and two
// passes. The calls are slow on purpose; the server runs them off its event
// loop, a few at a time.
class PasswordHasher {
public:
    static QString hash(const QString& password);
    static bool verify(const QString& hash, const QString& password);

    // A hash of no real password, verified for unknown mailboxes so that the
    // answer's timing does not tell them apart.
    static const QString& dummyHash();
};

// A random session token and the hash under which the server stores it.
QByteArray newSessionToken();
QByteArray tokenHash(const QByteArray& token);

} // namespace msgserver
