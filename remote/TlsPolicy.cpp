#include "remote/TlsPolicy.h"

#include "remote/Error.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>

#include <algorithm>
#include <limits>

namespace remote {

namespace {

QString& trustedAuthoritiesFile()
{
    static QString path;
    return path;
}

// 32 bytes from 64 hex digits, colons anywhere ignored; empty when malformed.
QByteArray parseFingerprint(const QString& text)
{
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
    return certificate.isNull() ? QByteArray() : certificate.digest(QCryptographicHash::Sha256);
}

bool isUntrusted(QSslError::SslError error)
{
    switch (error) {
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::CertificateUntrusted:
    case QSslError::CertificateRejected:
    case QSslError::InvalidCaCertificate:
        return true;
    default:
        return false;
    }
}

bool has(const QList<QSslError>& errors, QSslError::SslError wanted)
{
    return std::any_of(errors.cbegin(), errors.cend(),
                       [&](const QSslError& e) { return e.error() == wanted; });
}

// A pinned certificate is trusted for being the one pinned, whoever signed
// it and whatever name it bears; only its own dates still count.
bool pinnedAccepts(const TlsPolicy& policy, const QSslCertificate& leaf, const QList<QSslError>& errors)
{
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

QString reasonFor(const TlsPolicy& policy, const QSslCertificate& leaf, const QList<QSslError>& errors,
                  const QString& host)
{
    if (policy.mode == TlsPolicy::Mode::Pinned && fingerprintOf(leaf) != policy.fingerprint)
        return FingerprintDiffers;
    const bool untrusted = std::any_of(errors.cbegin(), errors.cend(),
                                       [](const QSslError& e) { return isUntrusted(e.error()); });
    if (policy.mode == TlsPolicy::Mode::Verified && untrusted)
        return QStringLiteral("El certificado del servidor no es de confianza");
    if (policy.mode == TlsPolicy::Mode::Verified && has(errors, QSslError::HostNameMismatch))
        return QStringLiteral("El certificado del servidor no corresponde al nombre %1").arg(host);
    if (has(errors, QSslError::CertificateExpired))
        return QStringLiteral("El certificado del servidor ha caducado");
    if (has(errors, QSslError::CertificateNotYetValid))
        return QStringLiteral("El certificado del servidor aún no es válido");
    return QStringLiteral("El certificado del servidor no es válido");
}

QSslConfiguration clientConfiguration()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    configuration.setCiphers(recommendedCiphers());
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!trustedAuthoritiesFile().isEmpty())
        configuration.setCaCertificates(QSslCertificate::fromPath(trustedAuthoritiesFile(), QSsl::Pem));
    return configuration;
}

int remainingMs(const QDeadlineTimer& deadline)
{
    return int(qBound(qint64(1), deadline.remainingTime(), qint64(std::numeric_limits<int>::max())));
}

} // namespace

TlsPolicy TlsPolicy::choose(const QString& host, const QString& huella, const QString& cifrado)
{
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

std::unique_ptr<QSslSocket> connectEncrypted(const QString& host, quint16 port, const TlsPolicy& policy,
                                             QDeadlineTimer deadline)
{
    auto socket = encryptedSocket(policy);
    QSslSocket* s = socket.get();
    QList<QSslError> refused;
    const QMetaObject::Connection watch =
        QObject::connect(s, &QSslSocket::sslErrors, s, [&](const QList<QSslError>& errors) {
            if (policy.mode != TlsPolicy::Mode::Pinned ||
                !pinnedAccepts(policy, s->peerCertificate(), errors))
                refused = errors;
        });
    socket->connectToHostEncrypted(host, port);
    if (!socket->waitForConnected(remainingMs(deadline))) {
        throw ConnectionError(QStringLiteral("No se pudo conectar con %1:%2: %3")
                                  .arg(host)
                                  .arg(port)
                                  .arg(socket->errorString()));
    }
    const bool encrypted = socket->waitForEncrypted(remainingMs(deadline));
    QObject::disconnect(watch);
    if (!encrypted) {
        const QSslCertificate leaf = socket->peerCertificate();
        const bool timedOut = socket->error() == QAbstractSocket::SocketTimeoutError;
        socket->abort();
        if (!refused.isEmpty())
            throw TlsError(reasonFor(policy, leaf, refused, host));
        if (timedOut)
            throw ConnectionError(
                QStringLiteral("El servidor no ha completado la conexión cifrada a tiempo"));
        throw TlsError(QStringLiteral("No se pudo establecer una conexión cifrada con el servidor"));
    }
    if (!peerAccepted(*socket, policy)) {
        socket->abort();
        throw TlsError(FingerprintDiffers);
    }
    return socket;
}

void setTrustedAuthoritiesForTesting(const QString& caFile)
{
    trustedAuthoritiesFile() = caFile;
}

} // namespace remote
