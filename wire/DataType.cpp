/*
 * Ties each DataType to its wire name and its value forms. coerce turns a caller's QVariant into
 * the type's in-memory form, toWire encodes that form as CBOR, and fromWire checks a received CBOR
 * value against the type and returns the same forms. Unfit values throw Error with a Spanish
 * message going out and ProtocolError coming in; null passes through every type.
 */
#include "wire/DataType.h"

#include "wire/Error.h"

#include <QDateTime>
#include <limits>

namespace remote {

namespace {

struct TypeInfo {
    DataType type;
    const char16_t* name;
};

// Searched linearly by typeName and typeFromName; a type missing here has no name, and names match
// case-sensitively.
constexpr TypeInfo typeInfos[] = {
    {DataType::String, u"string"},       {DataType::WideString, u"widestring"},
    {DataType::WideMemo, u"widememo"},   {DataType::Blob, u"blob"},
    {DataType::Integer, u"integer"},     {DataType::AutoInc, u"autoinc"},
    {DataType::LargeInt, u"largeint"},   {DataType::Boolean, u"boolean"},
    {DataType::Timestamp, u"timestamp"},
};

bool isText(DataType t)
{
    return t == DataType::String || t == DataType::WideString || t == DataType::WideMemo;
}

bool isInteger(DataType t)
{
    return t == DataType::Integer || t == DataType::AutoInc || t == DataType::LargeInt;
}

[[noreturn]] void invalid(const QVariant& value, const QString& kind)
{
    throw Error(QStringLiteral("'%1' no es un valor %2 válido").arg(value.toString(), kind));
}

// Booleans count as 0 or 1, the integer variants convert directly, and anything else is parsed
// from its trimmed text: " 42 " gives 42, while "4.5" or "abc" fails; the result must also lie
// within [low, high].
qint64 toInt64(const QVariant& value, qint64 low, qint64 high, const QString& kind)
{
    bool ok = false;
    qint64 number = 0;
    switch (value.typeId()) {
    case QMetaType::Bool:
        number = value.toBool() ? 1 : 0;
        ok = true;
        break;
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
        number = value.toLongLong(&ok);
        break;
    default:
        number = value.toString().trimmed().toLongLong(&ok);
    }
    if (!ok || number < low || number > high)
        invalid(value, kind);
    return number;
}

} // namespace

// Milliseconds since the epoch (UTC) as a plain integer: the declared type
// says it is a timestamp. Far cheaper to write and read than RFC 3339 text,
// which a reader accepts too (tag 0).
QCborValue timestampToWire(const QDateTime& time)
{
    return QCborValue(time.toMSecsSinceEpoch());
}

QDateTime timestampFromWire(const QCborValue& value)
{
    if (value.isInteger())
        return QDateTime::fromMSecsSinceEpoch(value.toInteger(), Qt::UTC);
    if (value.isDateTime())
        return value.toDateTime().toUTC();
    return QDateTime();
}

QString typeName(DataType type)
{
    for (const TypeInfo& info : typeInfos) {
        if (info.type == type)
            return QString::fromUtf16(info.name);
    }
    return QString();
}

std::optional<DataType> typeFromName(const QString& name)
{
    for (const TypeInfo& info : typeInfos) {
        if (name == QStringView(info.name))
            return info.type;
    }
    return std::nullopt;
}

bool isCompatible(DataType declared, DataType delivered)
{
    // Text types stand in for one another, a 32-bit type is accepted where 64 bits are declared
    // but not the reverse, and Blob, Boolean and Timestamp take only themselves: (LargeInt,
    // AutoInc) is true, (Integer, LargeInt) false.
    if (declared == delivered)
        return true;
    if (isText(declared))
        return isText(delivered);
    switch (declared) {
    case DataType::Integer:
    case DataType::AutoInc:
        return delivered == DataType::Integer || delivered == DataType::AutoInc;
    case DataType::LargeInt:
        return isInteger(delivered);
    default:
        return false;
    }
}

QVariant coerce(DataType type, const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return QVariant();
    switch (type) {
    case DataType::String:
    case DataType::WideString:
    case DataType::WideMemo:
        return value.toString();
    case DataType::Blob:
        return value.toByteArray();
    case DataType::Integer:
    case DataType::AutoInc:
        return static_cast<qint32>(toInt64(value, std::numeric_limits<qint32>::min(),
                                           std::numeric_limits<qint32>::max(), QStringLiteral("entero")));
    case DataType::LargeInt:
        return toInt64(value, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max(),
                       QStringLiteral("entero"));
    case DataType::Boolean:
        // Only a real bool or the words true and false, in any case, are accepted; the integer 1
        // becomes the text "1" and is refused.
        if (value.typeId() == QMetaType::Bool)
            return value.toBool();
        if (value.toString().compare(u"true", Qt::CaseInsensitive) == 0)
            return true;
        if (value.toString().compare(u"false", Qt::CaseInsensitive) == 0)
            return false;
        invalid(value, QStringLiteral("booleano"));
    case DataType::Timestamp: {
        // Left to QVariant's own conversion; whatever it cannot turn into a valid date and time is
        // refused.
        const QDateTime time = value.toDateTime();
        if (!time.isValid())
            invalid(value, QStringLiteral("de fecha y hora"));
        return time;
    }
    }
    return QVariant();
}

QCborValue toWire(DataType type, const QVariant& value)
{
    // Coercion first, so all of coerce's checks and errors apply and the switch sees the in-memory
    // form; all three integer types go out as 64-bit.
    const QVariant v = coerce(type, value);
    if (v.isNull())
        return QCborValue(nullptr);
    switch (type) {
    case DataType::String:
    case DataType::WideString:
    case DataType::WideMemo:
        return QCborValue(v.toString());
    case DataType::Blob:
        return QCborValue(v.toByteArray());
    case DataType::Integer:
    case DataType::AutoInc:
    case DataType::LargeInt:
        return QCborValue(v.toLongLong());
    case DataType::Boolean:
        return QCborValue(v.toBool());
    case DataType::Timestamp:
        return timestampToWire(v.toDateTime());
    }
    return QCborValue(nullptr);
}

QVariant fromWire(DataType type, const QCborValue& value)
{
    if (value.isNull())
        return QVariant();
    // Throws in place of a value; it is typed as returning QVariant so it fits the conditional
    // expressions below.
    const auto wrong = [&]() -> QVariant {
        throw ProtocolError(QStringLiteral("Expected a value of type %1").arg(typeName(type)));
    };
    switch (type) {
    case DataType::String:
    case DataType::WideString:
    case DataType::WideMemo:
        return value.isString() ? QVariant(value.toString()) : wrong();
    case DataType::Blob:
        return value.isByteArray() ? QVariant(value.toByteArray()) : wrong();
    case DataType::Integer:
    case DataType::AutoInc: {
        if (!value.isInteger())
            return wrong();
        const qint64 n = value.toInteger();
        // A 32-bit type receiving an integer outside the qint32 range is a protocol error rather
        // than a truncation.
        if (n < std::numeric_limits<qint32>::min() || n > std::numeric_limits<qint32>::max())
            return wrong();
        return static_cast<qint32>(n);
    }
    case DataType::LargeInt:
        return value.isInteger() ? QVariant(value.toInteger()) : wrong();
    case DataType::Boolean:
        return value.isBool() ? QVariant(value.toBool()) : wrong();
    case DataType::Timestamp: {
        // Either integer milliseconds or a tag-0 date-time text is accepted; anything else gives
        // an invalid time and fails.
        const QDateTime time = timestampFromWire(value);
        return time.isValid() ? QVariant(time) : wrong();
    }
    }
    return wrong();
}

} // namespace remote
