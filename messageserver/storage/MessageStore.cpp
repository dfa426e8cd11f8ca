/*
 * Stores messages and their documents through a StorageConnection, and reads them back as wire
 * frames. publish inserts one message row per mailbox inside one transaction. It first stores any
 * shared document as numbered pieces of ChunkSize bytes, with its size and SHA-256, and has the
 * subclass record each publication. writeMessages and writeDocument append frames to a caller's
 * buffer and can be resumed. They first offer the work to the connection's dialect, and otherwise
 * page with plain SQL. Callers repeat them with the same MessageCursor, or an advancing offset,
 * until they report completion. messages and documentBytes build whole results.
 */
#include "messageserver/storage/MessageStore.h"

#include "messageserver/storage/StorageConnection.h"
#include "messageserver/storage/StoredValues.h"
#include "wire/Error.h"
#include "wire/Frame.h"
#include "wire/RowStream.h"

#include <QCryptographicHash>
#include <QIODevice>

using remote::DataType;
using remote::protocol::FieldDescriptor;
using remote::protocol::RowSet;

namespace msgserver {

namespace {

// The tenth column counts the message's journal rows with motivo <= 5. writeMessages sends that
// count as the last field and its being above zero as the boolean field before it. The first
// placeholder is the mailbox.
const char* const messageColumns =
    "SELECT m.cod_mensaje, m.mailbox, m.subject, m.body, m.generated, m.tipo_doc, m.finca, m.employee, "
    "m.documento, (SELECT COUNT(*) FROM journal j WHERE j.mensaje = m.cod_mensaje AND j.motivo <= 5) "
    "FROM messages m WHERE m.mailbox = ? ";
// Keeps only messages with no such journal row, so every row this clause lets through has a count
// of zero.
const char* const unreadOnly =
    "AND NOT EXISTS (SELECT 1 FROM journal j WHERE j.mensaje = m.cod_mensaje AND j.motivo <= 5) ";
// The row comparison follows the newest-first order, so it picks the rows after the cursor. After
// (1000, 42), the next rows have generated below 1000, or generated 1000 and cod_mensaje below 42.
// Breaking ties on cod_mensaje means no row is skipped or repeated.
const char* const afterKey = "AND (m.generated, m.cod_mensaje) < (?, ?) ";
// Must order by the same pair that afterKey compares, or resumed pieces would skip or repeat rows.
const char* const newestFirst = "ORDER BY m.generated DESC, m.cod_mensaje DESC";

// Rows of the message list per piece, where it is read with plain SQL.
constexpr int PieceRows = 2000;

} // namespace

// The document's pieces, then its size and hash; returns its row's key and
// its hash.
QPair<QVariant, QByteArray> MessageStore::storeDocument(const DocumentSource& document)
{
    // The file row is inserted first, with size 0, so that its id can key the pieces. The real
    // size and hash are written once every piece is read. If no row comes back, documentId is a
    // null QVariant.
    auto q = m_connection.run(QStringLiteral("INSERT INTO document_files (size) VALUES (0) RETURNING id"));
    const QVariant documentId = q.next() ? q.value(0) : QVariant();
    QCryptographicHash sha256(QCryptographicHash::Sha256);
    qint64 size = 0;
    // seq counts pieces from 0, the key that writeDocument and checkPiece later use to place each
    // piece at seq * ChunkSize.
    for (int seq = 0;; ++seq) {
        const QByteArray piece = document.data->read(ChunkSize);
        // An empty read ends the loop only when the device is at its end. Otherwise it is a read
        // error, and it throws with the document's name and the device's message.
        if (piece.isEmpty()) {
            if (document.data->atEnd())
                break;
            throw remote::Error(
                QStringLiteral("Cannot read %1: %2").arg(document.name, document.data->errorString()));
        }
        m_connection.run(QStringLiteral("INSERT INTO document_chunks (document, seq, data) VALUES (?, ?, ?)"),
                         {documentId, seq, piece});
        // The hash covers exactly the bytes stored, in seq order, which is what documentSha256
        // recomputes later.
        sha256.addData(piece);
        size += piece.size();
    }
    m_connection.run(QStringLiteral("UPDATE document_files SET size = ?, sha256 = ? WHERE id = ?"),
                     {size, sha256.result(), documentId});
    return {documentId, sha256.result()};
}

QList<int> MessageStore::publish(const QStringList& mailboxes, const NewMessage& m,
                                 const std::optional<DocumentSource>& document)
{
    QList<int> numbers;
    m_connection.transaction([&] {
        // The document is stored once, before the loop, so every mailbox's message row refers to
        // the same document row and hash. Without a document, documentId stays a null QVariant.
        const auto [documentId, documentSha256] =
            document ? storeDocument(*document) : QPair<QVariant, QByteArray>();
        for (const QString& code : mailboxes) {
            auto q = m_connection.run(
                QStringLiteral("INSERT INTO messages (mailbox, subject, body, generated, tipo_doc, finca, "
                               "employee, document) VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING cod_mensaje"),
                {code, stored::notNull(m.subject), stored::notNull(m.body), stored::fromTime(m.generated),
                 stored::notNull(m.type), stored::notNull(m.property), stored::notNull(m.employee),
                 documentId});
            // A missing RETURNING row gives 0 as the number. Numbers come back in the order of the
            // mailboxes list.
            const int number = q.next() ? q.value(0).toInt() : 0;
            numbers.append(number);
            Publication publication;
            publication.subject = stored::notNull(m.subject);
            publication.type = stored::notNull(m.type);
            publication.publishedMs = stored::fromTime(m.generated);
            if (document) {
                // The message number makes the name unique on the server, since
                // clients reuse any local file of the same name.
                publication.document = (QString::number(number) + u'_' + document->name).left(90);
                publication.documentSha256 = documentSha256;
                // The stored name is what the message list sends in its Documento column and what
                // messageRecord reads as documentName.
                m_connection.run(QStringLiteral("UPDATE messages SET documento = ? WHERE cod_mensaje = ?"),
                                 {publication.document, number});
            }
            // Runs inside the publishing transaction, once per mailbox, after that message's row
            // is complete.
            recordPublication(number, code, publication);
        }
    });
    return numbers;
}

// True only when the message exists and is in that mailbox.
bool MessageStore::messageBelongsTo(int message, const QString& mailbox)
{
    return m_connection
        .run(QStringLiteral("SELECT 1 FROM messages WHERE cod_mensaje = ? AND mailbox = ?"),
             {message, mailbox})
        .next();
}

std::optional<MessageRecord> MessageStore::messageRecord(int message)
{
    auto q = m_connection.run(
        QStringLiteral("SELECT m.cod_mensaje, m.mailbox, m.subject, m.generated, m.documento, f.id, "
                       "f.size, f.sha256 FROM messages m LEFT JOIN document_files f "
                       "ON f.id = m.document WHERE m.cod_mensaje = ?"),
        {message});
    // An unknown message number gives nullopt.
    if (!q.next())
        return std::nullopt;
    MessageRecord record{q.value(0).toInt(),    q.value(1).toString(),
                         q.value(2).toString(), stored::toTime(q.value(3).toLongLong()),
                         q.value(4).toString(), std::nullopt};
    // The LEFT JOIN keeps messages without a document. A null file id leaves document as nullopt.
    if (!q.value(5).isNull())
        record.document =
            StoredDocument{q.value(5).toLongLong(), q.value(6).toLongLong(), q.value(7).toByteArray()};
    return record;
}

// Reads the pieces again in seq order, so the result can be set against the hash stored when
// publishing. Migrations uses it to hash documents already stored.
QByteArray MessageStore::documentSha256(const StoredDocument& document)
{
    QCryptographicHash sha256(QCryptographicHash::Sha256);
    auto q = m_connection.run(
        QStringLiteral("SELECT data FROM document_chunks WHERE document = ? ORDER BY seq"), {document.id});
    while (q.next())
        sha256.addData(q.value(0).toByteArray());
    return sha256.result();
}

QList<FieldDescriptor> MessageStore::messageFields() const
{
    // The order and count must match what writeMessages appends per row: eleven fields,
    // MessageFieldCount.
    return {
        {QStringLiteral("Cod_Mensaje"), DataType::Integer, 0, true, false},
        {QStringLiteral("Buzon"), DataType::String, 10, false, false},
        {QStringLiteral("Asunto"), DataType::String, 100, true, false},
        {QStringLiteral("Mensaje"), DataType::WideMemo, 0, false, false},
        {QStringLiteral("Generado"), DataType::Timestamp, 0, true, false},
        {QStringLiteral("TipoDoc"), DataType::WideString, 25, false, false},
        {QStringLiteral("Finca"), DataType::String, 40, false, false},
        {QStringLiteral("Empleado"), DataType::String, 40, true, false},
        {QStringLiteral("Documento"), DataType::String, 90, false, false},
        {QStringLiteral("Leido"), DataType::Boolean, 0, true, false},
        {QStringLiteral("NumAccesos"), DataType::LargeInt, 0, false, true},
    };
}

QByteArray MessageStore::messageListSql(bool unread, bool afterLast)
{
    // With unread true and afterLast false this is the columns, then unreadOnly, then newestFirst.
    // The values are the mailbox, then the cursor's generated and number when afterLast is set.
    return QByteArray(messageColumns) + (unread ? unreadOnly : "") + (afterLast ? afterKey : "") +
           newestFirst;
}

bool MessageStore::writeMessages(const QString& mailbox, bool unread, MessageCursor& cursor, QByteArray& out,
                                 qsizetype budget)
{
    m_connection.reopenIfLost();
    // A value from the dialect means it wrote the piece itself and tells whether the list is
    // complete. nullopt falls back to the plain SQL below.
    if (const std::optional<bool> done =
            m_connection.dialect().writeMessages(mailbox, unread, cursor, out, budget))
        return *done;
    // Plain SQL: a bounded number of rows per piece, from where the last
    // piece ended.
    QVariantList values = {mailbox};
    // Values follow the placeholders: the mailbox, then the two keys of afterKey.
    if (cursor.started)
        values << cursor.generated << cursor.number;
    auto q = m_connection.run(QString::fromLatin1(messageListSql(unread, cursor.started)) +
                                  QStringLiteral(" LIMIT %1").arg(PieceRows),
                              values);
    std::optional<remote::protocol::BatchWriter> batch;
    int rows = 0;
    while (q.next()) {
        // The batch is created lazily, so a piece with no rows writes no batch frame.
        if (!batch)
            batch.emplace(out, MessageFieldCount);
        const qint64 accesses = q.value(9).toLongLong();
        batch->beginRow();
        batch->appendInteger(q.value(0).toLongLong());
        for (int column : {1, 2, 3})
            batch->appendText(q.value(column).toString());
        batch->appendInteger(q.value(4).toLongLong());
        for (int column : {5, 6, 7, 8})
            batch->appendText(q.value(column).toString());
        batch->appendBoolean(accesses > 0);
        batch->appendInteger(accesses);
        batch->endRow();
        cursor.started = true;
        // The cursor moves with every row written, so the next call resumes right after the last
        // row in out.
        cursor.generated = q.value(4).toLongLong();
        cursor.number = q.value(0).toLongLong();
        ++cursor.rowsSent;
        ++rows;
        // A full batch is closed and a new one is started on the next row, so one piece can span
        // several batch frames.
        if (batch->size() >= remote::protocol::BatchSize) {
            batch->finish();
            batch.reset();
        }
    }
    if (batch)
        batch->finish();
    // Exactly PieceRows rows means more may follow, so no end frame yet. With 4000 messages the
    // third call reads no rows and writes only the end frame.
    if (rows == PieceRows)
        return false;
    // The end frame carries rowsSent, the total over every piece of this cursor.
    out += remote::encodeFrame(remote::protocol::encodeEnd(cursor.rowsSent));
    return true;
}

std::optional<StoredDocument> MessageStore::documentOf(int message)
{
    auto q =
        m_connection.run(QStringLiteral("SELECT f.id, f.size, f.sha256 FROM messages m "
                                        "JOIN document_files f ON f.id = m.document WHERE m.cod_mensaje = ?"),
                         {message});
    // The inner join gives nullopt both for an unknown message and for one without a document.
    if (!q.next())
        return std::nullopt;
    return StoredDocument{q.value(0).toLongLong(), q.value(1).toLongLong(), q.value(2).toByteArray()};
}

void MessageStore::documentIncomplete(const StoredDocument& document)
{
    throw remote::Error(QStringLiteral("Storage error: document %1 is incomplete").arg(document.id));
}

void MessageStore::checkPiece(const StoredDocument& document, qint64 at, qint64 seq, qint64 length)
{
    // With ChunkSize 262144 and size 600000, the pieces must be seq 0 at 0, seq 1 at 262144, and
    // seq 2 at 524288 with 75712 bytes. Only that last one may be short, and nothing may pass the
    // size or be empty.
    const bool last = at + length >= document.size;
    if (seq * ChunkSize != at || (!last && length != ChunkSize) || at + length > document.size || length <= 0)
        throw remote::Error(
            QStringLiteral("Storage error: document %1 does not match its size").arg(document.id));
}

qint64 MessageStore::writeDocument(const StoredDocument& document, qint64 offset, QByteArray& out,
                                   qsizetype budget)
{
    // Pieces are fetched by seq, so reading can only start at a multiple of ChunkSize.
    if (offset % ChunkSize != 0)
        throw remote::Error(QStringLiteral("Storage error: a document is read from a piece's start"));
    m_connection.reopenIfLost();
    if (const std::optional<qint64> written =
            m_connection.dialect().writeDocument(document, offset, out, budget))
        return *written;
    // The number of whole pieces that fit in the room left, but at least one so that each call
    // makes progress. A 1 MiB budget with an empty out gives 4.
    const qint64 pieces = std::max<qint64>(1, (budget - out.size()) / ChunkSize);
    auto q = m_connection.run(
        QStringLiteral("SELECT seq, data FROM document_chunks WHERE document = ? AND seq >= ? "
                       "ORDER BY seq LIMIT ?"),
        {document.id, offset / ChunkSize, pieces});
    qint64 written = 0;
    // Stops at the recorded size even if more pieces exist. Each piece is checked before its bytes
    // are appended.
    while (offset + written < document.size && q.next()) {
        const QByteArray data = q.value(1).toByteArray();
        checkPiece(document, offset + written, q.value(0).toLongLong(), data.size());
        remote::protocol::appendChunk(out, data);
        written += data.size();
    }
    // No bytes before the end means the pieces are missing. At or past the end, 0 is returned,
    // which tells the caller the document is done.
    if (written == 0 && offset < document.size)
        documentIncomplete(document);
    return written;
}

RowSet MessageStore::messages(const QString& mailbox, bool unread)
{
    QByteArray out = remote::encodeFrame(remote::protocol::encodeRowsHeader(messageFields()));
    MessageCursor cursor;
    // Each call may add about 1 MiB more. The empty loop repeats until the end frame is written.
    while (!writeMessages(mailbox, unread, cursor, out, out.size() + (1 << 20))) {
    }
    remote::protocol::RowSetSink sink;
    remote::protocol::RowStreamReader reader(sink);
    // The frames just built are decoded again with the protocol's own reader, so the result
    // matches what a client would receive.
    remote::FrameReader frames(remote::protocol::MaxAnswerFrame);
    frames.append(out);
    while (auto payload = frames.next())
        reader.take(*payload);
    return sink.result;
}

QByteArray MessageStore::documentBytes(int message)
{
    const std::optional<StoredDocument> document = documentOf(message);
    // A message without a document gives an empty array, just as a document of zero bytes does.
    if (!document)
        return QByteArray();
    QByteArray bytes;
    auto q = m_connection.run(
        QStringLiteral("SELECT data FROM document_chunks WHERE document = ? ORDER BY seq"), {document->id});
    while (q.next())
        bytes += q.value(0).toByteArray();
    return bytes;
}

} // namespace msgserver
