#include "server/Recibos.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtGlobal>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int MaxRecibo = 4000;

bool isHex(const QJsonValue& value, int digits)
{
    const QString text = value.toString();
    if (text.size() != digits)
        return false;
    for (QChar c : text) {
        if (!c.isDigit() && !(c >= u'a' && c <= u'f'))
            return false;
    }
    return true;
}

QJsonObject reciboObject(const QString& recibo)
{
    if (recibo.size() > MaxRecibo)
        return QJsonObject();
    return QJsonDocument::fromJson(recibo.toUtf8()).object();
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

bool EsRecibo(const QString& recibo)
{
    const QJsonObject object = reciboObject(recibo);
    const QJsonValue seq = object.value(QStringLiteral("seq"));
    return seq.isDouble() && seq.toDouble() >= 1 && seq.toDouble() == double(qint64(seq.toDouble())) &&
           isHex(object.value(QStringLiteral("hash")), 64) &&
           isHex(object.value(QStringLiteral("signature")), 128) &&
           isHex(object.value(QStringLiteral("key")), 64);
}

bool GuardarRecibo(const QString& fichero, const QString& recibo, const QString& buzon, int motivo,
                   int mensaje, const QString& servidor)
{
    if (recibo.isEmpty())
        return false; // a server without a key signs nothing
    if (!EsRecibo(recibo)) {
        qWarning("The server's journal receipt is malformed; it is not kept");
        return false;
    }
    const QJsonObject line{
        {QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
        {QStringLiteral("server"), servidor},
        {QStringLiteral("mailbox"), buzon},
        {QStringLiteral("reason"), motivo},
        {QStringLiteral("message"), mensaje},
        {QStringLiteral("receipt"), reciboObject(recibo)}};
    if (!appendLine(fichero, QJsonDocument(line).toJson(QJsonDocument::Compact))) {
        qWarning("Cannot keep the journal receipt in %s", qPrintable(fichero));
        return false;
    }
    return true;
}
