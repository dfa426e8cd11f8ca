/*
 * Decodes CBOR by moving a pointer forward: take hands out bytes only after checking they are
 * there, readHead splits an item's first byte into major type and argument, and the typed readers
 * and skip build on both. A caller reads a message as a fixed sequence of calls, and anything
 * other than what it asks for throws ProtocolError through malformed. Strings of known length come
 * back as views into the input; strings in pieces are joined in m_joined.
 */
#include "wire/CborCursor.h"

#include "wire/Error.h"

#include <QtEndian>

#include <cstring>

namespace remote::cbor {

namespace {

[[noreturn]] void malformed(const QString& what)
{
    throw ProtocolError(QStringLiteral("Malformed message: %1").arg(what));
}

constexpr quint8 Break = 0xff;

} // namespace

int Cursor::nextMajor() const
{
    if (atEnd())
        malformed(QStringLiteral("the message ends early"));
    return quint8(*m_at) >> 5;
}

const char* Cursor::take(quint64 count)
{
    // Compared as unsigned 64-bit, so a length from the message beyond what qsizetype holds is
    // still refused, and nothing is read past m_end.
    if (count > quint64(m_end - m_at))
        malformed(QStringLiteral("the message ends early"));
    const char* at = m_at;
    m_at += count;
    return at;
}

Cursor::Head Cursor::readHead()
{
    const quint8 first = quint8(*take(1));
    // The low five bits are the value itself below 24, or say how many big-endian bytes follow:
    // 0x19 0x01 0xf4 is major 0, additional 25, value 500.
    Head head{first >> 5, quint64(first & 0x1f), false};
    switch (head.value) {
    case 24:
        head.value = quint8(*take(1));
        break;
    case 25:
        head.value = qFromBigEndian<quint16>(take(2));
        break;
    case 26:
        head.value = qFromBigEndian<quint32>(take(4));
        break;
    case 27:
        head.value = qFromBigEndian<quint64>(take(8));
        break;
    case 28:
    case 29:
    case 30:
        malformed(QStringLiteral("a reserved value"));
    case 31:
        // Only strings, arrays and maps may be of unknown length; a lone 0xff is refused here
        // because readBreak consumes breaks before any head is read.
        if (head.major == 0 || head.major == 1 || head.major == 6 || head.major == 7)
            malformed(QStringLiteral("a break out of place"));
        head.open = true;
        head.value = 0;
        break;
    default:
        break;
    }
    return head;
}

qint64 Cursor::readInteger(qint64 low, qint64 high)
{
    const Head head = readHead();
    qint64 value = 0;
    if (head.major == 0) {
        // Compared unsigned before the cast: with high 255, 0x19 0x01 0x00 (256) stops here.
        if (head.value > quint64(high))
            malformed(QStringLiteral("an integer out of range"));
        value = qint64(head.value);
    } else if (head.major == 1) {
        // -1 - n: below the 64-bit range when n is above 2^63 - 1.
        if (head.value > quint64(-(low + 1)))
            malformed(QStringLiteral("an integer out of range"));
        value = -qint64(head.value) - 1;
    } else {
        malformed(QStringLiteral("an integer was expected"));
    }
    if (value < low || value > high)
        malformed(QStringLiteral("an integer out of range"));
    return value;
}

bool Cursor::readBoolean()
{
    if (!nextIsBoolean())
        malformed(QStringLiteral("a Boolean was expected"));
    return quint8(*take(1)) == 0xf5;
}

void Cursor::readNull()
{
    if (!nextIsNull())
        malformed(QStringLiteral("null was expected"));
    take(1);
}

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing
// above U+10FFFF. Runs of ASCII are passed eight bytes at a time.
bool isUtf8(const char* text, qsizetype size)
{
    const auto* at = reinterpret_cast<const quint8*>(text);
    const auto* end = at + size;
    while (at < end) {
        if (end - at >= 8) {
            quint64 word;
            std::memcpy(&word, at, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                at += 8;
                continue;
            }
        }
        const quint8 first = *at;
        if (first < 0x80) {
            ++at;
            continue;
        }
        int length;
        quint32 code;
        // The lead byte's high bits give the sequence length and its low bits the start of the
        // code point; continuation bytes and 0xf8 or above fall to the else and fail.
        if ((first & 0xe0) == 0xc0) {
            length = 2;
            code = first & 0x1f;
        } else if ((first & 0xf0) == 0xe0) {
            length = 3;
            code = first & 0x0f;
        } else if ((first & 0xf8) == 0xf0) {
            length = 4;
            code = first & 0x07;
        } else {
            return false;
        }
        if (end - at < length)
            return false;
        for (int i = 1; i < length; ++i) {
            if ((at[i] & 0xc0) != 0x80)
                return false;
            code = (code << 6) | (at[i] & 0x3f);
        }
        static constexpr quint32 smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // Each length has a smallest code point it may carry: 0xc3 0xa9 builds (0x03 << 6) | 0x29
        // = 0xe9, at least 0x80 and accepted, while 0xc0 0x80 builds 0, an overlong form.
        if (code < smallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return false;
        at += length;
    }
    return true;
}

QByteArrayView Cursor::readText(qsizetype limit)
{
    const QByteArrayView text = readString(3, limit);
    if (!isUtf8(text.data(), text.size()))
        malformed(QStringLiteral("a text that is not UTF-8"));
    return text;
}

QByteArrayView Cursor::readBytes(qsizetype limit)
{
    return readString(2, limit);
}

// A string of known length is a view into the message; one in pieces (each a
// string of the same kind and known length) is joined.
QByteArrayView Cursor::readString(int major, qsizetype limit)
{
    const Head head = readHead();
    if (head.major != major)
        malformed(major == 3 ? QStringLiteral("a text was expected") : QStringLiteral("bytes were expected"));
    if (!head.open) {
        if (head.value > quint64(limit))
            malformed(QStringLiteral("a string of more than %1 bytes").arg(limit));
        return QByteArrayView(take(head.value), qsizetype(head.value));
    }
    // The buffer is reused, so a view returned for an earlier string in pieces stops being valid
    // here.
    m_joined.clear();
    while (!readBreak()) {
        const Head piece = readHead();
        if (piece.major != major || piece.open)
            malformed(QStringLiteral("a broken string"));
        // The limit is on the joined total, not on each piece; m_joined never grows past limit, so
        // the subtraction stays at zero or above.
        if (piece.value > quint64(limit - m_joined.size()))
            malformed(QStringLiteral("a string of more than %1 bytes").arg(limit));
        m_joined.append(take(piece.value), qsizetype(piece.value));
    }
    return m_joined;
}

quint64 Cursor::readTag()
{
    const Head head = readHead();
    if (head.major != 6)
        malformed(QStringLiteral("a tag was expected"));
    return head.value;
}

qint64 Cursor::enterArray()
{
    const Head head = readHead();
    if (head.major != 4)
        malformed(QStringLiteral("an array was expected"));
    // A count the rest cannot back is refused before the caller loops by it: 0x99 0x03 0xe8 (1000
    // items) with 10 bytes left fails here.
    if (!head.open && head.value > quint64(m_end - m_at))
        malformed(QStringLiteral("the message ends early")); // each item takes a byte at least
    return head.open ? -1 : qint64(head.value);
}

qint64 Cursor::enterMap()
{
    const Head head = readHead();
    if (head.major != 5)
        malformed(QStringLiteral("a map was expected"));
    // A map's count is of pairs, two items each: with 10 bytes left, at most 5 pairs.
    if (!head.open && head.value > quint64(m_end - m_at) / 2)
        malformed(QStringLiteral("the message ends early"));
    return head.open ? -1 : qint64(head.value);
}

bool Cursor::readBreak()
{
    if (atEnd())
        malformed(QStringLiteral("the message ends early"));
    if (quint8(*m_at) != Break)
        return false;
    ++m_at;
    return true;
}

bool Cursor::hasNext(qint64& left)
{
    // Pattern: left = enterArray() or enterMap(), then while (hasNext(left)) read one item, or a
    // key and its value; -1 consumes the break when it comes, and a known count is counted down to
    // 0.
    if (left < 0)
        return !readBreak();
    if (left == 0)
        return false;
    --left;
    return true;
}

void Cursor::skip(int depth)
{
    const Head head = readHead();
    switch (head.major) {
    case 2:
    case 3:
        if (!head.open) {
            take(head.value);
            return;
        }
        // Pieces are checked only for kind and known length; unlike readString, nothing is kept,
        // limited or checked for UTF-8.
        while (!readBreak()) {
            const Head piece = readHead();
            if (piece.major != head.major || piece.open)
                malformed(QStringLiteral("a broken string"));
            take(piece.value);
        }
        return;
    case 4:
    case 5: {
        // Each container level costs one, so the bound keeps recursion shallow; strings and tags
        // do not count.
        if (depth <= 0)
            malformed(QStringLiteral("nested too deep"));
        const quint64 items = head.major == 5 ? head.value * 2 : head.value;
        if (head.open) {
            while (!readBreak())
                skip(depth - 1);
        } else {
            for (quint64 i = 0; i < items; ++i)
                skip(depth - 1);
        }
        return;
    }
    case 6:
        // Only tag 0 exists here: a date-time, whose item is a text. Nothing
        // else may stand behind a tag, so a chain of tags ends at once.
        if (head.value != 0)
            malformed(QStringLiteral("an unknown tag"));
        if (nextMajor() != 3)
            malformed(QStringLiteral("a date-time that is not a text"));
        skip(depth);
        return;
    default: // integers and simple values: the head was all
        return;
    }
}

} // namespace remote::cbor
