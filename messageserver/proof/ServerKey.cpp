/*
 * Holds the server's Ed25519 key pair through libsodium and keeps it in a text key file. create
 * draws a random seed, derives the pair through fromSeed, and writes the header, public key and
 * seed as hex lines with writeNewPrivateFile. It then wipes its own copies of the seed and the
 * text. load reads such a file back, derives the pair again from the seed, and requires the stored
 * public key to match. Every failure throws remote::Error.
 */
#include "messageserver/proof/ServerKey.h"

#include "messageserver/proof/FieldLines.h"
#include "messageserver/storage/JournalChain.h"
#include "wire/Error.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

namespace msgserver {

using FieldLines::exactHex;
using FieldLines::field;

namespace {

const QByteArray Header = QByteArrayLiteral("tamarel-server journal key 1");
constexpr qint64 MaxKeyFile = 4096;

void initialiseSodium()
{
    // The static is initialised once per process, so sodium_init runs only once; a failed result
    // is cached, and every later call throws again.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw remote::Error(QStringLiteral("libsodium could not be initialised"));
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Writes the whole text to a new file that only the owner can read, then
// gives it its name; an existing file of that name is never replaced.
void writeNewPrivateFile(const QString& path, const QByteArray& text)
{
    const QByteArray target = QFile::encodeName(path);
    // The temporary sits beside the target so that link() below can give it the target's name. The
    // process id keeps writers in different processes apart.
    const QByteArray temporary = target + ".new-" + QByteArray::number(qint64(getpid()));
    const auto create = [&] {
        // O_EXCL never opens an existing file, and mode 0600 lets only the owner read or write it.
        return ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    };
    int fd = create();
    // The name carries this process's id, so a file that holds it was left
    // by a process that was killed while writing and has gone.
    if (fd < 0 && errno == EEXIST && ::unlink(temporary.constData()) == 0)
        fd = create();
    if (fd < 0)
        throw remote::Error(QStringLiteral("Cannot write the key file %1: %2").arg(path, systemError()));
    // A short write counts as a failure. fsync gets the bytes onto disk before the name is given,
    // so the key file never appears with contents that were not yet stored.
    const bool written =
        ::write(fd, text.constData(), size_t(text.size())) == text.size() && ::fsync(fd) == 0;
    // errno is captured here, before close and unlink can overwrite it.
    const QString writeError = systemError();
    ::close(fd);
    // link() refuses an existing name, where rename() would replace it.
    const bool named = written && ::link(temporary.constData(), target.constData()) == 0;
    const QString nameError = systemError();
    ::unlink(temporary.constData());
    if (!written)
        throw remote::Error(QStringLiteral("Cannot write the key file %1: %2").arg(path, writeError));
    if (!named)
        throw remote::Error(QStringLiteral("Cannot create the key file %1: %2").arg(path, nameError));
}

} // namespace

ServerKey::ServerKey(const ServerKey& other) = default;
ServerKey& ServerKey::operator=(const ServerKey& other) = default;

ServerKey::~ServerKey()
{
    // The QByteArray may be shared with a copy. Only the last owner wipes it; writing through
    // data() while it is shared would detach it and wipe a fresh copy instead.
    if (!m_secret.isEmpty() && m_secret.isDetached())
        sodium_memzero(m_secret.data(), size_t(m_secret.size()));
}

ServerKey ServerKey::fromSeed(const QByteArray& seed)
{
    initialiseSodium();
    ServerKey key;
    key.m_public.resize(crypto_sign_PUBLICKEYBYTES);
    key.m_secret.resize(crypto_sign_SECRETKEYBYTES);
    // The seed must be crypto_sign_SEEDBYTES long. load checks this through exactHex, and create
    // makes it that size.
    crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(key.m_public.data()),
                             reinterpret_cast<unsigned char*>(key.m_secret.data()),
                             reinterpret_cast<const unsigned char*>(seed.constData()));
    return key;
}

ServerKey ServerKey::load(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw remote::Error(QStringLiteral("Cannot read the key file %1: %2").arg(path, file.errorString()));
    // Reading one byte past the limit is enough to tell that a file is too long, without reading
    // all of it.
    const QByteArray text = file.read(MaxKeyFile + 1);
    const auto damaged = [&](const QString& why) {
        return remote::Error(
            QStringLiteral("The key file %1 is not a tamarel-server key: %2").arg(path, why));
    };
    if (text.size() > MaxKeyFile)
        throw damaged(QStringLiteral("it is too long"));
    const QList<QByteArray> lines = text.split('\n');
    // split always yields at least one element, so first() exists even for an empty file.
    // trimmed() tolerates a trailing "\r" or spaces.
    if (lines.first().trimmed() != Header)
        throw damaged(QStringLiteral("its first line is not \"%1\"").arg(QString::fromLatin1(Header)));
    const QByteArray seed = exactHex(field(lines, "secret-seed"), crypto_sign_SEEDBYTES);
    const QByteArray publicKey = exactHex(field(lines, "public-key"), crypto_sign_PUBLICKEYBYTES);
    if (seed.isEmpty() || publicKey.isEmpty())
        throw damaged(QStringLiteral("it lacks a public key or a secret seed of 64 hex digits"));
    ServerKey key = fromSeed(seed);
    // Deriving the pair from the seed and comparing it with the stored key catches a file whose
    // two lines come from different keys.
    if (key.m_public != publicKey)
        throw damaged(QStringLiteral("its public key does not belong to its secret seed"));
    return key;
}

ServerKey ServerKey::create(const QString& path)
{
    initialiseSodium();
    // The early check gives a clear message. link() in writeNewPrivateFile still refuses a file
    // created after this check.
    if (QFileInfo::exists(path))
        throw remote::Error(QStringLiteral("The key file %1 exists already").arg(path));
    QByteArray seed(crypto_sign_SEEDBYTES, Qt::Uninitialized);
    randombytes_buf(seed.data(), size_t(seed.size()));
    const ServerKey key = fromSeed(seed);
    QByteArray text = Header + '\n';
    text += "public-key: " + key.m_public.toHex() + '\n';
    text += "secret-seed: " + seed.toHex() + '\n';
    // The seed is wiped once it exists only as hex in the text, and the text is wiped once it has
    // been written.
    sodium_memzero(seed.data(), size_t(seed.size()));
    writeNewPrivateFile(path, text);
    sodium_memzero(text.data(), size_t(text.size()));
    return key;
}

QByteArray ServerKey::sign(const QByteArray& message) const
{
    // A detached signature has the fixed size crypto_sign_BYTES, so the length output is passed as
    // null.
    QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.constData()),
                         static_cast<unsigned long long>(message.size()),
                         reinterpret_cast<const unsigned char*>(m_secret.constData()));
    return signature;
}

