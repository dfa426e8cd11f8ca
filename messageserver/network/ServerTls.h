#pragma once

#include <QDateTime>
#include <QString>

#include <openssl/ssl.h>

#include <memory>

namespace msgserver {

// The server's side of TLS, read once at start from PEM files: the
// certificate, optionally followed by the chain up to its authority, and its
// unencrypted private key. TLS 1.2 at least, with the suites that
// remote::recommendedCiphers() names; 1.3 when the client has it.
struct ServerTls {
    std::shared_ptr<SSL_CTX> context; // for each connection's TlsSession
    QString fingerprint;              // of the certificate, as clients pin it
    QDateTime notAfter;

    // Throws remote::Error with the reason for the administrator: a file
    // that is missing or unreadable, holds no certificate or no usable key,
    // a certificate that has expired or is not valid yet, a key that is not
    // the certificate's.
    static ServerTls load(const QString& certificatePath, const QString& keyPath, const QDateTime& now);
};

// "AB:CD:…" for a certificate digest's bytes: 32 upper-case hex pairs
// joined by ':' for a SHA-256, as clients pin it.
QString fingerprintText(const QByteArray& digest);

} // namespace msgserver
