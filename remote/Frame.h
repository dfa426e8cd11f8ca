#pragma once

#include <QByteArray>
#include <QCborValue>
#include <optional>

namespace remote {

// Frames on the wire: a 4-byte big-endian payload length, then the payload,
// which is exactly one CBOR item.
QByteArray encodeFrame(const QCborValue& item);

// Parses a payload. Throws remote::Error for anything but one well-formed
// item nested at most MaxNesting deep.
QCborValue decodePayload(const QByteArray& payload);

constexpr int MaxNesting = 8;

// Collects bytes from a stream and hands out whole frames.
class FrameReader {
public:
    explicit FrameReader(qint64 maxFrameSize) : m_maxFrameSize(maxFrameSize) {}

    void setMaxFrameSize(qint64 size) { m_maxFrameSize = size; }
    void append(const QByteArray& bytes);

    // The next complete payload, if one is there. Throws remote::Error when
    // the announced length is over the limit.
    std::optional<QByteArray> next();

    // Bytes of an unfinished frame are waiting.
    bool hasPartial() const { return m_buffer.size() > m_offset; }

private:
    qint64 m_maxFrameSize;
    QByteArray m_buffer;
    qsizetype m_offset = 0;
};

} // namespace remote
