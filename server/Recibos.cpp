/*
 * Turns a form-2 journal receipt into a JSON object and appends it, along with the time, server,
 * mailbox, reason and message, as one line of the receipts file. LeerRecibo checks the fixed
 * part's size and the stated lengths before it reads any variable part. GuardarRecibo turns down
 * an empty or malformed receipt and gives the compact line to appendLine, which writes it in one
 * call and syncs it to disk.
 */
#include "server/Recibos.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtEndian>
#include <QtGlobal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The receipt's form 2: form, seq (8), at (8), head size (8), head time (8),
// head root (32), head signature (64), the peer's length (2) and bytes, then
// the proof's hashes (32 each).
constexpr int FixedSize = 1 + 8 + 8 + 8 + 8 + 32 + 64 + 2;
constexpr int HashSize = 32;
constexpr int MaxPath = 128;
constexpr int MaxPeer = 1024;

QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

// Appends the line in one write to a file only its owner reads, after a
// newline when the file does not end with one.
bool appendLine(const QString& fichero, QByteArray line)
{
    const QByteArray path = QFile::encodeName(fichero);
    // O_APPEND makes each write land at the current end; mode 0600 applies only when the file is
    // created here.
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat status {};
    char last = '\n';
    // The last byte is read through a second, read-only descriptor because fd is write-only; if
    // that read fails, last becomes 0 and a newline is put first, so a line cut short earlier
    // stays on its own.
    if (::fstat(fd, &status) == 0 && status.st_size > 0) {
        const int reader = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (reader < 0 || ::pread(reader, &last, 1, status.st_size - 1) != 1)
            last = 0;
        if (reader >= 0)
            ::close(reader);
    }
    if (last != '\n')
        line.prepend('\n');
    line.append('\n');
    // A short write counts as failure, and true is returned only after fdatasync succeeds.
    const bool written = ::write(fd, line.constData(), size_t(line.size())) == line.size();
    const bool synced = written && ::fdatasync(fd) == 0;
    ::close(fd);
    return synced;
}

} // namespace

QJsonObject LeerRecibo(const QByteArray& recibo)
{
    // FixedSize is 131, so every fixed field below lies inside the bytes before any of them is
    // read.
    if (recibo.size() < FixedSize || recibo[0] != 2)
        return QJsonObject();
    const char* at = recibo.constData() + 1;
    const qint64 seq = qFromBigEndian<qint64>(at);
    const qint64 time = qFromBigEndian<qint64>(at + 8);
    const qint64 size = qFromBigEndian<qint64>(at + 16);
    const qint64 headTime = qFromBigEndian<qint64>(at + 24);
    // The peer's length is the last two bytes of the fixed part, at offset 129.
    const qsizetype peerBytes = qFromBigEndian<quint16>(recibo.constData() + FixedSize - 2);
    // For example, 205 bytes with a 10-byte peer leave 64 bytes of path: two hashes.
    const qsizetype pathBytes = recibo.size() - FixedSize - peerBytes;
    if (seq < 1 || size < seq || peerBytes > MaxPeer || pathBytes < 0 || pathBytes % HashSize != 0 ||
        pathBytes / HashSize > MaxPath)
        return QJsonObject();
    QJsonArray path;
    for (qsizetype p = FixedSize + peerBytes; p < recibo.size(); p += HashSize)
        path.append(hex(recibo.mid(p, HashSize)));
    return QJsonObject{{QStringLiteral("form"), 2},
                       {QStringLiteral("seq"), seq},
                       {QStringLiteral("at"), time},
                       {QStringLiteral("peer"), QString::fromUtf8(recibo.mid(FixedSize, peerBytes))},
                       {QStringLiteral("head"),
                        QJsonObject{{QStringLiteral("size"), size},
                                    {QStringLiteral("time"), headTime},
                                    {QStringLiteral("root"), hex(recibo.mid(33, HashSize))},
                                    {QStringLiteral("signature"), hex(recibo.mid(33 + HashSize, 64))}}},
                       {QStringLiteral("path"), path}};
}

bool GuardarRecibo(const QString& fichero, const QByteArray& recibo, const QString& buzon, int motivo,
                   int mensaje, const QString& servidor)
{
    if (recibo.isEmpty())
        return false; // a server without a key signs nothing
    const QJsonObject receipt = LeerRecibo(recibo);
    if (receipt.isEmpty()) {
        qWarning("The server's journal receipt is malformed; it is not kept");
        return false;
    }
    const QJsonObject line{
        {QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
        {QStringLiteral("server"), servidor},
        {QStringLiteral("mailbox"), buzon},
        {QStringLiteral("reason"), motivo},
        {QStringLiteral("message"), mensaje},
        {QStringLiteral("receipt"), receipt}};
    // Compact JSON keeps the whole object on a single line, as the file's one-object-per-line
    // layout needs.
    if (!appendLine(fichero, QJsonDocument(line).toJson(QJsonDocument::Compact))) {
        qWarning("Cannot keep the journal receipt in %s", qPrintable(fichero));
        return false;
    }
    return true;
}
