/*
 * Serialises a JSON object into one fixed text form by recursive descent. write starts writeObject
 * at depth zero, and writeValue sends each member or element, by its type, to the writer for
 * objects, arrays, strings, numbers or literals. The depth is passed down so that nested objects
 * and multi-line arrays indent four spaces more per level. Every writer appends to one shared
 * output buffer.
 */
#include "messageserver/proof/CanonicalJson.h"

#include <QJsonArray>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace msgserver::CanonicalJson {

namespace {

// Declared ahead because the array and object writers call back into it for their members.
void writeValue(const QJsonValue& value, int depth, QByteArray& out);

QByteArray indent(int depth)
{
    return QByteArray(4 * depth, ' ');
}

void writeString(const QString& text, QByteArray& out)
{
    out += '"';
    // Works on UTF-8 bytes: every byte of a multi-byte character is 0x80 or above and passes
    // through unchanged, as does 0x7F.
    for (char c : text.toUtf8()) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20) {
            out += "\\u00" + QByteArray::number(byte, 16).rightJustified(2, '0');
        } else {
            out += c;
        }
    }
    out += '"';
}

// 2^53 is the largest magnitude up to which every whole double is exact. So 3.0 is written "3" and
// -0.0 "0", while 0.1 becomes 0.10000000000000001.
void writeNumber(double number, QByteArray& out)
{
    // Whole numbers are the data's; anything else is written with every
    // digit that tells it apart.
    if (std::abs(number) <= 9007199254740992.0 && number == std::floor(number))
        out += QByteArray::number(qint64(number));
    else
        out += QByteArray::number(number, 'g', 17);
}

bool plain(const QJsonArray& array)
{
    return std::none_of(array.begin(), array.end(),
                        [](const QJsonValue& v) { return v.isObject() || v.isArray(); });
}

void writeArray(const QJsonArray& array, int depth, QByteArray& out)
{
    // Empty arrays and arrays holding no object or array stay on one line, e.g. [1, "a", null].
    // Any other array puts each element on its own line, one level deeper.
    if (array.isEmpty() || plain(array)) {
        out += '[';
        for (qsizetype i = 0; i < array.size(); ++i) {
            if (i > 0)
                out += ", ";
            writeValue(array[i], depth, out);
        }
        out += ']';
        return;
    }
    out += "[\n";
    for (qsizetype i = 0; i < array.size(); ++i) {
        out += indent(depth + 1);
        writeValue(array[i], depth + 1, out);
        out += i + 1 < array.size() ? ",\n" : "\n";
    }
    out += indent(depth) + ']';
}

void writeObject(const QJsonObject& object, int depth, QByteArray& out)
{
    QStringList keys = object.keys();
    // QString's ordering compares UTF-16 code units, which gives the key order the header states.
    std::sort(keys.begin(), keys.end());
    if (keys.isEmpty()) {
        out += "{}";
        return;
    }
    out += "{\n";
    for (qsizetype i = 0; i < keys.size(); ++i) {
        out += indent(depth + 1);
        writeString(keys[i], out);
        out += ": ";
        writeValue(object.value(keys[i]), depth + 1, out);
        out += i + 1 < keys.size() ? ",\n" : "\n";
    }
    out += indent(depth) + '}';
}

void writeValue(const QJsonValue& value, int depth, QByteArray& out)
{
    switch (value.type()) {
    case QJsonValue::Object:
        return writeObject(value.toObject(), depth, out);
    case QJsonValue::Array:
        return writeArray(value.toArray(), depth, out);
    case QJsonValue::String:
        return writeString(value.toString(), out);
    case QJsonValue::Double:
        return writeNumber(value.toDouble(), out);
    case QJsonValue::Bool:
        out += value.toBool() ? "true" : "false";
        return;
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        out += "null";
        return;
    }
}

} // namespace

QByteArray write(const QJsonObject& object)
{
    QByteArray out;
    writeObject(object, 0, out);
    // The text ends with a newline after the outer closing brace.
    return out + '\n';
}

} // namespace msgserver::CanonicalJson
