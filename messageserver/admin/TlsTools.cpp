/*
 * Generates an ECDSA P-256 key and a self-signed certificate with libcrypto, and reads back what a
 * PEM certificate file says. makeSelfSigned validates the request, refuses existing files unless
 * forced, and builds and signs the certificate in memory. It then writes both files as temporaries
 * beside their targets and publishes the key first and the certificate second. readCertificate
 * parses the first certificate of a file capped at 1 MiB. Both paths end in describeCertificate,
 * whose result describe turns into text, and OpenSSL failures become remote::Error carrying
 * OpenSSL's queued reason.
 */
#include "messageserver/admin/TlsTools.h"

#include "wire/Error.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTextStream>

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

using remote::Error;

namespace msgserver::TlsTools {

namespace {

const QString DefaultCertificate = QStringLiteral("/etc/tamarel-server/tls/cert.pem");
// The cap is 1 MiB; readCertificate reads one byte more than this, so an oversized file is
// detected rather than silently cut.
constexpr qint64 MaxPemBytes = 1 << 20;
// The exit status for a missing or malformed option, returned before anything is made.
constexpr int ExitUsage = 2;

// Lets unique_ptr free each OpenSSL object with its own free function. The function is a template
// argument, so the deleter holds no state.
template <typename T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using Number = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// The reason OpenSSL gives for its last failure.
[[noreturn]] void failed(const QString& what)
{
    // The fallback text when OpenSSL's queue is empty; ERR_error_string_n truncates longer reasons
    // to fit the buffer.
    char reason[256] = "unknown reason";
    if (const unsigned long code = ERR_get_error())
        ERR_error_string_n(code, reason, sizeof reason);
    // Empties the rest of the queue, so that older errors never show up as the reason for a later
    // failure.
    ERR_clear_error();
    throw Error(QStringLiteral("%1: %2").arg(what, QString::fromUtf8(reason)));
}

// Most OpenSSL calls report success as 1 and failure as 0 or a negative value. Calls that return
// pointers are passed in as ptr ? 1 : 0.
void check(int result, const char* what)
{
    if (result <= 0)
        failed(QString::fromLatin1(what));
}

// The bytes belong to the memory BIO and go away with it, so they are copied into the QByteArray
// before the BIO is freed.
QByteArray bioBytes(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, qsizetype(size));
}

// Returns an invalid QDateTime for a missing or unparseable time. tm counts years from 1900 and
// months from 0, so 2030-01-15 arrives as tm_year 130 and tm_mon 0.
QDateTime utcTime(const ASN1_TIME* time)
{
    tm parts{};
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1)
        return QDateTime();
    return QDateTime(QDate(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday),
                     QTime(parts.tm_hour, parts.tm_min, parts.tm_sec), Qt::UTC);
}

QString subjectOf(X509* cert)
{
    Bio bio(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
    return QString::fromUtf8(bioBytes(bio.get()));
}

// Lists the DNS and IP entries of the subject alternative name extension in their stored order,
// and skips other kinds such as e-mail. A certificate without the extension leaves general null,
// and the loop guard then yields an empty list.
QStringList namesOf(X509* cert)
{
    QStringList names;
    Names general(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    for (int i = 0; general && i < sk_GENERAL_NAME_num(general.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(general.get(), i);
        if (name->type == GEN_DNS) {
            const ASN1_IA5STRING* dns = name->d.dNSName;
            names << QString::fromLatin1(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                         ASN1_STRING_length(dns));
        } else if (name->type == GEN_IPADD) {
            const ASN1_OCTET_STRING* ip = name->d.iPAddress;
            const auto* bytes = ASN1_STRING_get0_data(ip);
            if (ASN1_STRING_length(ip) == 4)
                names << QHostAddress(quint32(bytes[0]) << 24 | quint32(bytes[1]) << 16 |
                                      quint32(bytes[2]) << 8 | quint32(bytes[3]))
                             .toString();
            else if (ASN1_STRING_length(ip) == 16)
                names << QHostAddress(bytes).toString();
        }
    }
    return names;
}

// The fingerprint is the SHA-256 of the DER encoding, 32 bytes long, which fingerprintText turns
// into text.
Certificate describeCertificate(X509* cert)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    check(X509_digest(cert, EVP_sha256(), digest, &length), "Cannot compute the fingerprint");
    Certificate c;
    c.fingerprint = fingerprintText(QByteArray(reinterpret_cast<const char*>(digest), int(length)));
    c.subject = subjectOf(cert);
    c.names = namesOf(cert);
    c.notBefore = utcTime(X509_get0_notBefore(cert));
    c.notAfter = utcTime(X509_get0_notAfter(cert));
    return c;
}

// Builds an extension from OpenSSL's configuration text, such as "critical,CA:FALSE". The context
// names the certificate as both subject and issuer. The "hash" key identifier reads the subject's
// public key, so the key must be set before this call.
void addExtension(X509* cert, int nid, const QByteArray& value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.constData()));
    if (!extension)
        failed(QStringLiteral("Cannot add the extension %1").arg(QString::fromLatin1(value)));
    check(X509_add_ext(cert, extension.get(), -1), "Cannot add an extension");
}

