#pragma once

#include <QByteArray>
#include <QString>

namespace msgserver {

// The server's Ed25519 key pair, which signs the journal's checkpoints and
// the receipts of its entries (libsodium). The key file holds the public key
// and the secret seed, as text, and is readable by its owner only:
//
//   tamarel-server journal key 1
//   public-key: <64 hex digits>
//   secret-seed: <64 hex digits>
//
// Every failure throws remote::Error with a message for the administrator.
class ServerKey {
public:
    // Reads a key file; refuses one whose halves do not belong together.
    static ServerKey load(const QString& path);
    // Makes a new key and writes it to a file that must not exist yet: the
    // file appears whole, with owner-only permissions, or not at all.
    static ServerKey create(const QString& path);

    ServerKey(const ServerKey& other);
    ServerKey& operator=(const ServerKey& other);
    ~ServerKey();

    const QByteArray& publicKey() const { return m_public; }
    QByteArray sign(const QByteArray& message) const;

    static bool verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature);
    // The SHA-256 of the public key: 32 upper-case hex pairs joined by ':'.
    static QString fingerprint(const QByteArray& publicKey);
    // A public key given as 64 hex digits (or with ':' between pairs), or
    // nothing when the text is not one.
    static QByteArray parsePublicKey(const QString& text);

private:
    ServerKey() = default;
    static ServerKey fromSeed(const QByteArray& seed);

    QByteArray m_public;
    QByteArray m_secret; // libsodium's form: the seed and the public key
};

} // namespace msgserver
