/*
 * Loads the server's certificate chain and unencrypted key from PEM files and builds the OpenSSL
 * server context that connections share. load checks in order: a TLS backend, a readable and
 * parseable certificate, its dates against the given time, a key readable without a passphrase and
 * matching the certificate; only then is the context made, and the certificate's SHA-256
 * fingerprint and UTC expiry recorded. Every failure throws remote::Error with a message for the
 * administrator, and OpenSSL's error queue is cleared after each call so a later
 * ERR_peek_last_error does not see leftovers.
 */
#include "messageserver/network/ServerTls.h"

#include "wire/Error.h"
#include "wire/TlsSuites.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslSocket>
#include <QStringList>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

using remote::Error;

namespace msgserver {

namespace {

// A cap of 1 MiB on each PEM file read.
constexpr qint64 MaxPemBytes = 1 << 20;

// Adapts an OpenSSL free function into a unique_ptr deleter, so each handle is freed on every
// exit, a throw included.
template <typename T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Context = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;

QByteArray readPem(const QString& path, const char* what)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(
            QStringLiteral("Cannot read the %1 %2: %3").arg(QLatin1String(what), path, file.errorString()));
    // One byte past the cap is requested so a file of exactly 1 MiB passes while a larger one is
    // detected.
    const QByteArray pem = file.read(MaxPemBytes + 1);
    if (pem.size() > MaxPemBytes)
        throw Error(QStringLiteral("%1 is larger than a %2 file can be").arg(path, QLatin1String(what)));
    return pem;
}

// Never asks for a passphrase: a key that needs one cannot be read unattended.
int noPassphrase(char*, int, int, void*)
{
    // Returning -1 makes OpenSSL's PEM readers fail on an encrypted block instead of prompting.
    return -1;
}

Key readKey(const QString& path)
{
    const QByteArray pem = readPem(path, "key");
    Bio bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    // A failed BIO allocation yields no key and so the same error as a bad file.
    Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
    ERR_clear_error();
    if (!key)
        throw Error(QStringLiteral("%1 holds no private key in PEM form, or one protected by a passphrase "
                                   "(the server needs it unencrypted, readable by its own group only)")
                        .arg(path));
    return key;
}

bool keyMatches(const QSslCertificate& certificate, EVP_PKEY* key)
{
    const QByteArray der = certificate.toDer();
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
    // The certificate Qt parsed is turned into an OpenSSL X509 through DER so
    // X509_check_private_key can compare it with the key.
    Cert cert(d2i_X509(nullptr, &bytes, long(der.size())));
    const bool matches = cert && X509_check_private_key(cert.get(), key) == 1;
    ERR_clear_error();
    return matches;
}

void checkDates(const QSslCertificate& certificate, const QString& path, const QDateTime& now)
{
    if (certificate.expiryDate() < now)
        throw Error(QStringLiteral("The certificate %1 expired on %2: renew it, or make a new one with "
                                   "'tamarel-server tls self-signed'")
                        .arg(path, certificate.expiryDate().toUTC().toString(Qt::ISODate)));
    if (certificate.effectiveDate() > now)
        throw Error(QStringLiteral("The certificate %1 is not valid before %2 (is the clock right?)")
                        .arg(path, certificate.effectiveDate().toUTC().toString(Qt::ISODate)));
}

// The certificate first, then its chain, as the file has them.
void useChain(SSL_CTX* context, const QByteArray& pem, const QString& path)
{
    Bio bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    bool first = true;
    // Certificates are read one after another until a read fails, at the end of the text or at a
    // block that is not a certificate; the first becomes the leaf, the rest the chain. Both calls
    // take their own reference, so each Cert is freed at the end of its turn.
    while (bio) {
        Cert cert(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
        if (!cert)
            break;
        const bool used = first ? SSL_CTX_use_certificate(context, cert.get()) == 1
                                : SSL_CTX_add1_chain_cert(context, cert.get()) == 1;
        if (!used) {
            ERR_clear_error();
            throw Error(QStringLiteral("TLS cannot use the certificates of %1").arg(path));
        }
        first = false;
    }
    // The read that ends the loop leaves an error on OpenSSL's queue.
    ERR_clear_error();
}

// TLS 1.2 at least; its suites and TLS 1.3's are the recommended ones, the
// server's order preferred.
void useRecommendedSuites(SSL_CTX* context)
{
    if (!remote::useRecommendedSuites(context))
        throw Error(QStringLiteral("This OpenSSL has none of the recommended TLS suites"));
    SSL_CTX_set_options(context,
                        SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // No client certificate is requested.
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
}

std::shared_ptr<SSL_CTX> makeContext(const QByteArray& chainPem, const QString& certificatePath,
                                     EVP_PKEY* key)
{
    Context context(SSL_CTX_new(TLS_server_method()));
    if (!context) {
        ERR_clear_error();
        throw Error(QStringLiteral("OpenSSL cannot make a TLS context (out of memory?)"));
    }
    useRecommendedSuites(context.get());
    useChain(context.get(), chainPem, certificatePath);
    // That the key is the certificate's was checked before, with the reason for the administrator.
    if (SSL_CTX_use_PrivateKey(context.get(), key) != 1) {
        ERR_clear_error();
        throw Error(QStringLiteral("TLS cannot use the key for %1").arg(certificatePath));
    }
    // Ownership moves from the unique_ptr into a shared_ptr with the same free function, so
    // sessions can share the context.
    return std::shared_ptr<SSL_CTX>(context.release(), SSL_CTX_free);
}

} // namespace

QString fingerprintText(const QByteArray& digest)
{
    return QString::fromLatin1(digest.toHex(':').toUpper());
}

ServerTls ServerTls::load(const QString& certificatePath, const QString& keyPath, const QDateTime& now)
{
    if (!QSslSocket::supportsSsl())
        throw Error(QStringLiteral("This Qt has no TLS backend (its OpenSSL plugin and libssl are needed)"));
    const QByteArray chainPem = readPem(certificatePath, "certificate");
    const QList<QSslCertificate> chain = QSslCertificate::fromData(chainPem, QSsl::Pem);
    // fromData gives an empty list when the text holds no certificate.
    if (chain.isEmpty() || chain.first().isNull())
        throw Error(QStringLiteral("%1 holds no PEM certificate").arg(certificatePath));
    const QSslCertificate& certificate = chain.first();
    checkDates(certificate, certificatePath, now);
    Key key = readKey(keyPath);
    if (!keyMatches(certificate, key.get()))
        throw Error(
            QStringLiteral("The key %1 does not belong to the certificate %2").arg(keyPath, certificatePath));

    ServerTls tls;
    // The context takes its own reference to the key, so Key can be freed when load returns.
    tls.context = makeContext(chainPem, certificatePath, key.get());
    tls.fingerprint = fingerprintText(certificate.digest(QCryptographicHash::Sha256));
    tls.notAfter = certificate.expiryDate().toUTC();
    return tls;
}

} // namespace msgserver
