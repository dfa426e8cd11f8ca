#include "messageserver/network/ServerTls.h"

#include "remote/Error.h"
#include "remote/TlsPolicy.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

using remote::Error;

namespace msgserver {

namespace {

constexpr qint64 MaxPemBytes = 1 << 20;

template <typename T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

QByteArray readPem(const QString& path, const char* what)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(
            QStringLiteral("Cannot read the %1 %2: %3").arg(QLatin1String(what), path, file.errorString()));
    const QByteArray pem = file.read(MaxPemBytes + 1);
    if (pem.size() > MaxPemBytes)
        throw Error(QStringLiteral("%1 is larger than a %2 file can be").arg(path, QLatin1String(what)));
    return pem;
}

// Never asks for a passphrase: a key that needs one cannot be read unattended.
int noPassphrase(char*, int, int, void*)
{
    return -1;
}

Key readKey(const QString& path)
{
    const QByteArray pem = readPem(path, "key");
    Bio bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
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

} // namespace

QString fingerprintText(const QByteArray& digest)
{
    return QString::fromLatin1(digest.toHex(':').toUpper());
}

ServerTls ServerTls::load(const QString& certificatePath, const QString& keyPath, const QDateTime& now)
{
    if (!QSslSocket::supportsSsl())
        throw Error(QStringLiteral("This Qt has no TLS backend (its OpenSSL plugin and libssl are needed)"));
    const QList<QSslCertificate> chain =
        QSslCertificate::fromData(readPem(certificatePath, "certificate"), QSsl::Pem);
    if (chain.isEmpty() || chain.first().isNull())
        throw Error(QStringLiteral("%1 holds no PEM certificate").arg(certificatePath));
    const QSslCertificate& certificate = chain.first();
    checkDates(certificate, certificatePath, now);
    Key key = readKey(keyPath);
    if (!keyMatches(certificate, key.get()))
        throw Error(
            QStringLiteral("The key %1 does not belong to the certificate %2").arg(keyPath, certificatePath));

    ServerTls tls;
    tls.configuration = QSslConfiguration::defaultConfiguration();
    tls.configuration.setProtocol(QSsl::TlsV1_2OrLater);
    tls.configuration.setCiphers(remote::recommendedCiphers());
    tls.configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    tls.configuration.setLocalCertificateChain(chain);
    // Qt takes the key over as it is, whatever its algorithm.
    tls.configuration.setPrivateKey(QSslKey(Qt::HANDLE(key.release()), QSsl::PrivateKey));
    tls.fingerprint = fingerprintText(certificate.digest(QCryptographicHash::Sha256));
    tls.notAfter = certificate.expiryDate().toUTC();
    return tls;
}

} // namespace msgserver
