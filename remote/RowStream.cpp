/*
 * Encodes result rows into CBOR messages and decodes them back, event by event. A set goes out as
 * a rows header, one or more batches each holding an array of row arrays, chunk messages carrying
 * the bytes of cells announced as streamed, and an end message with the row count. BatchWriter
 * writes one batch in place at the end of a caller's array, reserving four bytes for a big-endian
 * length that finish fills in. RowStreamReader takes payloads in order through its states (Header,
 * Rows, Chunks, Done), checks each cell against the fields and reports it to a sink; RowSetSink is
 * a sink that rebuilds a whole RowSet in memory.
 */
#include "remote/RowStream.h"

#include "remote/CborRead.h"
#include "remote/Frame.h"

#include <QBuffer>
#include <QCborStreamWriter>
#include <QDateTime>
#include <QtEndian>

#include <limits>

namespace remote::protocol {

using cbor::check;
using cbor::malformed;

namespace {

// Keys shared by writer and reader: a batch is {type: "batch", rows: [...]}, a chunk is {type:
// "chunk", data: bytes}, and a streamed cell is {streamed: size}.
const QString kType = QStringLiteral("type");
const QString kRows = QStringLiteral("rows");
const QString kData = QStringLiteral("data");
const QString kStreamed = QStringLiteral("streamed");

// Reads the keys of a map one by one, each a text; unknown keys are refused.
template <typename OnKey> void readMap(QCborStreamReader& reader, OnKey&& onKey)
{
    // onKey is called with the reader on the key's value; it must consume that value whole before
    // returning true, because the loop goes straight on to the next key. Returning false refuses
    // the key.
    if (!reader.isMap())
        malformed(QStringLiteral("the message is not a map"));
    reader.enterContainer();
    while (reader.hasNext()) {
        check(reader);
        const QString key = cbor::readText(reader, 64);
        if (!onKey(key))
            malformed(QStringLiteral("unknown key '%1'").arg(key));
        check(reader);
    }
    check(reader);
    // After leaving, the reader stands past the map, so callers can compare currentOffset with the
    // payload size to refuse trailing bytes.
    reader.leaveContainer();
    check(reader);
}

void expectType(QCborStreamReader& reader, QStringView wanted)
{
    // Reads the value of the type key as text; any text other than the wanted one is refused.
    if (cbor::readText(reader, 64) != wanted)
        malformed(QStringLiteral("'%1' was expected").arg(wanted));
}

// Accepts a CBOR integer only inside [low, high] and moves the reader past it.
qint64 readInteger(QCborStreamReader& reader, qint64 low, qint64 high)
{
    qint64 value = 0;
    if (reader.isUnsignedInteger()) {
        const quint64 u = reader.toUnsignedInteger();
        if (u > quint64(high))
            malformed(QStringLiteral("an integer out of range"));
        value = qint64(u);
    } else if (reader.isNegativeInteger()) {
        // The absolute value; 2^64 wraps to 0.
        const quint64 magnitude = quint64(reader.toNegativeInteger());
        // For a negative integer, magnitude 1 stands for -1. The bound uses -(low + 1) because
        // -low overflows for the qint64 minimum. With low = INT32_MIN the bound is 2147483647, so
        // magnitude 2147483648 (the value -2147483648) passes and 2147483649 is refused. With low
        // = 0 the bound wraps to the largest quint64 and every negative passes here; the range
        // check below then refuses it.
        if (magnitude == 0 || magnitude - 1 > quint64(-(low + 1)))
            malformed(QStringLiteral("an integer out of range"));
        // Computed as -(magnitude - 1) - 1 so that magnitude 2^63 gives the qint64 minimum without
        // overflowing.
        value = qint64(-qint64(magnitude - 1) - 1);
    } else {
        malformed(QStringLiteral("an integer was expected"));
    }
    if (value < low || value > high)
        malformed(QStringLiteral("an integer out of range"));
    reader.next();
    return value;
}

// Like readInteger, but names the field when the value is not an integer at all.
qint64 integerCell(QCborStreamReader& reader, const FieldDescriptor& field, qint64 low, qint64 high)
{
    if (!reader.isInteger())
        malformed(QStringLiteral("field '%1' holds a value that is not an integer").arg(field.name));
    return readInteger(reader, low, high);
}

} // namespace

// ---- BatchWriter ----

BatchWriter::BatchWriter(QByteArray& out, int fieldCount)
    : m_out(out), m_start(out.size()), m_fieldCount(fieldCount)
{
    // Four zero bytes at m_start hold the place of the length that finish writes; m_start keeps
    // earlier content of the array out of size and length.
    m_out.append(4, '\0');
    // A writer given the array itself would write over it from the start.
    m_buffer = std::make_unique<QBuffer>(&m_out);
    m_buffer->open(QIODevice::WriteOnly | QIODevice::Append);
    m_writer = std::make_unique<QCborStreamWriter>(m_buffer.get());
    // The rows array is opened without a count, since the number of rows is known only when finish
    // closes it.
    m_writer->startMap(2);
    m_writer->append(kType);
    m_writer->append(QLatin1StringView("batch"));
    m_writer->append(kRows);
    m_writer->startArray();
}

BatchWriter::~BatchWriter() = default;

void BatchWriter::beginRow()
{
    // Each row is an array of exactly m_fieldCount items, so a row needs that many append calls
    // before endRow; m_cell counts them for the assertion there.
    m_writer->startArray(quint64(m_fieldCount));
    m_cell = 0;
}

void BatchWriter::appendNull()
{
    m_writer->appendNull();
    ++m_cell;
}

void BatchWriter::appendInteger(qint64 value)
{
    m_writer->append(value);
    ++m_cell;
}

void BatchWriter::appendBoolean(bool value)
{
    m_writer->append(value);
    ++m_cell;
}

void BatchWriter::appendText(QByteArrayView utf8)
{
    m_writer->appendTextString(utf8.data(), utf8.size());
    ++m_cell;
}

void BatchWriter::appendText(const QString& text)
{
    m_writer->append(text);
    ++m_cell;
}

void BatchWriter::appendBytes(QByteArrayView bytes)
{
    m_writer->appendByteString(bytes.data(), bytes.size());
    ++m_cell;
}

// The cell becomes {streamed: size}, and its bytes must follow the batch as chunks. The reader
// refuses any further row in the same batch, so a row with such a cell has to be the batch's last.
void BatchWriter::appendStreamed(qint64 size)
{
    m_writer->startMap(1);
    m_writer->append(kStreamed);
    m_writer->append(size);
    m_writer->endMap();
    ++m_cell;
}

// Null or undefined becomes null whatever the field type; any other value is converted by the
// type. A Timestamp that is already an integer is kept as milliseconds, otherwise its date-time is
// turned into milliseconds since the epoch.
void BatchWriter::appendValue(DataType type, const QCborValue& value)
{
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
    m_writer->endArray();
    ++m_rows;
}

qsizetype BatchWriter::size() const
{
    return m_out.size() - m_start;
}

// Calling finish twice does nothing the second time. The writer and buffer are dropped before the
// prefix is written, so nothing else writes to the array afterwards. Example: with m_start = 10
// and the array grown to 114 bytes, the prefix says 114 - 10 - 4 = 100.
void BatchWriter::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    m_writer->endArray();
    m_writer->endMap();
    m_writer.reset();
    m_buffer.reset();
    qToBigEndian<quint32>(quint32(m_out.size() - m_start - 4), m_out.data() + m_start);
}

