#include "messageserver/log/ServerLog.h"

#include <QByteArray>
#include <QDateTime>
#include <cstdio>

namespace msgserver {

void logLine(const QString& line)
{
    const QByteArray text =
        (QDateTime::currentDateTime().toString(Qt::ISODate) + u' ' + line + u'\n').toUtf8();
    std::fwrite(text.constData(), 1, text.size(), stderr);
    std::fflush(stderr);
}

} // namespace msgserver
