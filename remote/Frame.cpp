/*
 * Turns CBOR items into length-prefixed frames and back. encodeFrame writes the payload size in
 * front of the item's bytes. FrameReader keeps stream bytes in one buffer with a read offset, and
 * cuts out a payload only once its length and all of its bytes have arrived. decodePayload then
 * parses that payload and refuses read errors, trailing bytes and excess nesting.
 */
#include "remote/Frame.h"

#include "remote/Error.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborStreamReader>
#include <QtEndian>

namespace remote {

namespace {

// Scalars count 0 and each array or map adds 1, so [[1]] is 2. Descent stops where the limit drops
// below 0 and reports 1 there, so anything deeper than the starting limit yields more than that
// limit without walking the rest of it.
int depthOf(const QCborValue& value, int limit)
{
    if (limit < 0)
        return 1;
    int deepest = 0;
    if (value.isArray()) {
        for (const QCborValue& child : value.toArray())
            deepest = std::max(deepest, depthOf(child, limit - 1));
    } else if (value.isMap()) {
        const QCborMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            deepest = std::max(deepest, depthOf(it.value(), limit - 1));
    } else {
        return 0;
    }
    return deepest + 1;
}

} // namespace

QByteArray encodeFrame(const QCborValue& item)
{
    const QByteArray payload = item.toCbor();
    // Four placeholder bytes are overwritten with the size, so a 300-byte payload is prefixed 00
    // 00 01 2C.
    QByteArray frame(4, Qt::Uninitialized);
    qToBigEndian<quint32>(static_cast<quint32>(payload.size()), frame.data());
    frame += payload;
    return frame;
}

QCborValue decodePayload(const QByteArray& payload)
{
    QCborStreamReader reader(payload);
    const QCborValue value = QCborValue::fromCbor(reader);
    // A partial QCborValue looks valid: the reader's error is what counts.
    if (reader.lastError() != QCborError::NoError)
        throw Error(QStringLiteral("Malformed message: %1").arg(reader.lastError().toString()));
    // A payload holding two items would parse only the first, so leftover bytes are refused rather
    // than dropped.
    if (reader.currentOffset() != payload.size())
        throw Error(QStringLiteral("Malformed message: bytes after the item"));
    if (depthOf(value, MaxNesting) > MaxNesting)
        throw Error(QStringLiteral("Malformed message: nested too deep"));
    return value;
}

void FrameReader::append(const QByteArray& bytes)
{
    // Once every byte has been consumed, the buffer is reset before appending, which keeps it from
    // growing across frames.
    if (m_offset > 0 && m_offset == m_buffer.size()) {
        m_buffer.clear();
        m_offset = 0;
    }
    m_buffer += bytes;
}

std::optional<QByteArray> FrameReader::next()
{
    const qsizetype available = m_buffer.size() - m_offset;
    if (available < 4)
        return std::nullopt;
    const quint32 length = qFromBigEndian<quint32>(m_buffer.constData() + m_offset);
    // This is checked before waiting for the payload, so an oversized announcement fails at once
    // instead of after buffering it.
    if (length > m_maxFrameSize)
        throw Error(QStringLiteral("A message of %1 bytes is over the limit of %2 bytes")
                        .arg(length)
                        .arg(m_maxFrameSize));
    if (available - 4 < qsizetype(length))
        return std::nullopt;
    QByteArray payload = m_buffer.mid(m_offset + 4, length);
    m_offset += 4 + length;
    if (m_offset == m_buffer.size()) {
        m_buffer.clear();
        m_offset = 0;
    } else if (m_offset > m_buffer.size() / 2) {
        m_buffer.remove(0, m_offset);
        m_offset = 0;
    }
    return payload;
}

} // namespace remote
