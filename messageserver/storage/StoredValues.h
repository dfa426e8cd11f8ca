#pragma once

#include <QCborValue>
#include <QDateTime>
#include <QString>
#include <QVariant>

// How the stores write values into rows and read them back; for the storage's
// own files.
namespace msgserver::stored {

// Times are milliseconds since the epoch, UTC.
inline qint64 fromTime(const QDateTime& time)
{
    return time.toMSecsSinceEpoch();
}

inline QDateTime toTime(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
}

// A null QString would be stored as NULL.
inline QString notNull(const QString& text)
{
    return text.isNull() ? QStringLiteral("") : text;
}

inline QCborValue textOrNull(const QVariant& v)
{
    return v.isNull() ? QCborValue(nullptr) : QCborValue(v.toString());
}

inline QCborValue bytesOrNull(const QVariant& v)
{
    return v.isNull() ? QCborValue(nullptr) : QCborValue(v.toByteArray());
}

} // namespace msgserver::stored
