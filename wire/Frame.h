#pragma once

#include <QByteArray>
#include <QCborValue>
#include <optional>

class QIODevice;

namespace remote {

// Frames on the wire: a 4-byte big-endian payload length, then the payload,
// which is exactly one CBOR item.
QByteArray encodeFrame(const QCborValue& item);

// Limits of our own on what a peer's item may hold, far below Qt's.
constexpr int MaxNesting = 8;
constexpr qsizetype MaxItems = 100000;

// Checks a payload without building anything: one well-formed item, nested at
// most MaxNesting deep, at most MaxItems values, integers within 64-bit
// signed range, no tag but 0 (a date-time text), no floating-point or other
// simple values than false, true and null. Throws remote::Error.
void validatePayload(const QByteArray& payload);

// validatePayload, then the item itself.
QCborValue decodePayload(const QByteArray& payload);

// Builds a frame in place: the length is filled in when it is finished, so
// that an item can be written straight into the buffer that goes out.
class FrameBuilder {
public:
    // Starts a frame at the end of `out`.
    explicit FrameBuilder(QByteArray& out);
    // Fills in the length; returns the frame's size with its header.
    qsizetype finish();

private:
    QByteArray& m_out;
    qsizetype m_start;
};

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
    // Bytes held, whole frames included.
    qsizetype buffered() const { return m_buffer.size() - m_offset; }

private:
    qint64 m_maxFrameSize;
    QByteArray m_buffer;
    qsizetype m_offset = 0;
};

// Reads one frame from a device in blocking fashion. `waitForData` is called
// whenever the device has too few bytes; it returns false when no more will
// come (the error is the caller's to raise).
class FrameInput {
public:
    FrameInput(QIODevice& device, qint64 maxFrameSize) : m_device(device), m_maxFrameSize(maxFrameSize) {}

    // Reads the next payload into `payload`, in the room it already has
    // when that is enough. Throws remote::Error when the announced length is
    // over the limit, and whatever waitForData throws.
    template <typename Wait> void read(QByteArray& payload, Wait&& waitForData)
    {
        const quint32 length = readHeader(waitForData);
        if (payload.capacity() >= qsizetype(length) && payload.isDetached())
            payload.resize(qsizetype(length));
        else
            payload = QByteArray(qsizetype(length), Qt::Uninitialized); // the old bytes are not wanted
        fill(payload.data(), length, waitForData);
    }

private:
    template <typename Wait> quint32 readHeader(Wait& waitForData)
    {
        char header[4];
        fill(header, 4, waitForData);
        return checkedLength(header);
    }
    template <typename Wait> void fill(char* to, qint64 count, Wait& waitForData)
    {
        qint64 done = 0;
        while (done < count) {
            const qint64 got = readSome(to + done, count - done);
            if (got > 0)
                done += got;
            else
                waitForData();
        }
    }
    qint64 readSome(char* to, qint64 count);
    quint32 checkedLength(const char* header) const;

    QIODevice& m_device;
    qint64 m_maxFrameSize;
};

} // namespace remote
