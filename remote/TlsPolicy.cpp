/*
 * Chooses how a client connection is protected and checks the server's certificate under that
 * choice. choose turns configuration text into a mode: Pinned when a fingerprint is given,
 * otherwise Verified or Plain from the cifrado text and whether the host is loopback. Two paths
 * apply the policy: a QSslSocket whose sslErrors handler lets a pinned certificate through chain
 * and name errors, and a TlsStream over OpenSSL whose verification gathers every finding for
 * refusalOf to judge. Both take authorities from the file set for tests, or from the system when
 * none is set.
 */
#include "remote/TlsPolicy.h"

#include "remote/Deadline.h"
#include "remote/TlsStream.h"
#include "wire/Error.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>
#include <QStringList>
#include <QTcpSocket>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>

namespace remote {

namespace {

QString& trustedAuthoritiesFile()
{
    // An empty path means the system's authorities.
    static QString path;
    return path;
}

// 32 bytes from 64 hex digits, colons anywhere ignored; empty when malformed.
QByteArray parseFingerprint(const QString& text)
{
    // Example: 32 colon-separated pairs leave 64 digits and give 32 bytes; 63 digits or any
    // non-hex character give empty.
    QString hex = text.trimmed();
    hex.remove(u':');
    if (hex.size() != 64)
        return QByteArray();
    const bool allHex = std::all_of(hex.cbegin(), hex.cend(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    });
    return allHex ? QByteArray::fromHex(hex.toLatin1()) : QByteArray();
}

enum class Choice { Unset, Yes, No };

Choice parseCifrado(const QString& text)
{
    // Blank gives Unset; si, sí and no are matched ignoring case; anything else throws rather than
    // falling back to a default.
    const QString value = text.trimmed();
    if (value.isEmpty())
        return Choice::Unset;
    if (value.compare(u"si", Qt::CaseInsensitive) == 0 || value.compare(u"sí", Qt::CaseInsensitive) == 0)
        return Choice::Yes;
    if (value.compare(u"no", Qt::CaseInsensitive) == 0)
        return Choice::No;
    throw TlsError(
        QStringLiteral("El valor '%1' de Cifrado= en la configuración no es válido: escriba Si o No")
            .arg(value));
}

QByteArray fingerprintOf(const QSslCertificate& certificate)
{
    // A null certificate gives empty, which never equals a pinned fingerprint since choose refuses
    // an empty one.
    return certificate.isNull() ? QByteArray() : certificate.digest(QCryptographicHash::Sha256);
}

// A pinned certificate is trusted for being the one pinned, whoever signed
// it and whatever name it bears; only its own dates still count.
bool pinnedAccepts(const TlsPolicy& policy, const QSslCertificate& leaf, const QList<QSslError>& errors)
{
    // Other errors, such as an unknown issuer or a name mismatch, do not count against a matching
    // certificate.
    if (fingerprintOf(leaf) != policy.fingerprint)
        return false;
    return std::none_of(errors.cbegin(), errors.cend(), [&](const QSslError& e) {
        return (e.error() == QSslError::CertificateExpired ||
                e.error() == QSslError::CertificateNotYetValid) &&
               e.certificate() == leaf;
    });
}

const QString FingerprintDiffers =
    QStringLiteral("La huella del certificado del servidor no coincide con la de la configuración");

// What OpenSSL's verification found wrong with the server's chain.
struct Findings {
    // any is set for every failure, including ones in no category below; the leaf flags are set
    // only for errors at depth 0.
    bool any = false;
    bool untrusted = false;
    bool otherName = false;
    bool expired = false;
    bool notYetValid = false;
    bool leafExpired = false;
    bool leafNotYetValid = false;