bool ServerKey::verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature)
{
    initialiseSodium();
    // Wrong lengths are refused before libsodium reads its fixed-size buffers.
    if (publicKey.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES)
        return false;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.constData()),
                                       reinterpret_cast<const unsigned char*>(message.constData()),
                                       static_cast<unsigned long long>(message.size()),
                                       reinterpret_cast<const unsigned char*>(publicKey.constData())) == 0;
}

QString ServerKey::fingerprint(const QByteArray& publicKey)
{
    // The 32-byte digest becomes 64 upper-case hex digits and then 32 pairs, for example
    // "3F:A0:…".
    const QByteArray digest = JournalChain::sha256(publicKey).toHex().toUpper();
    QStringList pairs;
    for (int i = 0; i < digest.size(); i += 2)
        pairs << QString::fromLatin1(digest.mid(i, 2));
    return pairs.join(u':');
}

QByteArray ServerKey::parsePublicKey(const QString& text)
{
    // For example, " ab:CD:… " is trimmed, its colons removed and its letters lowered. exactHex
    // must then find exactly crypto_sign_PUBLICKEYBYTES bytes, so 64 hex digits.
    QByteArray hex = text.trimmed().toLatin1();
    hex.replace(':', QByteArray());
    return exactHex(hex.toLower(), crypto_sign_PUBLICKEYBYTES);
}

} // namespace msgserver
