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

// The receipt's form 1: form, seq (8), index (4), count (4), hash (32),
// signature (64), then the path's hashes (32 each).
constexpr int FixedSize = 1 + 8 + 4 + 4 + 32 + 64;
constexpr int HashSize = 32;
constexpr int MaxPath = 64;

QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

// Appends the line in one write to a file only its owner reads, after a
// newline when the file does not end with one.
bool appendLine(const QString& fichero, QByteArray line)
{
    const QByteArray path = QFile::encodeName(fichero);
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat status {};
    char last = '\n';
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
    const bool written = ::write(fd, line.constData(), size_t(line.size())) == line.size();
    const bool synced = written && ::fdatasync(fd) == 0;
    ::close(fd);
    return synced;
}

} // namespace

QJsonObject LeerRecibo(const QByteArray& recibo)
{
    const qsizetype pathBytes = recibo.size() - FixedSize;
    if (recibo.size() < FixedSize || recibo[0] != 1 || pathBytes % HashSize != 0 ||
        pathBytes / HashSize > MaxPath)
        return QJsonObject();
    const qint64 seq = qFromBigEndian<qint64>(recibo.constData() + 1);
    const qint64 index = qFromBigEndian<quint32>(recibo.constData() + 9);
    const qint64 count = qFromBigEndian<quint32>(recibo.constData() + 13);
    if (seq < 1 || count < 1 || index >= count)
        return QJsonObject();
    QJsonArray path;
    for (qsizetype at = FixedSize; at < recibo.size(); at += HashSize)
        path.append(hex(recibo.mid(at, HashSize)));
    return QJsonObject{
        {QStringLiteral("seq"), seq},     {QStringLiteral("hash"), hex(recibo.mid(17, HashSize))},
        {QStringLiteral("index"), index}, {QStringLiteral("count"), count},
        {QStringLiteral("path"), path},   {QStringLiteral("signature"), hex(recibo.mid(17 + HashSize, 64))}};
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
    if (!appendLine(fichero, QJsonDocument(line).toJson(QJsonDocument::Compact))) {
        qWarning("Cannot keep the journal receipt in %s", qPrintable(fichero));
        return false;
    }
    return true;
}
