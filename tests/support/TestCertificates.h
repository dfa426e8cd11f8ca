#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>

// Keys and certificates made by the test itself, never a real one: an
// authority, certificates it signs (also through an intermediate), and
// self-signed ones, valid, expired or not valid yet.
namespace TestCertificates {

struct Request {
    QStringList names;      // DNS names or IP addresses; the first is the common name
    int validFromDays = -1; // from now; negative for the past
    int validToDays = 30;
    bool authority = false; // may sign others
    bool rsa = false;       // an RSA key instead of ECDSA P-256
};

class Made {
public:
    QByteArray certificatePem; // the certificate alone
    QByteArray chainPem;       // the intermediates above it, not the root
    QByteArray keyPem;

    // "AB:CD:…", as tls show prints it.
    QString fingerprint() const;
    // The key in PEM, encrypted with a passphrase.
    QByteArray encryptedKeyPem(const QByteArray& passphrase) const;
    // Writes the certificate with its chain, and the key.
    void save(const QString& certificatePath, const QString& keyPath) const;

    std::shared_ptr<void> key;  // EVP_PKEY
    std::shared_ptr<void> cert; // X509
    bool selfSigned = false;
};

// Signed by `issuer`, or by itself when there is none.
Made make(const Request& request, const Made* issuer = nullptr);

} // namespace TestCertificates