QByteArray alternativeNames(const QStringList& hosts)
{
    QStringList entries;
    for (const QString& host : hosts)
        entries << (QHostAddress(host).isNull() ? QStringLiteral("DNS:") : QStringLiteral("IP:")) + host;
    return entries.join(u',').toLatin1();
}

void setRandomSerial(X509* cert)
{
    // 127 random bits: positive, and unguessable as current practice wants.
    Number serial(BN_new());
    check(serial ? 1 : 0, "Cannot make a serial number");
    check(BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "Cannot make a serial number");
    // Writes into the certificate's own serial field instead of allocating a separate ASN.1
    // integer.
    check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) ? 1 : 0,
          "Cannot set the serial number");
}

// Requires a non-empty request.hosts, which checkRequest ensures. The issuer name is the subject
// name, and the certificate is signed with its own key, which is what makes it self-signed.
Cert buildCertificate(EVP_PKEY* key, const SelfSignedRequest& request)
{
    Cert cert(X509_new());
    check(cert ? 1 : 0, "Cannot make a certificate");
    check(X509_set_version(cert.get(), X509_VERSION_3), "Cannot set the version");
    setRandomSerial(cert.get());
    // An hour back, so that a client whose clock is a little behind accepts it.
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ? 1 : 0, "Cannot set the start");
    // notAfter is request.days after now, while notBefore is an hour before now, so the validity
    // spans the given days plus one hour.
    check(X509_time_adj_ex(X509_getm_notAfter(cert.get()), request.days, 0, nullptr) ? 1 : 0,
          "Cannot set the end");
    X509_NAME* name = X509_get_subject_name(cert.get());
    // A common name is limited to 64 characters. When the first host is longer, it appears only
    // among the alternative names, and the CN falls back to the fixed name.
    const QByteArray common =
        request.hosts.first().size() <= 64 ? request.hosts.first().toLatin1() : QByteArray("tamarel-server");
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(common.constData()), -1, -1, 0),
          "Cannot set the subject");
    check(X509_set_issuer_name(cert.get(), name), "Cannot set the issuer");
    check(X509_set_pubkey(cert.get(), key), "Cannot set the public key");
    addExtension(cert.get(), NID_subject_alt_name, alternativeNames(request.hosts));
    addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(cert.get(), key, EVP_sha256()), "Cannot sign the certificate");
    return cert;
}

// Writes the private key as PEM with no cipher and no passphrase. Its protection comes from the
// 0600 mode that PendingFile gives the file.
QByteArray pemOfKey(EVP_PKEY* key)
{
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
          "Cannot write the key");
    return bioBytes(bio.get());
}

QByteArray pemOfCertificate(X509* cert)
{
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert), "Cannot write the certificate");
    return bioBytes(bio.get());
}

