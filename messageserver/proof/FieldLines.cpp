/*
 * Reads "name: value" lines and strict hex, returning an empty array for a missing field or for
 * any malformed hex.
 */
#include "messageserver/proof/FieldLines.h"

namespace msgserver::FieldLines {

QByteArray field(const QList<QByteArray>& lines, const QByteArray& name)
{
    for (const QByteArray& line : lines) {
        // The first line starting with the exact name and a colon wins; the value is trimmed of
        // surrounding whitespace.
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed();
    }
    return QByteArray();
}

QByteArray exactHex(const QByteArray& digits, int size)
{
    const QByteArray bytes = QByteArray::fromHex(digits);
    // Only exactly 2×size digits that survive the hex round trip pass; anything else yields empty.
    return digits.size() == 2 * size && bytes.toHex() == digits.toLower() ? bytes : QByteArray();
}

} // namespace msgserver::FieldLines