    void note(int error, int depth)
    {
        any = true;
        switch (error) {
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_CERT_REJECTED:
        case X509_V_ERR_INVALID_CA:
            untrusted = true;
            break;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            otherName = true;
            break;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            expired = true;
            leafExpired = leafExpired || depth == 0;
            break;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            notYetValid = true;
            leafNotYetValid = leafNotYetValid || depth == 0;
            break;
        default:
            break;
        }
    }
};

int findingsIndex()
{
    // The index is allocated once, on first use, and shared by every verification.
    static const int index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Every finding is noted and the verification goes on, so that all of them
// are known at the end.
int noteFinding(int ok, X509_STORE_CTX* store)
{
    if (!ok) {
        if (auto* findings = static_cast<Findings*>(X509_STORE_CTX_get_ex_data(store, findingsIndex())))
            findings->note(X509_STORE_CTX_get_error(store), X509_STORE_CTX_get_error_depth(store));
    }
    // Returning 1 makes OpenSSL go on past each error, so verification can succeed with findings
    // noted; refusalOf therefore looks at both.
    return 1;
}

QByteArray fingerprintOf(X509* certificate)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!certificate || X509_digest(certificate, EVP_sha256(), digest, &length) != 1)
        return QByteArray();
    // The same SHA-256 digest as the Qt path, so both compare against the same pinned bytes.
    return QByteArray(reinterpret_cast<const char*>(digest), int(length));
}

// Why the server's certificate is refused under the policy; empty when it
// is accepted. A pinned certificate is trusted for being the one pinned,
// whoever signed it and whatever name it bears; only its own dates still
// count.
QString refusalOf(const TlsPolicy& policy, const QString& host, X509_STORE_CTX* store)
{
    Findings findings;
    X509_STORE_CTX_set_ex_data(store, findingsIndex(), &findings);
    X509_STORE_CTX_set_verify_cb(store, noteFinding);
    const bool checked = X509_verify_cert(store) == 1;
    // The findings are detached before the stack object goes away, so the store never keeps a
    // pointer to it.
    X509_STORE_CTX_set_ex_data(store, findingsIndex(), nullptr);
    const QByteArray fingerprint = fingerprintOf(X509_STORE_CTX_get0_cert(store));
    // In Pinned mode trust and name findings do not matter; an expired intermediate does not
    // either, only the leaf's dates.
    if (policy.mode == TlsPolicy::Mode::Pinned) {
        if (fingerprint.isEmpty() || fingerprint != policy.fingerprint)
            return FingerprintDiffers;
        // Only a verification that went to its end has looked at the dates.
        if (!checked)
            return QStringLiteral("El certificado del servidor no es válido");
        if (findings.leafExpired)
            return QStringLiteral("El certificado del servidor ha caducado");
        if (findings.leafNotYetValid)
            return QStringLiteral("El certificado del servidor aún no es válido");
        return QString();
    }
    if (checked && !findings.any)
        return QString();
    // When several findings exist, the message follows this order: trust, name, expiry, not yet
    // valid, then a general one.
    if (findings.untrusted)
        return QStringLiteral("El certificado del servidor no es de confianza");
    if (findings.otherName)
        return QStringLiteral("El certificado del servidor no corresponde al nombre %1").arg(host);
    if (findings.expired)
        return QStringLiteral("El certificado del servidor ha caducado");
    if (findings.notYetValid)
        return QStringLiteral("El certificado del servidor aún no es válido");
    return QStringLiteral("El certificado del servidor no es válido");
}

// The client's context for one opening: the recommended suites, and the
// system's authorities or the tests' own.
std::shared_ptr<SSL_CTX> clientContext()
{
    // A new context for each opening, freed when its last shared owner lets go.
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    const QString& authorities = trustedAuthoritiesFile();
    const bool ready = context && useRecommendedSuites(context.get()) &&
                       (authorities.isEmpty()
                            ? SSL_CTX_set_default_verify_paths(context.get()) == 1
                            : SSL_CTX_load_verify_locations(
                                  context.get(), QFile::encodeName(authorities).constData(), nullptr) == 1);
    // Clears OpenSSL's error queue whatever happened, so later calls do not see stale errors from
    // this setup.
    ERR_clear_error();
    if (!ready)
        throw TlsError(QStringLiteral("Este equipo no puede cifrar la conexión: falta la biblioteca TLS"));
    SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // Records are read from the socket's buffer as many at a time as fit.
    SSL_CTX_set_read_ahead(context.get(), 1);
    return context;
}

QSslConfiguration clientConfiguration()
{
    // TLS 1.2 or later with the recommended ciphers and peer verification; the test file's
    // authorities replace the default ones when set.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    configuration.setCiphers(recommendedCiphers());
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!trustedAuthoritiesFile().isEmpty())
        configuration.setCaCertificates(QSslCertificate::fromPath(trustedAuthoritiesFile(), QSsl::Pem));
    return configuration;
}

} // namespace

