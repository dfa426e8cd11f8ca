#pragma once

#include <QCborValue>
#include <QString>
#include <QVariant>
#include <optional>

namespace remote {

// The types of parameters and fields on the wire.
enum class DataType {
    String, // 8-bit string, at most `size` characters
    WideString,
    WideMemo,
    Blob,
    Integer,  // 32-bit signed
    AutoInc,  // 32-bit, assigned by the server
    LargeInt, // 64-bit signed
    Boolean,
    Timestamp,
};

QString typeName(DataType type);
std::optional<DataType> typeFromName(const QString& name);

// Whether a value delivered as `delivered` may fill a field or parameter
// declared as `declared`. Both peers use this one table.
bool isCompatible(DataType declared, DataType delivered);

// A value on the wire: text, integer, Boolean, timestamp (integer milliseconds), byte string
// or null. Throws remote::Error when the value does not fit the type.
QCborValue toWire(DataType type, const QVariant& value);
QVariant fromWire(DataType type, const QCborValue& value);

// The value as the type holds it in memory (QString, qint32, qint64, bool,
// QDateTime, QByteArray), or a null QVariant. Throws on an unconvertible one.
QVariant coerce(DataType type, const QVariant& value);

// Timestamps travel as integer milliseconds since the epoch, UTC.
QCborValue timestampToWire(const QDateTime& time);
QDateTime timestampFromWire(const QCborValue& value); // invalid when it is none

} // namespace remote
