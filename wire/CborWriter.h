/*
 * Writes CBOR heads in their shortest form and builds each supported item on them: integers as
 * major 0 or 1, strings as a length head followed by the bytes, Booleans and null as single
 * simple-value bytes, and containers as a count head before their items. Nothing is checked, so
 * the caller writes exactly the announced number of items and ends an open array with appendBreak.
 */
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QtEndian>

// Appends CBOR items (RFC 8949) straight to a byte array: the few kinds the
// protocol's streamed answers need, without a device in between.
namespace remote::cbor {

enum Major : quint8 {
    Unsigned = 0,
    Negative = 1,
    Bytes = 2,
    Text = 3,
    Array = 4,
    Map = 5,
    Tag = 6,
    Simple = 7
};

inline void appendHead(QByteArray& out, Major major, quint64 value)
{
    char head[9];
    const char type = char(major << 5);
    // Shortest form: 20 fits in the first byte, 500 becomes 0x19 0x01 0xf4, and 70000 takes four
    // bytes after 0x1a.
    if (value < 24) {
        out.append(char(type | char(value)));
        return;
    }
    qsizetype size;
    if (value <= 0xff) {
        head[0] = char(type | 24);
        head[1] = char(value);
        size = 2;
    } else if (value <= 0xffff) {
        head[0] = char(type | 25);
        qToBigEndian<quint16>(quint16(value), head + 1);
        size = 3;
    } else if (value <= 0xffffffffu) {
        head[0] = char(type | 26);
        qToBigEndian<quint32>(quint32(value), head + 1);
        size = 5;
    } else {
        head[0] = char(type | 27);
        qToBigEndian<quint64>(value, head + 1);
        size = 9;
    }
    out.append(head, size);
}

inline void appendInteger(QByteArray& out, qint64 value)
{
    if (value >= 0)
        appendHead(out, Unsigned, quint64(value));
    else
        appendHead(out, Negative, quint64(-(value + 1)));
}

inline void appendText(QByteArray& out, QByteArrayView utf8)
{
    appendHead(out, Text, quint64(utf8.size()));
    out.append(utf8);
}

inline void appendText(QByteArray& out, const QString& text)
{
    appendText(out, QByteArrayView(text.toUtf8()));
}

inline void appendBytes(QByteArray& out, QByteArrayView bytes)
{
    appendHead(out, Bytes, quint64(bytes.size()));
    out.append(bytes);
}

inline void appendBoolean(QByteArray& out, bool value)
{
    out.append(char(value ? 0xf5 : 0xf4));
}

inline void appendNull(QByteArray& out)
{
    out.append(char(0xf6));
}

inline void startArray(QByteArray& out, quint64 count)
{
    appendHead(out, Array, count);
}

inline void startMap(QByteArray& out, quint64 pairs)
{
    appendHead(out, Map, pairs);
}

// An array of a length not known yet, ended by appendBreak().
inline void startOpenArray(QByteArray& out)
{
    out.append(char(0x9f));
}

inline void appendBreak(QByteArray& out)
{
    out.append(char(0xff));
}

} // namespace remote::cbor
