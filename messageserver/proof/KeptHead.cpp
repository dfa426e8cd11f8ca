/*
 * Reads and writes the kept head as a text file of one field per line. load refuses the file
 * unless its header, field sizes and frontier length all agree, the frontier hashes to the root,
 * and the signature matches the key. save writes the same fields while holding an exclusive flock
 * on a sibling lock file. Unless told otherwise, it leaves a stored head of the same key with a
 * larger size in place. Otherwise it writes a ".new" file and renames it over the old one, so a
 * reader finds either the old file or the new one, whole.
 */
#include "messageserver/proof/KeptHead.h"

#include "messageserver/proof/FieldLines.h"

#include "wire/Error.h"
#include "wire/TransparencyLog.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace msgserver {

namespace tlog = remote::tlog;
using FieldLines::exactHex;
using FieldLines::field;

namespace {

const QByteArray Header = QByteArrayLiteral("tamarel-server journal head 1");
// Upper bound in bytes of a head file; load reads one byte more than this, so a longer file is
// seen as too long and refused rather than read cut short.
constexpr qint64 MaxFile = 16384;

// Holds an exclusive lock on a file beside the head while it lives.
class FileLock {
public:
    // The lock file is created if absent, readable only by its owner; flock blocks until no other
    // holder remains, so constructing a FileLock may wait.
    explicit FileLock(const QString& path)
        : m_fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (m_fd < 0 || ::flock(m_fd, LOCK_EX) != 0)
            throw remote::Error(
                QStringLiteral("Cannot lock %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    }
    // Closing the descriptor releases the flock, so the lock ends when the object leaves scope,
    // also when save throws.
    ~FileLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int m_fd;
};

} // namespace

QString KeptHead::pathFor(const QString& keyPath)
{
    return keyPath + QStringLiteral(".head");
}

QString KeptHead::lockPathFor(const QString& path)
{
    return path + QStringLiteral(".lock");
}

std::optional<KeptHead> KeptHead::load(const QString& path)
{
    QFile file(path);
    // A missing file is not an error: no head has been kept yet.
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        throw remote::Error(
            QStringLiteral("Cannot read the journal's kept head %1: %2").arg(path, file.errorString()));
    const QByteArray text = file.read(MaxFile + 1);
    const auto damaged = [&](const QString& why) {
        return remote::Error(QStringLiteral("The journal's kept head %1 is damaged: %2").arg(path, why));
    };
    const QList<QByteArray> lines = text.split('\n');
    if (text.size() > MaxFile || lines.first().trimmed() != Header)
        throw damaged(QStringLiteral("it is not a tamarel-server journal head"));
    KeptHead kept;
    bool sizeOk = false;
    bool timeOk = false;
    kept.publicKey = exactHex(field(lines, "public-key"), tlog::PublicKeySize);
    kept.head.head.size = field(lines, "size").toLongLong(&sizeOk);
    kept.head.head.timeMs = field(lines, "time").toLongLong(&timeOk);
    kept.head.head.root = exactHex(field(lines, "root"), tlog::HashSize);
    kept.head.head.signature = exactHex(field(lines, "signature"), tlog::SignatureSize);
    // Empty pieces are skipped, so an empty frontier line gives an empty list rather than one
    // undecodable hash.
    for (const QByteArray& digits : field(lines, "frontier").split(' ')) {
        if (!digits.isEmpty())
            kept.head.frontier.append(exactHex(digits, tlog::HashSize));
    }
    // The frontier must hold exactly one hash for each range tlog::frontierRanges gives for the
    // stated size, so a size and frontier that disagree are refused before any hashing.
    if (!sizeOk || !timeOk || kept.head.head.size < 0 || kept.publicKey.isEmpty() ||
        kept.head.frontier.contains(QByteArray()) ||
        kept.head.frontier.size() != tlog::frontierRanges(kept.head.head.size).size())
        throw damaged(QStringLiteral("a field is missing or malformed"));
    // Recomputing the root ties the frontier to the signed root, and the signature check then ties
    // both to the key, so no single field can be altered on its own.
    if (tlog::rootOf(kept.head.frontier) != kept.head.head.root)
        throw damaged(QStringLiteral("its frontier does not lead to its root"));
    if (!tlog::headSignedBy(kept.head.head, kept.publicKey))
        throw damaged(QStringLiteral("its signature is not its key's"));
    return kept;
}

void KeptHead::save(const QString& path, bool overALargerOne) const
{
    // The text is built before the lock is taken, so the locked section covers only the comparison
    // and the replacement.
    QByteArray text = Header + '\n';
    text += "public-key: " + publicKey.toHex() + '\n';
    text += "size: " + QByteArray::number(head.head.size) + '\n';
    text += "time: " + QByteArray::number(head.head.timeMs) + '\n';
    text += "root: " + head.head.root.toHex() + '\n';
    text += "signature: " + head.head.signature.toHex() + '\n';
    QByteArrayList frontier;
    for (const QByteArray& h : head.frontier)
        frontier << h.toHex();
    text += "frontier: " + frontier.join(' ') + '\n';

    // Held until return: the read of the current head and the rename must happen under one lock,
    // or two processes could each see a smaller head and the smaller write land last.
    const FileLock lock(lockPathFor(path));
    QFile current(path);
    // A current file that cannot be opened, for example one that does not exist, is replaced
    // without comparison.
    if (!overALargerOne && current.open(QIODevice::ReadOnly)) {
        // Read, not checked: this is only whether another process of this
        // key keeps a later head already.
        const QList<QByteArray> lines = current.read(MaxFile).split('\n');
        bool ok = false;
        const qint64 size = field(lines, "size").toLongLong(&ok);
        // Example: this head has size 40 while another process already kept 42 for the same key;
        // 42 > 40, so nothing is written and 42 stays. A file of another key, or one whose size
        // does not parse, is overwritten.
        if (ok && exactHex(field(lines, "public-key"), tlog::PublicKeySize) == publicKey &&
            size > head.head.size)
            return;
    }
    const QByteArray target = QFile::encodeName(path);
    // Renaming a file written beside the target replaces it in one step, so load never meets a
    // half-written head.
    const QByteArray temporary = target + ".new";
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A short write counts as a failure: the temporary file is removed and the kept head is left
    // as it was.
    const bool written = fd >= 0 && ::write(fd, text.constData(), size_t(text.size())) == text.size();
    const QString error = QString::fromLocal8Bit(std::strerror(errno));
    if (fd >= 0)
        ::close(fd);
    if (!written || ::rename(temporary.constData(), target.constData()) != 0) {
        ::unlink(temporary.constData());
        throw remote::Error(QStringLiteral("Cannot keep the journal's head in %1: %2").arg(path, error));
    }
}

} // namespace msgserver
