/*
 * Writes a fetch's answer as a sequence of frames and reads it back. The sequence is a "rows"
 * header, then batch frames of rows, then an "end" frame with the row count. A batch whose last
 * row announces streamed documents is followed by "chunk" frames carrying their bytes. BatchWriter
 * and appendChunkSpace write CBOR straight into the outgoing buffer and fill in each frame's
 * length at the end. RowStreamReader is a state machine (Header, Rows, Chunks, Done) that walks
 * each payload with a cursor and passes every cell to a sink; it keeps m_pending, the byte counts
 * still owed to streamed documents. RowSetSink is one such sink, which collects everything into a
 * RowSet.
 */
#include "wire/RowStream.h"

#include "wire/CborCursor.h"
#include "wire/CborWriter.h"
#include "wire/Frame.h"

#include <QDateTime>
#include <QtEndian>

#include <cstring>
#include <limits>

namespace remote::protocol {

namespace {

[[noreturn]] void malformed(const QString& what)
{
    throw ProtocolError(QStringLiteral("Malformed message: %1").arg(what));
}

[[noreturn]] void notA(const FieldDescriptor& field, const char* what)
{
    malformed(QStringLiteral("field '%1' holds a value that is not %2").arg(field.name, QLatin1String(what)));
}

// Reads the keys of a map in any order; each key is a text, and a key the
// caller does not take is refused.
template <typename OnKey> void readMap(cbor::Cursor& cursor, OnKey&& onKey)
{
    // Duplicate keys are caught by the callers, whose onKey returns false for a key it has already
    // seen.
    qint64 left = cursor.enterMap();
    while (cursor.hasNext(left)) {
        const QByteArrayView key = cursor.readText(64);
        if (!onKey(key))
            malformed(QStringLiteral("unknown key '%1'").arg(QString::fromUtf8(key)));
    }
}

void expectType(cbor::Cursor& cursor, QByteArrayView wanted)
{
    if (cursor.readText(64) != wanted)
        malformed(QStringLiteral("'%1' was expected").arg(QString::fromLatin1(wanted)));
}

} // namespace

// ---- BatchWriter ----

BatchWriter::BatchWriter(QByteArray& out, int fieldCount)
    : m_out(out), m_start(out.size()), m_fieldCount(fieldCount)
{
    // Four bytes are kept for the length, which finish() fills in. The map holds "type" and
    // "rows", and "rows" is an indefinite-length array, so rows can be added before their count is
    // known.
    m_out.append(4, '\0');
    cbor::startMap(m_out, 2);
    cbor::appendText(m_out, QByteArrayView("type"));
    cbor::appendText(m_out, QByteArrayView("batch"));
    cbor::appendText(m_out, QByteArrayView("rows"));
    cbor::startOpenArray(m_out);
}

void BatchWriter::beginRow()
{
    // Each row is a definite array of exactly fieldCount cells; every append increments m_cell,
    // and endRow asserts the count in debug builds.
    cbor::startArray(m_out, quint64(m_fieldCount));
    m_cell = 0;
}

void BatchWriter::appendNull()
{
    cbor::appendNull(m_out);
    ++m_cell;
}

void BatchWriter::appendInteger(qint64 value)
{
    cbor::appendInteger(m_out, value);
    ++m_cell;
}

void BatchWriter::appendBoolean(bool value)
{
    cbor::appendBoolean(m_out, value);
    ++m_cell;
}

void BatchWriter::appendText(QByteArrayView utf8)
{
    cbor::appendText(m_out, utf8);
    ++m_cell;
}

void BatchWriter::appendText(const QString& text)
{
    cbor::appendText(m_out, text);
    ++m_cell;
}

void BatchWriter::appendBytes(QByteArrayView bytes)
{
    cbor::appendBytes(m_out, bytes);
    ++m_cell;
}

void BatchWriter::appendStreamed(qint64 size)
{
    // A map {"streamed": size} takes the place of the bytes; the reader sees a map in a Blob field
    // and expects the bytes later as chunk frames.
    cbor::startMap(m_out, 1);
    cbor::appendText(m_out, QByteArrayView("streamed"));
    cbor::appendInteger(m_out, size);
    ++m_cell;
}

void BatchWriter::appendValue(DataType type, const QCborValue& value)
{
    // Null and undefined become null whatever the field's type.
    if (value.isNull() || value.isUndefined())
        return appendNull();
    switch (type) {
    case DataType::String:
    case DataType::WideString:
    case DataType::WideMemo:
        return appendText(value.toString());
    case DataType::Blob:
        return appendBytes(value.toByteArray());
    case DataType::Boolean:
        return appendBoolean(value.toBool());
    case DataType::Timestamp:
        // An integer is taken as milliseconds since the epoch; anything else is converted through
        // QDateTime.
        return appendInteger(value.isInteger() ? value.toInteger() : value.toDateTime().toMSecsSinceEpoch());
    case DataType::Integer:
    case DataType::AutoInc:
    case DataType::LargeInt:
        return appendInteger(value.toInteger());
    }
}

void BatchWriter::endRow()
{
    Q_ASSERT(m_cell == m_fieldCount);
    ++m_rows;
}

qsizetype BatchWriter::size() const
{
    // Counts the header and the rows written so far, so a caller can compare it with BatchSize
    // before starting another batch.
    return m_out.size() - m_start;
}

void BatchWriter::finish()
{
    // finish() may be called more than once; only the first call closes the array and writes the
    // length.
    if (m_finished)
        return;
    m_finished = true;
    cbor::appendBreak(m_out);
    // The length excludes the 4-byte header: a frame begun at offset 100 and ending at 150 gets
    // 46.
    qToBigEndian<quint32>(quint32(m_out.size() - m_start - 4), m_out.data() + m_start);
}

// The frame is finished before its data is filled in, since the length is known ahead. The
// returned pointer is valid only until `out` is next resized.
char* appendChunkSpace(QByteArray& out, qsizetype length)
{
    FrameBuilder frame(out);
    cbor::startMap(out, 2);
    cbor::appendText(out, QByteArrayView("type"));
    cbor::appendText(out, QByteArrayView("chunk"));
    cbor::appendText(out, QByteArrayView("data"));
    cbor::appendHead(out, cbor::Bytes, quint64(length));
    const qsizetype at = out.size();
    out.resize(at + length);
    frame.finish();
    return out.data() + at;
}

void appendChunk(QByteArray& out, QByteArrayView bytes)
{
    std::memcpy(appendChunkSpace(out, bytes.size()), bytes.data(), size_t(bytes.size()));
}

QByteArray encodeRowSet(const RowSet& set)
{
    // A rows header, one batch holding every row, then an end frame counting them.
    QByteArray out = encodeFrame(encodeRowsHeader(set.fields));
    {
        BatchWriter batch(out, int(set.fields.size()));
        for (const QCborValue& row : set.rows) {
            const QCborArray values = row.toArray();
            batch.beginRow();
            for (int i = 0; i < set.fields.size(); ++i)
                batch.appendValue(set.fields[i].type, values.at(i));
            batch.endRow();
        }
        batch.finish();
    }
    out += encodeFrame(encodeEnd(set.rows.size()));
    return out;
}

// ---- RowStreamReader ----

void RowStreamReader::take(const QByteArray& payload)
{
    // An error frame is thrown as a ServerError in any state, before the state is looked at.
    const Kind kind = kindOfPayload(payload);
    if (kind == Kind::Error)
        throw decodeError(decodePayload(payload));
    switch (m_state) {
    case State::Header:
        if (kind != Kind::Rows)
            malformed(QStringLiteral("rows were expected"));
        return header(payload);
    case State::Rows:
        if (kind == Kind::Batch)
            return batch(payload);
        if (kind == Kind::End)
            return end(payload);
        // malformed() never returns, so this case cannot fall into the next.
        malformed(QStringLiteral("a batch or the end was expected"));
    case State::Chunks:
        if (kind != Kind::Chunk)
            malformed(QStringLiteral("a document ended before its announced size"));
        return chunk(payload);
    case State::Done:
        malformed(QStringLiteral("a message after the end of the rows"));
    }
}

void RowStreamReader::header(const QByteArray& payload)
{
    // Only the header goes through a full decode; batches and chunks are read in place with a
    // cursor.
    m_fields = decodeRowsHeader(decodePayload(payload));
    m_sink.beginRows(m_fields);
    m_state = State::Rows;
}

void RowStreamReader::batch(const QByteArray& payload)
{
    cbor::Cursor cursor(payload);
    bool sawRows = false;
    // Keys may come in any order; "rows" is taken only once, and any other key is refused.
    readMap(cursor, [&](QByteArrayView key) {
        if (key == "type") {
            expectType(cursor, "batch");
            return true;
        }
        if (key != "rows" || sawRows)
            return false;
        sawRows = true;
        qint64 rows = cursor.enterArray();
        while (cursor.hasNext(rows)) {
            // A row with a streamed document must be the last one in its batch, because its bytes
            // follow in chunk frames right after the batch.
            if (!m_pending.isEmpty())
                malformed(QStringLiteral("a row after one with a streamed document"));
            qint64 cells = cursor.enterArray();
            m_sink.beginRow();
            for (const FieldDescriptor& field : std::as_const(m_fields)) {
                if (!cursor.hasNext(cells))
                    malformed(QStringLiteral("a row does not hold one value per field"));
                readCell(cursor, field);
            }
            if (cursor.hasNext(cells))
                malformed(QStringLiteral("a row does not hold one value per field"));
            m_sink.endRow();
            ++m_rows;
        }
        return true;
    });
    // Data after the top-level map makes the payload malformed.
    if (!cursor.atEnd())
        malformed(QStringLiteral("bytes after the item"));
    if (!sawRows)
        malformed(QStringLiteral("'rows' is missing"));
    nextStreamedOrRows();
}

void RowStreamReader::readCell(cbor::Cursor& cursor, const FieldDescriptor& field)
{
    // Null is accepted for every field type.
    if (cursor.nextIsNull()) {
        cursor.readNull();
        return m_sink.null();
    }
    const auto wrong = [&](const char* what) {
        notA(field, what);
    };
    const int major = cursor.nextMajor();
    switch (field.type) {
    case DataType::String:
    case DataType::WideString:
    case DataType::WideMemo:
        if (major != cbor::Text)
            wrong("a text");
        // A UTF-16 character takes at most three bytes of UTF-8.
        return m_sink.text(cursor.readText(field.size > 0 ? qsizetype(field.size) * 3 : MaxAnswerFrame));
    case DataType::Blob:
        if (major == cbor::Bytes)
            return m_sink.bytes(cursor.readBytes(MaxAnswerFrame));
        if (major == cbor::Map)
            return streamedCell(cursor, field);
        notA(field, "bytes");
    case DataType::Integer:
    case DataType::AutoInc:
        // Only CBOR majors 0 and 1 are integers; readInteger then enforces 32-bit range for these
        // types and 64-bit range for LargeInt.
        if (major > cbor::Negative)
            wrong("an integer");
        return m_sink.integer(
            cursor.readInteger(std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max()));
    case DataType::LargeInt:
        if (major > cbor::Negative)
            wrong("an integer");
        return m_sink.integer(
            cursor.readInteger(std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max()));
    case DataType::Boolean:
        if (!cursor.nextIsBoolean())
            wrong("a Boolean");
        return m_sink.boolean(cursor.readBoolean());
    case DataType::Timestamp:
        // Only tag 0 is allowed: an ISO text of at most 64 bytes, with milliseconds, handed to the
        // sink as milliseconds since the epoch.
        if (major == cbor::Tag) {
            if (cursor.readTag() != 0)
                wrong("a date-time");
            const QDateTime time =
                QDateTime::fromString(QString::fromUtf8(cursor.readText(64)), Qt::ISODateWithMs);
            if (!time.isValid())
                wrong("a date-time");
            return m_sink.integer(time.toMSecsSinceEpoch());
        }
        if (major > cbor::Negative)
            wrong("a timestamp");
        return m_sink.integer(
            cursor.readInteger(std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max()));
    }
}

void RowStreamReader::streamedCell(cbor::Cursor& cursor, const FieldDescriptor& field)
{
    // -1 stands for "not yet seen"; a second "streamed" key is refused, and the size must lie
    // between 0 and MaxDocumentSize.
    qint64 size = -1;
    readMap(cursor, [&](QByteArrayView key) {
        if (key != "streamed" || size >= 0)
            return false;
        size = cursor.readInteger(0, MaxDocumentSize);
        return true;
    });
    if (size < 0)
        malformed(QStringLiteral("field '%1' announces no size").arg(field.name));
    // Sizes are queued in field order, and chunks fill them in that order.
    m_pending.append(size);
    m_sink.beginStreamed(size);
}

void RowStreamReader::nextStreamedOrRows()
{
    // A zero-length document gets no chunks, so it is ended at once; the reader waits for chunks
    // only while some bytes are still owed.
    while (!m_pending.isEmpty() && m_pending.first() == 0) {
        m_pending.removeFirst();
        m_sink.endStreamed();
    }
    m_state = m_pending.isEmpty() ? State::Rows : State::Chunks;
}

void RowStreamReader::chunk(const QByteArray& payload)
{
    cbor::Cursor cursor(payload);
    bool sawData = false;
    readMap(cursor, [&](QByteArrayView key) {
        if (key == "type") {
            expectType(cursor, "chunk");
            return true;
        }
        if (key != "data" || sawData)
            return false;
        sawData = true;
        // Each chunk feeds the first owed document: with owed sizes [10, 5], a 4-byte chunk leaves
        // [6, 5]. Empty chunks and chunks longer than what is owed are refused.
        const QByteArrayView data = cursor.readBytes(MaxAnswerFrame);
        if (data.isEmpty())
            malformed(QStringLiteral("an empty chunk"));
        if (data.size() > m_pending.first())
            malformed(QStringLiteral("a document is longer than its announced size"));
        m_sink.streamedBytes(data);
        m_pending.first() -= data.size();
        return true;
    });
    if (!cursor.atEnd())
        malformed(QStringLiteral("bytes after the item"));
    if (!sawData)
        malformed(QStringLiteral("'data' is missing"));
    // Finishing one document also ends any zero-length documents after it and, once nothing is
    // owed, goes back to reading rows.
    if (m_pending.first() == 0) {
        m_pending.removeFirst();
        m_sink.endStreamed();
        nextStreamedOrRows();
    }
}

void RowStreamReader::end(const QByteArray& payload)
{
    const qint64 count = decodeEnd(decodePayload(payload));
    // The count must equal the rows received across all batches.
    if (count != m_rows)
        malformed(QStringLiteral("the end counts %1 rows, %2 came").arg(count).arg(m_rows));
    m_state = State::Done;
    m_sink.endRows(count);
}

// ---- RowSetSink ----

void RowSetSink::beginRows(const QList<FieldDescriptor>& fields)
{
    // Starts a fresh set, dropping any earlier result.
    result = RowSet{fields, {}};
}

void RowSetSink::beginRow()
{
    m_row = QCborArray();
}

void RowSetSink::null()
{
    m_row.append(QCborValue(nullptr));
}

void RowSetSink::integer(qint64 value)
{
    m_row.append(value);
}

void RowSetSink::boolean(bool value)
{
    m_row.append(value);
}

void RowSetSink::text(QByteArrayView utf8)
{
    m_row.append(QString::fromUtf8(utf8));
}

void RowSetSink::bytes(QByteArrayView bytes)
{
    m_row.append(bytes.toByteArray());
}

void RowSetSink::beginStreamed(qint64)
{
    // Keeps the cell's index and puts an empty byte string in its place; the bytes arrive after
    // endRow, so endStreamed patches them into the stored row.
    m_streamedCells.append(m_row.size());
    m_row.append(QCborValue(QByteArray()));
}

void RowSetSink::streamedBytes(QByteArrayView bytes)
{
    m_streamed.append(bytes);
}

// Streamed cells belong to the last row, and come in field order.
void RowSetSink::endStreamed()
{
    // QCborArray is held by value here, so the last row is copied, changed and written back;
    // takeFirst matches the order of the beginStreamed calls.
    QCborArray last = result.rows.last().toArray();
    last[m_streamedCells.takeFirst()] = QCborValue(m_streamed);
    result.rows[result.rows.size() - 1] = last;
    m_streamed.clear();
}

void RowSetSink::endRow()
{
    result.rows.append(m_row);
}

// Nothing is left to do: the reader has already checked the count.
void RowSetSink::endRows(qint64) {}

} // namespace remote::protocol
