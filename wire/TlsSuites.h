#pragma once

#include <QList>
#include <QSslCipher>

struct ssl_ctx_st;

namespace remote {

// The suites that client and server offer and accept: TLS 1.3's, and for
// TLS 1.2 only those with an ephemeral elliptic-curve key exchange and an
// AEAD cipher (AES-GCM, ChaCha20-Poly1305): no CBC, no static RSA, no PSK.
QList<QSslCipher> recommendedCiphers();

// Puts TLS 1.2 as the least version and the recommended suites on an
// OpenSSL context; false when this OpenSSL has none of them.
bool useRecommendedSuites(ssl_ctx_st* context);

} // namespace remote