TlsPolicy TlsPolicy::choose(const QString& host, const QString& huella, const QString& cifrado)
{
    // The cifrado text is parsed even when a fingerprint is given, so an invalid value throws in
    // every mode. Examples: a fingerprint gives Pinned; Si gives Verified even for localhost; No
    // gives Plain even for a remote host; blank gives Plain only for a loopback host.
    TlsPolicy policy;
    if (!huella.trimmed().isEmpty()) {
        policy.fingerprint = parseFingerprint(huella);
        if (policy.fingerprint.isEmpty())
            throw TlsError(
                QStringLiteral("La huella (Huella=) de la configuración no es válida: son 64 cifras "
                               "hexadecimales, con o sin dos puntos entre cada par"));
    }
    const Choice choice = parseCifrado(cifrado);
    if (!policy.fingerprint.isEmpty())
        policy.mode = Mode::Pinned;
    else if (choice == Choice::Yes)
        policy.mode = Mode::Verified;
    else if (choice == Choice::No || isLoopbackHost(host))
        policy.mode = Mode::Plain;
    else
        policy.mode = Mode::Verified;
    return policy;
}

bool isLoopbackHost(const QString& host)
{
    const QString name = host.trimmed();
    if (name.compare(u"localhost", Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(name);
    return !address.isNull() && address.isLoopback();
}

std::unique_ptr<QSslSocket> encryptedSocket(const TlsPolicy& policy)
{
    if (!QSslSocket::supportsSsl())
        throw TlsError(QStringLiteral("Este equipo no puede cifrar la conexión: falta la biblioteca TLS"));
    auto socket = std::make_unique<QSslSocket>();
    socket->setSslConfiguration(clientConfiguration());
    // The handler captures the policy by value so it stays valid as long as the socket, and
    // ignores errors only when pinnedAccepts agrees.
    if (policy.mode == TlsPolicy::Mode::Pinned) {
        QSslSocket* s = socket.get();
        QObject::connect(s, &QSslSocket::sslErrors, s, [s, policy](const QList<QSslError>& errors) {
            if (pinnedAccepts(policy, s->peerCertificate(), errors))
                s->ignoreSslErrors(errors);
        });
    }
    return socket;
}

bool peerAccepted(const QSslSocket& socket, const TlsPolicy& policy)
{
    // A certificate that any authority vouches for is still not the pinned one.
    return policy.mode != TlsPolicy::Mode::Pinned ||
           fingerprintOf(socket.peerCertificate()) == policy.fingerprint;
}

std::unique_ptr<TlsStream> connectEncrypted(const QString& host, quint16 port, const TlsPolicy& policy,
                                            QDeadlineTimer deadline)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(host, port);
    // The TCP connection waits only for the deadline's remaining time; the handshake below uses
    // the same deadline.
    if (!socket->waitForConnected(waitMsLeft(deadline))) {
        throw ConnectionError(QStringLiteral("No se pudo conectar con %1:%2: %3")
                                  .arg(host)
                                  .arg(port)
                                  .arg(socket->errorString()));
    }
    const std::shared_ptr<SSL_CTX> context = clientContext();
    auto stream = std::make_unique<TlsStream>(
        std::move(socket), context.get(), host,
        [policy, host](X509_STORE_CTX* store) { return refusalOf(policy, host, store); });
    stream->handshake(deadline);
    return stream;
}

void setTrustedAuthoritiesForTesting(const QString& caFile)
{
    trustedAuthoritiesFile() = caFile;
}

} // namespace remote
