#include "TestCertificates.h"

#include <QFile>
#include <QHostAddress>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace TestCertificates {

namespace {

EVP_PKEY* keyOf(const Made& m)
{
    return static_cast<EVP_PKEY*>(m.key.get());
}

X509* certOf(const Made& m)
{
    return static_cast<X509*>(m.cert.get());
}

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(what);
}

QByteArray bioBytes(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, qsizetype(size));
}

template <typename Write> QByteArray pem(Write&& write)
{
    BIO* bio = BIO_new(BIO_s_mem());
    check(write(bio) == 1, "cannot write PEM");
    const QByteArray bytes = bioBytes(bio);
    BIO_free(bio);
    return bytes;
}

void addExtension(X509* cert, X509* issuer, int nid, const QByteArray& value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.constData());
    check(extension && X509_add_ext(cert, extension, -1) == 1, "cannot add an extension");
    X509_EXTENSION_free(extension);
}

QByteArray alternativeNames(const QStringList& names)
{
    QStringList entries;
    for (const QString& name : names)
        entries << (QHostAddress(name).isNull() ? QStringLiteral("DNS:") : QStringLiteral("IP:")) + name;
    return entries.join(u',').toLatin1();
}

} // namespace

QString Made::fingerprint() const
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(certOf(*this), EVP_sha256(), digest, &length);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex(':').toUpper());
}

QByteArray Made::encryptedKeyPem(const QByteArray& passphrase) const
{
    return pem([&](BIO* bio) {
        return PEM_write_bio_PKCS8PrivateKey(bio, keyOf(*this), EVP_aes_256_cbc(), passphrase.constData(),
                                             int(passphrase.size()), nullptr, nullptr);
    });
}

void Made::save(const QString& certificatePath, const QString& keyPath) const
{
    QFile cert(certificatePath);
    check(cert.open(QIODevice::WriteOnly) && cert.write(certificatePem + chainPem) > 0, "cannot save");
    QFile key(keyPath);
    check(key.open(QIODevice::WriteOnly) && key.write(keyPem) > 0, "cannot save");
}

Made make(const Request& request, const Made* issuer)
{
    Made made;
    EVP_PKEY* key = request.rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    check(key, "cannot make a key");
    made.key = std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
    X509* cert = X509_new();
    made.cert = std::shared_ptr<void>(cert, [](void* c) { X509_free(static_cast<X509*>(c)); });

    static long serial = 1000;
    check(X509_set_version(cert, X509_VERSION_3) == 1, "version");
    ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), long(request.validFromDays) * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), long(request.validToDays) * 86400);
    const QByteArray common = request.names.value(0, QStringLiteral("Tamarel test")).toUtf8();
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common.constData()), -1, -1, 0);
    X509* signer = issuer ? certOf(*issuer) : cert;
    EVP_PKEY* signingKey = issuer ? keyOf(*issuer) : key;
    check(X509_set_issuer_name(cert, X509_get_subject_name(signer)) == 1, "issuer");
    check(X509_set_pubkey(cert, key) == 1, "public key");
    if (request.authority) {
        addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
        if (!request.names.isEmpty())
            addExtension(cert, signer, NID_subject_alt_name, alternativeNames(request.names));
    }
    addExtension(cert, signer, NID_subject_key_identifier, "hash");
    check(X509_sign(cert, signingKey, EVP_sha256()) > 0, "cannot sign");

    made.selfSigned = issuer == nullptr;
    made.certificatePem = pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
    made.keyPem = pem(
        [&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
    if (issuer && !issuer->selfSigned)
        made.chainPem = issuer->certificatePem + issuer->chainPem;
    return made;
}

} // namespace TestCertificates
