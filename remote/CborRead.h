#pragma once

#include "remote/Error.h"

#include <QByteArray>
#include <QCborStreamReader>
#include <QString>

// Small helpers for reading peers' CBOR with QCborStreamReader, which hands
// out strings in chunks and reports errors only through lastError().
namespace remote::cbor {

[[noreturn]] inline void malformed(const QString& what)
{
    throw Error(QStringLiteral("Malformed message: %1").arg(what));
}

inline void check(QCborStreamReader& reader)
{
    if (reader.lastError() != QCborError::NoError)
        malformed(reader.lastError().toString());
}

// A whole text or byte string, as raw bytes (UTF-8 for text), at most
// `limit` bytes long.
inline QByteArray readRaw(QCborStreamReader& reader, qsizetype limit)
{
    QByteArray bytes;
    for (;;) {
        const qsizetype next = reader.currentStringChunkSize();
        if (next < 0) {
            const auto result = reader.readStringChunk(nullptr, 0);
            if (result.status == QCborStreamReader::EndOfString)
                return bytes;
            check(reader);
            malformed(QStringLiteral("a broken string"));
        }
        if (bytes.size() + next > limit)
            malformed(QStringLiteral("a string of more than %1 bytes").arg(limit));
        const qsizetype at = bytes.size();
        bytes.resize(at + next);
        const auto result = reader.readStringChunk(bytes.data() + at, next);
        if (result.status == QCborStreamReader::Error) {
            check(reader);
            malformed(QStringLiteral("a broken string"));
        }
        if (result.status == QCborStreamReader::EndOfString) {
            bytes.resize(at);
            return bytes;
        }
    }
}

inline QString readText(QCborStreamReader& reader, qsizetype limit)
{
    if (!reader.isString())
        malformed(QStringLiteral("a text was expected"));
    return QString::fromUtf8(readRaw(reader, limit));
}

} // namespace remote::cbor