// A file written beside its final name and removed again unless published.
class PendingFile {
public:
    // mkstemp creates target.XXXXXX with a unique suffix in the target's own folder, so rename and
    // link stay on one file system. The mode is set before any byte is written, and fsync makes
    // the bytes durable before publish.
    PendingFile(const QString& target, const QByteArray& bytes, mode_t mode) : m_target(target)
    {
        QByteArray pattern = QFile::encodeName(target) + ".XXXXXX";
        const int fd = mkstemp(pattern.data());
        if (fd < 0)
            throw Error(QStringLiteral("Cannot write in %1: %2")
                            .arg(QFileInfo(target).absolutePath(), QString::fromLocal8Bit(strerror(errno))));
        m_temporary = pattern;
        const bool written = fchmod(fd, mode) == 0 && writeAll(fd, bytes) && fsync(fd) == 0;
        // Saved before close, because close could overwrite errno.
        const int error = errno;
        ::close(fd);
        if (!written)
            throw Error(
                QStringLiteral("Cannot write %1: %2").arg(target, QString::fromLocal8Bit(strerror(error))));
    }
    // Removes the temporary file when publish never succeeded, including when an exception unwinds
    // between construction and publish.
    ~PendingFile()
    {
        if (!m_temporary.isEmpty())
            ::unlink(m_temporary.constData());
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Puts the file in place. Without replace an existing file stays and
    // the call fails, even one that appeared a moment ago.
    void publish(bool replace)
    {
        const QByteArray target = QFile::encodeName(m_target);
        // rename replaces the target atomically. link fails with EEXIST when the target exists, so
        // a file that appeared after refuseExisting checked is still refused.
        const int result = replace ? ::rename(m_temporary.constData(), target.constData())
                                   : ::link(m_temporary.constData(), target.constData());
        if (result != 0)
            throw Error(QStringLiteral("Cannot create %1: %2")
                            .arg(m_target, QString::fromLocal8Bit(strerror(errno))));
        // After link, both names refer to the same file, so only the temporary name is removed.
        if (!replace)
            ::unlink(m_temporary.constData());
        // Clearing the name keeps the destructor from unlinking it a second time.
        m_temporary.clear();
    }

private:
    // write may accept fewer bytes than asked, so this loops on the rest. EINTR retries, and a
    // zero count or any other error returns false.
    static bool writeAll(int fd, const QByteArray& bytes)
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }

    QString m_target;
    QByteArray m_temporary;
};

// Throws on the first problem it finds, checking in this order: hosts present, each host valid,
// days within 1 to MaxDays, then the folder given.
void checkRequest(const SelfSignedRequest& request)
{
    if (request.hosts.isEmpty())
        throw Error(QStringLiteral("Give the server's name with --host"));
    for (const QString& host : request.hosts) {
        if (!validHost(host))
            throw Error(QStringLiteral("'%1' is neither a host name nor an IP address").arg(host));
    }
    if (request.days < 1 || request.days > MaxDays)
        throw Error(QStringLiteral("The days of validity run from 1 to %1").arg(MaxDays));
    if (request.folder.isEmpty())
        throw Error(QStringLiteral("Give the folder for the files with --out"));
}

// isSymLink also catches a dangling link, for which exists is false because exists follows the
// link.
void refuseExisting(const QString& path)
{
    if (QFileInfo(path).exists() || QFileInfo(path).isSymLink())
        throw Error(
            QStringLiteral("%1 exists already; nothing was written (give --force to replace it)").arg(path));
}

} // namespace

// An IP address is accepted first. Otherwise the name may have at most 253 characters, and each
// dot-separated label needs 1 to 63 letters, digits or hyphens, starting and ending with neither a
// hyphen nor nothing. So "a..b", a trailing dot and "-a.org" all fail.
bool validHost(const QString& host)
{
    if (!QHostAddress(host).isNull())
        return true;
    static const QRegularExpression label(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    if (host.isEmpty() || host.size() > 253)
        return false;
    const QStringList labels = host.split(u'.');
    for (const QString& part : labels) {
        if (!label.match(part).hasMatch())
            return false;
    }
    return true;
}

// The steps run in this order: validate, refuse existing files, create the folder, make the key
// and certificate in memory, write both temporaries, then publish. The targets stay untouched
// until both temporaries are complete on disk.
Certificate makeSelfSigned(const SelfSignedRequest& request)
{
    checkRequest(request);
    const QString certPath = QDir(request.folder).filePath(QStringLiteral("cert.pem"));
    const QString keyPath = QDir(request.folder).filePath(QStringLiteral("key.pem"));
    if (!request.force) {
        refuseExisting(certPath);
        refuseExisting(keyPath);
    }
    if (!QDir().mkpath(request.folder))
        throw Error(QStringLiteral("Cannot create the folder %1").arg(request.folder));

    Key key(EVP_EC_gen("P-256"));
    if (!key)
        failed(QStringLiteral("Cannot make a key"));
    Cert cert = buildCertificate(key.get(), request);

    // A failed write here leaves both targets as they were, and the destructors remove whatever
    // temporaries exist.
    PendingFile keyFile(keyPath, pemOfKey(key.get()), 0600);
    PendingFile certFile(certPath, pemOfCertificate(cert.get()), 0644);
    // The key goes first, so the certificate never appears without its key beside it.
    keyFile.publish(request.force);
    try {
        certFile.publish(request.force);
    } catch (const Error&) {
        // The new key without its certificate would serve nothing.
        if (!request.force)
            QFile::remove(keyPath);
        throw;
    }
    return describeCertificate(cert.get());
}

// Reads only the first PEM certificate; any chain that follows it is ignored.
Certificate readCertificate(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    const QByteArray pem = file.read(MaxPemBytes + 1);
    if (pem.size() > MaxPemBytes)
        throw Error(QStringLiteral("%1 is larger than a certificate file can be").arg(path));
    // Casting the size to int loses nothing here, because the size was capped at 1 MiB above.
    Bio bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        // Otherwise the parse error would stay queued and turn up as the reason for a later
        // failed().
        ERR_clear_error();
        throw Error(QStringLiteral("%1 holds no PEM certificate").arg(path));
    }
    return describeCertificate(cert.get());
}

