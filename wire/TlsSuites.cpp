#include "wire/TlsSuites.h"

#include <QSsl>
#include <QSslConfiguration>
#include <QStringList>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>

namespace remote {

QList<QSslCipher> recommendedCiphers()
{
    QList<QSslCipher> chosen;
    const QList<QSslCipher> supported = QSslConfiguration::supportedCiphers();
    for (const QSslCipher& cipher : supported) {
        const QString name = cipher.name();
        const bool ephemeralEc = name.startsWith(u"ECDHE-ECDSA-") || name.startsWith(u"ECDHE-RSA-");
        const bool aead = name.contains(u"-GCM-") || name.endsWith(u"-CHACHA20-POLY1305");
        if (cipher.protocol() == QSsl::TlsV1_3 || (ephemeralEc && aead))
            chosen.append(cipher);
    }
    // AES-128-GCM first: the key exchange and the certificates give 128-bit
    // security, and AES-256's four more rounds would cost both ends a sixth
    // more processor time for nothing beyond it. ChaCha20 last, for
    // processors without AES instructions.
    const auto rank = [](const QSslCipher& cipher) {
        const QString name = cipher.name();
        if (name.contains(u"AES128-GCM") || name.contains(u"AES_128_GCM"))
            return 0;
        if (name.contains(u"AES256-GCM") || name.contains(u"AES_256_GCM"))
            return 1;
        return 2;
    };
    std::stable_sort(chosen.begin(), chosen.end(),
                     [&](const QSslCipher& a, const QSslCipher& b) { return rank(a) < rank(b); });
    return chosen;
}

bool useRecommendedSuites(SSL_CTX* context)
{
    QStringList tls12;
    QStringList tls13;
    for (const QSslCipher& cipher : recommendedCiphers())
        (cipher.protocol() == QSsl::TlsV1_3 ? tls13 : tls12).append(cipher.name());
    const bool set =
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
        SSL_CTX_set_cipher_list(context, tls12.join(u':').toLatin1().constData()) == 1 &&
        (tls13.isEmpty() || SSL_CTX_set_ciphersuites(context, tls13.join(u':').toLatin1().constData()) == 1);
    ERR_clear_error();
    return set;
}

} // namespace remote
