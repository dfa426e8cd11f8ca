/*
 * Frames each CBOR payload as a 4-byte big-endian length followed by the payload. Going out,
 * FrameBuilder reserves the length slot, the caller appends the payload, and finish writes its
 * size. Coming in, FrameReader cuts whole payloads from buffered bytes, refusing lengths above
 * m_maxFrameSize, and decodePayload has PayloadChecker walk a payload before QCborValue parses it,
 * admitting only qint64-range integers, strings whose text is UTF-8, bounded containers, tag-0
 * date-times, Booleans, null and undefined.
 */
#include "wire/Frame.h"

#include "wire/CborCursor.h"
#include "wire/Error.h"

#include <QCborStreamReader>
#include <QIODevice>
#include <QtEndian>

#include <limits>

namespace remote {

namespace {

[[noreturn]] void malformed(const QString& what)
{
    throw ProtocolError(QStringLiteral("Malformed message: %1").arg(what));
}

class PayloadChecker {
public:
    explicit PayloadChecker(const QByteArray& payload) : m_reader(payload), m_size(payload.size()) {}

    void check(qsizetype size)
    {
        value(0);
        if (m_reader.lastError() != QCborError::NoError)
            malformed(m_reader.lastError().toString());
        // The whole payload must be one item: an offset short of the size means bytes follow it.
        if (m_reader.currentOffset() != size)
            malformed(QStringLiteral("bytes after the item"));
    }

private:
    void count()
    {
        // Counts every item, keys and tag contents included, so a payload of many small items is
        // bounded as well as its size.
        if (++m_items > MaxItems)
            malformed(QStringLiteral("more than %1 values").arg(MaxItems));
    }

    void failIfBroken()
    {
        // A partial item looks valid: the reader's error is what counts.
        if (m_reader.lastError() != QCborError::NoError)
            malformed(m_reader.lastError().toString());
    }

    void value(int depth)
    {
        failIfBroken();
        count();
        switch (m_reader.type()) {
        case QCborStreamReader::UnsignedInteger:
            // Values above qint64's maximum are refused, so every accepted integer fits qint64.
            if (m_reader.toUnsignedInteger() > quint64(std::numeric_limits<qint64>::max()))
                malformed(QStringLiteral("an integer out of range"));
            m_reader.next();
            break;
        case QCborStreamReader::NegativeInteger:
            // Encoded as -1 - n; n above 2^63 - 1 is below the 64-bit range.
            if (quint64(m_reader.toNegativeInteger()) - 1 > quint64(std::numeric_limits<qint64>::max()))
                malformed(QStringLiteral("an integer out of range"));
            m_reader.next();
            break;
        case QCborStreamReader::ByteArray:
        case QCborStreamReader::String:
            skipString();
            break;
        case QCborStreamReader::Array:
        case QCborStreamReader::Map:
            container(depth + 1);
            break;
        case QCborStreamReader::Tag:
            // Tag 0 is the only one allowed and must carry a text; that text is then checked and
            // counted as an item of its own at the same depth.
            if (m_reader.toTag() != QCborKnownTags::DateTimeString)
                malformed(QStringLiteral("an unknown tag"));
            m_reader.next();
            if (m_reader.type() != QCborStreamReader::String)
                malformed(QStringLiteral("a date-time that is not a text"));
            value(depth);
            break;
        case QCborStreamReader::SimpleType:
            if (!m_reader.isBool() && !m_reader.isNull() && !m_reader.isUndefined())
                malformed(QStringLiteral("an unknown simple value"));
            m_reader.next();
            break;
        case QCborStreamReader::Float16:
        case QCborStreamReader::Float:
        case QCborStreamReader::Double:
            malformed(QStringLiteral("a floating-point number"));
        case QCborStreamReader::Invalid:
            failIfBroken();
            malformed(QStringLiteral("no item"));
        }
        failIfBroken();
    }

