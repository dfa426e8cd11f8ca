#pragma once

#include "wire/Protocol.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <memory>

// The rows of a fetch travel as a header, batches of rows, the bytes of
// streamed documents in chunks, and an end (docs/protocol.md). The writer is
// the server's, the reader the client's; neither holds a whole answer.
namespace remote::cbor {
class Cursor;
}

namespace remote::protocol {

// Writes one batch frame straight into an output buffer.
class BatchWriter {
public:
    BatchWriter(QByteArray& out, int fieldCount);
    BatchWriter(const BatchWriter&) = delete;
    BatchWriter& operator=(const BatchWriter&) = delete;

    void beginRow();
    void appendNull();
    void appendInteger(qint64 value);
    void appendBoolean(bool value);
    void appendText(QByteArrayView utf8);
    void appendText(const QString& text);
    void appendBytes(QByteArrayView bytes);
    // The cell's bytes follow in chunk frames once the batch is finished; a
    // row with such a cell is the batch's last.
    void appendStreamed(qint64 size);
    void appendValue(DataType type, const QCborValue& value);
    void endRow();

    int rows() const { return m_rows; }
    // Bytes of the frame so far.
    qsizetype size() const;
    // Closes the frame.
    void finish();

private:
    QByteArray& m_out;
    qsizetype m_start;
    int m_fieldCount;
    int m_cell = 0;
    int m_rows = 0;
    bool m_finished = false;
};

// Writes a chunk frame of a streamed document.
void appendChunk(QByteArray& out, QByteArrayView bytes);
// The same with room for `length` bytes, to be filled where the pointer says.
char* appendChunkSpace(QByteArray& out, qsizetype length);

// Writes a whole small answer: header, one batch, end.
QByteArray encodeRowSet(const RowSet& rows);

// Receives the cells of a fetch's rows in field order.
class RowSink {
public:
    virtual ~RowSink() = default;
    virtual void beginRows(const QList<FieldDescriptor>& fields) = 0;
    virtual void beginRow() = 0;
    virtual void null() = 0;
    virtual void integer(qint64 value) = 0; // integers, and timestamps in milliseconds since the epoch
    virtual void boolean(bool value) = 0;
    virtual void text(QByteArrayView utf8) = 0;
    virtual void bytes(QByteArrayView bytes) = 0;
    // A document whose bytes come in chunk frames after this batch. The sink
    // opens where they go; the bytes arrive through `streamedBytes`.
    virtual void beginStreamed(qint64 size) = 0;
    virtual void streamedBytes(QByteArrayView bytes) = 0;
    virtual void endStreamed() = 0;
    virtual void endRow() = 0;
    virtual void endRows(qint64 count) = 0;
};

// Reads the frames of one answer, in order, into a sink, and checks that they
// follow the rules: values of each field's type, strings within their size,
// streamed bytes exactly as announced, nothing after the end.
class RowStreamReader {
public:
    explicit RowStreamReader(RowSink& sink) : m_sink(sink) {}

    // Takes the next frame's payload. Throws remote::Error when it breaks the
    // rules, ServerError when the server answered an error.
    void take(const QByteArray& payload);
    bool finished() const { return m_state == State::Done; }

private:
    enum class State { Header, Rows, Chunks, Done };
    void header(const QByteArray& payload);
    void batch(const QByteArray& payload);
    void readCell(cbor::Cursor& cursor, const FieldDescriptor& field);
    void streamedCell(cbor::Cursor& cursor, const FieldDescriptor& field);
    void chunk(const QByteArray& payload);
    void end(const QByteArray& payload);
    void nextStreamedOrRows();

    RowSink& m_sink;
    State m_state = State::Header;
    QList<FieldDescriptor> m_fields;
    qint64 m_rows = 0;
    QList<qint64> m_pending; // bytes still to come of each streamed cell
};

// Collects a whole answer in memory, streamed documents included.
class RowSetSink : public RowSink {
public:
    RowSet result;

    void beginRows(const QList<FieldDescriptor>& fields) override;
    void beginRow() override;
    void null() override;
    void integer(qint64 value) override;
    void boolean(bool value) override;
    void text(QByteArrayView utf8) override;
    void bytes(QByteArrayView bytes) override;
    void beginStreamed(qint64 size) override;
    void streamedBytes(QByteArrayView bytes) override;
    void endStreamed() override;
    void endRow() override;
    void endRows(qint64 count) override;

private:
    QCborArray m_row;
    QList<qsizetype> m_streamedCells; // of the last row, still to fill
    QByteArray m_streamed;
};

} // namespace remote::protocol