// Builds {type: "chunk", data: bytes} inside a FrameBuilder, which is finished only after the map
// is closed; the QBuffer appends after the array's existing content.
void appendChunk(QByteArray& out, QByteArrayView bytes)
{
    FrameBuilder frame(out);
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly | QIODevice::Append);
    QCborStreamWriter writer(&buffer);
    writer.startMap(2);
    writer.append(kType);
    writer.append(QLatin1StringView("chunk"));
    writer.append(kData);
    writer.appendByteString(bytes.data(), bytes.size());
    writer.endMap();
    frame.finish();
}

// Puts every row into one batch between the header and the end message. Values are taken by
// position; at(i) past the end of a shorter row gives undefined, which appendValue writes as null.
QByteArray encodeRowSet(const RowSet& set)
{
    QByteArray out = encodeFrame(encodeRowsHeader(set.fields));
    {
        // The inner block destroys the batch, and with it the QBuffer pointing at out, before the
        // end message is appended.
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
    // The end message carries the row count that the reader compares with the rows it received.
    out += encodeFrame(encodeEnd(set.rows.size()));
    return out;
}

// ---- RowStreamReader ----

void RowStreamReader::take(const QByteArray& payload)
{
    // An error payload is thrown as the server's error in every state, before the state is looked
    // at.
    const Kind kind = kindOfPayload(payload);
    if (kind == Kind::Error)
        throw decodeError(decodePayload(payload));
    // Header takes only rows, Rows takes a batch or the end, Chunks takes only chunks until every
    // announced document has all its bytes, and Done refuses everything.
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
    // The fields are kept because every later cell is checked against its field's type and size.
    m_fields = decodeRowsHeader(decodePayload(payload));
    m_sink.beginRows(m_fields);
    m_state = State::Rows;
}

// The rows key is required and may appear only once; the type key may be present and must then say
// batch.
void RowStreamReader::batch(const QByteArray& payload)
{
    QCborStreamReader reader(payload);
    bool sawRows = false;
    readMap(reader, [&](const QString& key) {
        if (key == kType) {
            expectType(reader, u"batch");
            return true;
        }
        if (key != kRows || sawRows)
            return false;
        sawRows = true;
        if (!reader.isArray())
            malformed(QStringLiteral("'rows' is not an array"));
        reader.enterContainer();
        while (reader.hasNext()) {
            check(reader);
            // Once a streamed cell is pending, no row may follow in this batch, since that
            // document's chunks must come before more rows.
            if (!m_pending.isEmpty())
                malformed(QStringLiteral("a row after one with a streamed document"));
            if (!reader.isArray())
                malformed(QStringLiteral("a row is not an array"));
            reader.enterContainer();
            m_sink.beginRow();
            for (const FieldDescriptor& field : std::as_const(m_fields)) {
                if (!reader.hasNext())
                    malformed(QStringLiteral("a row does not hold one value per field"));
                readCell(reader, field);
            }
            if (reader.hasNext())
                malformed(QStringLiteral("a row does not hold one value per field"));
            check(reader);
            reader.leaveContainer();
            m_sink.endRow();
            ++m_rows;
        }
        check(reader);
        reader.leaveContainer();
        return true;
    });
    // The payload must hold exactly one map, with nothing after it.
    if (reader.currentOffset() != payload.size())
        malformed(QStringLiteral("bytes after the item"));
    if (!sawRows)
        malformed(QStringLiteral("'rows' is missing"));
    // Closes documents announced with size zero and goes to Chunks if any other document still
    // awaits bytes.
    nextStreamedOrRows();
}

// A null is accepted for every field type. Checks the CBOR kind against the field's type before
// reading the value.
void RowStreamReader::readCell(QCborStreamReader& reader, const FieldDescriptor& field)
{
    check(reader);
    if (reader.isNull()) {
        reader.next();
        return m_sink.null();
    }
    switch (field.type) {
    case DataType::String:
    case DataType::WideString:
    case DataType::WideMemo: {
        if (!reader.isString())
            malformed(QStringLiteral("field '%1' holds a value that is not a text").arg(field.name));
        // A UTF-16 character takes at most three bytes of UTF-8.
        const qsizetype limit = field.size > 0 ? qsizetype(field.size) * 3 : MaxAnswerFrame;
        const QByteArray utf8 = cbor::readRaw(reader, limit);
        return m_sink.text(utf8);
    }
    case DataType::Blob:
        if (reader.isByteArray())
            return m_sink.bytes(cbor::readRaw(reader, MaxAnswerFrame));
        if (reader.isMap())
            return streamedCell(reader, field);
        malformed(QStringLiteral("field '%1' holds a value that is not bytes").arg(field.name));
    case DataType::Integer:
    case DataType::AutoInc:
        // Integer and AutoInc take only the 32-bit range; LargeInt and integer Timestamps take the
        // full 64-bit range.
        return m_sink.integer(integerCell(reader, field, std::numeric_limits<qint32>::min(),
                                          std::numeric_limits<qint32>::max()));
    case DataType::LargeInt:
        return m_sink.integer(integerCell(reader, field, std::numeric_limits<qint64>::min(),
                                          std::numeric_limits<qint64>::max()));
    case DataType::Boolean: {
        if (!reader.isBool())
            malformed(QStringLiteral("field '%1' holds a value that is not a Boolean").arg(field.name));
        const bool value = reader.toBool();
        reader.next();
        return m_sink.boolean(value);
    }
    case DataType::Timestamp:
        // A Timestamp may come as a date-time string tag, read as ISO text with milliseconds after
        // stepping into the tag, or as an integer count of milliseconds.
        if (reader.isTag() && reader.toTag() == QCborKnownTags::DateTimeString) {
            reader.next();
            const QDateTime time = QDateTime::fromString(cbor::readText(reader, 64), Qt::ISODateWithMs);
            if (!time.isValid())
                malformed(QStringLiteral("field '%1' holds a date-time that is not one").arg(field.name));
            return m_sink.integer(time.toMSecsSinceEpoch());
        }
        return m_sink.integer(integerCell(reader, field, std::numeric_limits<qint64>::min(),
                                          std::numeric_limits<qint64>::max()));
    }
}

// The map must hold the streamed key exactly once, with a size from 0 to MaxDocumentSize. Sizes
// queue in m_pending in the order their cells appear.
void RowStreamReader::streamedCell(QCborStreamReader& reader, const FieldDescriptor& field)
{
    qint64 size = -1;
    readMap(reader, [&](const QString& key) {
        if (key != kStreamed || size >= 0)
            return false;
        size = readInteger(reader, 0, MaxDocumentSize);
        return true;
    });
    if (size < 0)
        malformed(QStringLiteral("field '%1' announces no size").arg(field.name));
    m_pending.append(size);
    m_sink.beginStreamed(size);
}

void RowStreamReader::nextStreamedOrRows()
{
    // Leading zero-size documents are closed here because no chunk will come for them; an empty
    // chunk is refused.
    while (!m_pending.isEmpty() && m_pending.first() == 0) {
        m_pending.removeFirst();
        m_sink.endStreamed();
    }
    m_state = m_pending.isEmpty() ? State::Rows : State::Chunks;
}

// The chunk's bytes belong to the first pending document. Example: 10 bytes announced, a chunk of
// 6 leaves 4 and the state stays Chunks; a chunk of 4 then closes the document, and a chunk of 5
// instead would be refused.
void RowStreamReader::chunk(const QByteArray& payload)
{
    QCborStreamReader reader(payload);
    bool sawData = false;
    readMap(reader, [&](const QString& key) {
        if (key == kType) {
            expectType(reader, u"chunk");
            return true;
        }
        if (key != kData || sawData || !reader.isByteArray())
            return false;
        sawData = true;
        // A string comes in pieces of its own; each is read whole (a shorter
        // read would lose the rest of the piece).
        qint64 received = 0;
        // The byte string is read piece by piece, m_buffer resized to each piece, and the
        // announced size is checked before each piece is passed on.
        for (qsizetype next; (next = reader.currentStringChunkSize()) >= 0;) {
            if (received + next > m_pending.first())
                malformed(QStringLiteral("a document is longer than its announced size"));
            m_buffer.resize(next);
            const auto part = reader.readStringChunk(m_buffer.data(), next);
            if (part.status == QCborStreamReader::EndOfString)
                break;
            if (part.status == QCborStreamReader::Error) {
                check(reader);
                malformed(QStringLiteral("a broken chunk"));
            }
            received += part.data;
            m_sink.streamedBytes(QByteArrayView(m_buffer.constData(), part.data));
        }
        check(reader);
        // Refusing an empty chunk means every chunk moves its document forward.
        if (received == 0)
            malformed(QStringLiteral("an empty chunk"));
        m_pending.first() -= received;
        return true;
    });
    if (reader.currentOffset() != payload.size())
        malformed(QStringLiteral("bytes after the item"));
    if (!sawData)
        malformed(QStringLiteral("'data' is missing"));
    // A finished document is closed before the next ones are looked at, so zero-size documents
    // behind it close too.
    if (m_pending.first() == 0) {
        m_pending.removeFirst();
        m_sink.endStreamed();
        nextStreamedOrRows();
    }
}

void RowStreamReader::end(const QByteArray& payload)
{
    // The count must match the rows reported across all batches; only then is the stream Done.
    const qint64 count = decodeEnd(decodePayload(payload));
    if (count != m_rows)
        malformed(QStringLiteral("the end counts %1 rows, %2 came").arg(count).arg(m_rows));
    m_state = State::Done;
    m_sink.endRows(count);
}

// ---- RowSetSink ----

void RowSetSink::beginRows(const QList<FieldDescriptor>& fields)
{
    // Resets the result, so the sink can be reused for another stream.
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
    // Keeps the cell's position and holds it with empty bytes until the document ends.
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
    // The streamed row is already in result.rows because endRow comes before its chunks. toArray
    // gives a copy, so the changed row is written back.
    QCborArray last = result.rows.last().toArray();
    last[m_streamedCells.takeFirst()] = QCborValue(m_streamed);
    result.rows[result.rows.size() - 1] = last;
    m_streamed.clear();
}

void RowSetSink::endRow()
{
    result.rows.append(m_row);
}

// The count is ignored; the reader has already checked it.
void RowSetSink::endRows(qint64) {}

} // namespace remote::protocol