    // Passes over a string; a text's pieces must each be UTF-8.
    void skipString()
    {
        const bool text = m_reader.isString();
        for (qsizetype next; (next = m_reader.currentStringChunkSize()) >= 0;) {
            // The announced length is the peer's: no more than the message holds.
            if (next > m_size - m_reader.currentOffset())
                malformed(QStringLiteral("a string longer than the message"));
            // Text pieces are read in full so they can be checked for UTF-8; for byte strings the
            // buffer is left empty, since their content is not examined.
            m_piece.resize(text ? next : 0);
            const auto chunk = m_reader.readStringChunk(m_piece.data(), m_piece.size());
            if (chunk.status == QCborStreamReader::EndOfString)
                return;
            if (chunk.status == QCborStreamReader::Error)
                break;
            if (text && !cbor::isUtf8(m_piece.constData(), chunk.data))
                malformed(QStringLiteral("a text that is not UTF-8"));
        }
        failIfBroken();
        malformed(QStringLiteral("a broken string"));
    }

    void container(int depth)
    {
        if (depth > MaxNesting)
            malformed(QStringLiteral("nested too deep"));
        const bool isMap = m_reader.isMap();
        m_reader.enterContainer();
        while (m_reader.lastError() == QCborError::NoError && m_reader.hasNext()) {
            value(depth);
            if (isMap)
                value(depth);
        }
        failIfBroken();
        m_reader.leaveContainer();
    }

    QCborStreamReader m_reader;
    qint64 m_size;
    qsizetype m_items = 0;
    QByteArray m_piece;
};

} // namespace

QByteArray encodeFrame(const QCborValue& item)
{
    QByteArray frame;
    FrameBuilder builder(frame);
    frame += item.toCbor();
    builder.finish();
    return frame;
}

void validatePayload(const QByteArray& payload)
{
    PayloadChecker(payload).check(payload.size());
}

QCborValue decodePayload(const QByteArray& payload)
{
    // Walks the payload first, so QCborValue::fromCbor never sees a payload over the item, nesting
    // or integer limits.
    validatePayload(payload);
    QCborParserError error;
    const QCborValue value = QCborValue::fromCbor(payload, &error);
    if (error.error != QCborError::NoError)
        malformed(error.errorString());
    return value;
}

FrameBuilder::FrameBuilder(QByteArray& out) : m_out(out), m_start(out.size())
{
    // Four zero bytes reserve the length slot; the builder holds a reference to out, so out must
    // outlive the call to finish.
    m_out.append(4, '\0');
}

qsizetype FrameBuilder::finish()
{
    // Everything appended since construction, less the header: a 10-byte payload gives length 10,
    // written as 00 00 00 0a, and finish returns 14.
    const qsizetype length = m_out.size() - m_start - 4;
    qToBigEndian<quint32>(quint32(length), m_out.data() + m_start);
    return length + 4;
}

void FrameReader::append(const QByteArray& bytes)
{
    // Once every byte has been handed out, the buffer is emptied before appending, so consumed
    // bytes do not pile up.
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
    // Checked as soon as the header is there, before waiting for the rest, so an oversized length
    // fails at once instead of buffering up to it.
    if (length > m_maxFrameSize)
        throw ProtocolError(QStringLiteral("A message of %1 bytes is over the limit of %2 bytes")
                                .arg(length)
                                .arg(m_maxFrameSize));
    // An incomplete frame stays in the buffer; next returns nothing until append brings the rest.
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

qint64 FrameInput::readSome(char* to, qint64 count)
{
    const qint64 got = m_device.read(to, count);
    // A negative read is treated as a lost connection; 0 is passed back to the caller as no data
    // yet.
    if (got < 0)
        throw ConnectionError(QStringLiteral("Se ha perdido la conexión con el servidor"));
    return got;
}

quint32 FrameInput::checkedLength(const char* header) const
{
    const quint32 length = qFromBigEndian<quint32>(header);
    if (length > m_maxFrameSize)
        throw ProtocolError(QStringLiteral("A message of %1 bytes is over the limit of %2 bytes")
                                .arg(length)
                                .arg(m_maxFrameSize));
    return length;
}

} // namespace remote
