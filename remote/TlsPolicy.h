#pragma once

#include "remote/TlsStream.h"
#include "wire/TlsSuites.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QSslCipher>
#include <QString>
#include <memory>

class QSslSocket;
struct ssl_ctx_st;

namespace remote {

// How the client protects its connection to the server. Chosen from the
// settings before every opening; a refused certificate never falls back to
// clear text.
struct TlsPolicy {
    enum class Mode {
        Plain,    // clear text: a loopback server, or one the settings exempt
        Verified, // TLS, checked against the trusted authorities and the host name
        Pinned,   // TLS with exactly the certificate of `fingerprint`, whoever signed it
    };
    Mode mode = Mode::Plain;
    QByteArray fingerprint; // Pinned: SHA-256 of the certificate's DER form, 32 bytes

    // The policy for a server at `host`, from the settings' `huella` (a
    // SHA-256 fingerprint in hex, with or without colons, any case) and
    // `cifrado` ("Si" or "No"; empty when not set). A fingerprint always means
    // TLS; so does "Si"; "No" allows clear text beyond loopback; with neither,
    // only a loopback host is spoken to in clear text. Throws TlsError, in
    // Spanish, for a value that is neither.
    static TlsPolicy choose(const QString& host, const QString& huella, const QString& cifrado);
};

// A literal loopback address (127.0.0.0/8, ::1) or "localhost".
bool isLoopbackHost(const QString& host);

// A socket that opens an encrypted connection under the policy: the client's
// TLS settings, and a pinned certificate accepted for being the one pinned.
// Throws TlsError when this machine cannot encrypt. (For the keep-alive,
// which waits in the event loop; calls go through connectEncrypted().)
std::unique_ptr<QSslSocket> encryptedSocket(const TlsPolicy& policy);

// After the handshake: whether the server's certificate is the one the
// policy asks for (a pinned one, even when an authority vouches for another).
bool peerAccepted(const QSslSocket& socket, const TlsPolicy& policy);

// Opens a TLS connection to host:port and checks the server's certificate
// as the policy says, during the handshake: a refused one ends it before the
// caller can send anything. Throws ConnectionError when the server cannot be
// reached before the deadline, and TlsError with the reason in Spanish when
// the certificate is refused or the handshake fails.
std::unique_ptr<TlsStream> connectEncrypted(const QString& host, quint16 port, const TlsPolicy& policy,
                                            QDeadlineTimer deadline);

// Tests trust exactly the authorities in this PEM file instead of the
// system's store; an empty path restores the system's store.
void setTrustedAuthoritiesForTesting(const QString& caFile);

} // namespace remote
