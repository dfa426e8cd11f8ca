#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// Reads CBOR items (RFC 8949) from a byte range in place, strictly: every
// length is checked against what is left, and anything the caller did not
// ask for is an error. Strings given out are views into the range, unless a
// string came in pieces, which are joined in a buffer of the cursor's own.
// Throws remote::Error ("Malformed message: ...").
namespace remote::cbor {

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool isUtf8(const char* text, qsizetype size);

class Cursor {
public:
    Cursor(const char* data, qsizetype size) : m_at(data), m_end(data + size) {}
    explicit Cursor(QByteArrayView bytes) : Cursor(bytes.data(), bytes.size()) {}

    bool atEnd() const { return m_at == m_end; }
    qsizetype offset(const char* start) const { return m_at - start; }

    // The major type of the next item (0 to 7).
    int nextMajor() const;
    bool nextIsNull() const { return !atEnd() && quint8(*m_at) == 0xf6; }
    bool nextIsBoolean() const { return !atEnd() && (quint8(*m_at) == 0xf4 || quint8(*m_at) == 0xf5); }

    qint64 readInteger(qint64 low, qint64 high);
    bool readBoolean();
    void readNull();
    // A text (UTF-8) or byte string of at most `limit` bytes.
    QByteArrayView readText(qsizetype limit);
    QByteArrayView readBytes(qsizetype limit);
    quint64 readTag();

    // A container's length; -1 when it is ended by a break.
    qint64 enterArray();
    qint64 enterMap();
    // In a container of unknown length: whether the next item ends it.
    bool readBreak();

    // A container of known or unknown length: more items follow?
    bool hasNext(qint64& left);

    // Passes over the next item, nested at most `depth` deep. A tag may only
    // be tag 0 on a text (a date-time).
    void skip(int depth = 8);

private:
    struct Head {
        int major;
        quint64 value;
        bool open; // length not known: items until a break
    };
    Head readHead();
    QByteArrayView readString(int major, qsizetype limit);
    const char* take(quint64 count);

    const char* m_at;
    const char* m_end;
    QByteArray m_joined;
};

} // namespace remote::cbor
