/*
 * Hashes passwords with libsodium's argon2id string format and makes random 32-byte session
 * tokens, which the server keeps only as their SHA-256. Every libsodium call first makes sure the
 * library was initialised, and throws if it was not.
 */
#include "messageserver/core/PasswordHasher.h"

#include "wire/Error.h"

#include <QCryptographicHash>
#include <sodium.h>

namespace msgserver {

namespace {

constexpr unsigned long long OpsLimit = 2;
// 19 << 20 bytes is 19 MiB.
constexpr size_t MemLimit = size_t(19) << 20;

void initialiseSodium()
{
    // A function-local static, so sodium_init runs once per process even with several threads; a
    // failure is remembered and every later call throws.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw remote::Error(QStringLiteral("libsodium could not be initialised"));
}

} // namespace

QString PasswordHasher::hash(const QString& password)
{
    initialiseSodium();
    const QByteArray utf8 = password.toUtf8();
    char out[crypto_pwhash_STRBYTES];
    // The string holds the salt and limits, so verify needs nothing else.
    if (crypto_pwhash_str(out, utf8.constData(), utf8.size(), OpsLimit, MemLimit) != 0)
        throw remote::Error(QStringLiteral("Out of memory while hashing a password"));
    return QString::fromLatin1(out);
}

bool PasswordHasher::verify(const QString& hash, const QString& password)
{
    initialiseSodium();
    const QByteArray stored = hash.toLatin1();
    const QByteArray utf8 = password.toUtf8();
    // Limits come from the stored string, so older hashes still verify.
    return crypto_pwhash_str_verify(stored.constData(), utf8.constData(), utf8.size()) == 0;
}

const QString& PasswordHasher::dummyHash()
{
    // Made once, at first use, at the cost of one full hash.
    static const QString dummy = hash(QStringLiteral("no mailbox has this password"));
    return dummy;
}

QByteArray newSessionToken()
{
    initialiseSodium();
    QByteArray token(32, Qt::Uninitialized);
    randombytes_buf(token.data(), token.size());
    return token;
}

QByteArray tokenHash(const QByteArray& token)
{
    return QCryptographicHash::hash(token, QCryptographicHash::Sha256);
}

} // namespace msgserver