// When the validity has not started or has ended, the state is appended to the "Valid until" line.
// The dates are ISO in UTC, for example 2035-01-01T00:00:00Z.
QString describe(const Certificate& c, const QDateTime& now)
{
    QString state;
    if (now < c.notBefore)
        state = QStringLiteral(" (not valid yet)");
    else if (now > c.notAfter)
        state = QStringLiteral(" (EXPIRED)");
    return QStringLiteral(
               "Subject: %1\nNames: %2\nValid from: %3\nValid until: %4%5\nSHA-256 fingerprint: %6\n")
        .arg(c.subject, c.names.join(QStringLiteral(", ")), c.notBefore.toString(Qt::ISODate),
             c.notAfter.toString(Qt::ISODate), state, c.fingerprint);
}

QList<QCommandLineOption> selfSignedOptions()
{
    return {
        QCommandLineOption(QStringLiteral("host"),
                           QStringLiteral("The server's DNS name or IP address; repeat for more names. "
                                          "The first is the certificate's common name."),
                           QStringLiteral("name")),
        QCommandLineOption(QStringLiteral("out"),
                           QStringLiteral("Folder for cert.pem and key.pem (created when missing)."),
                           QStringLiteral("dir")),
        QCommandLineOption(QStringLiteral("days"),
                           QStringLiteral("Days of validity (default %1).").arg(DefaultDays),
                           QStringLiteral("n"), QString::number(DefaultDays)),
        QCommandLineOption(QStringLiteral("force"), QStringLiteral("Replace existing files.")),
    };
}

QList<QCommandLineOption> showOptions()
{
    return {QCommandLineOption(QStringLiteral("cert"),
                               QStringLiteral("The certificate file (default %1).").arg(DefaultCertificate),
                               QStringLiteral("file"), DefaultCertificate)};
}

// Returns ExitUsage for a missing --host, a missing --out or a non-numeric --days, before anything
// is made. Out-of-range days, invalid hosts and existing files throw from makeSelfSigned instead.
int runSelfSigned(const QCommandLineParser& p, QTextStream& out, QTextStream& err)
{
    SelfSignedRequest request;
    request.hosts = p.values(QStringLiteral("host"));
    request.folder = p.value(QStringLiteral("out"));
    request.force = p.isSet(QStringLiteral("force"));
    bool ok = false;
    request.days = p.value(QStringLiteral("days")).toInt(&ok);
    if (request.hosts.isEmpty() || request.folder.isEmpty() || !ok) {
        err << "tamarel-server tls self-signed: give --host NAME and --out DIR"
            << (ok ? "" : ", and --days as a whole number") << "\n";
        return ExitUsage;
    }
    const Certificate c = makeSelfSigned(request);
    out << "Wrote " << QDir(request.folder).filePath(QStringLiteral("cert.pem")) << " and "
        << QDir(request.folder).filePath(QStringLiteral("key.pem"))
        << " (the key readable by its owner only)\n"
        << describe(c, QDateTime::currentDateTimeUtc());
    return 0;
}

// Without --cert, the value falls back to the default path given in showOptions.
int runShow(const QCommandLineParser& p, QTextStream& out)
{
    const QString path = p.value(QStringLiteral("cert"));
    out << "Certificate: " << path << "\n"
        << describe(readCertificate(path), QDateTime::currentDateTimeUtc());
    return 0;
}

} // namespace msgserver::TlsTools
