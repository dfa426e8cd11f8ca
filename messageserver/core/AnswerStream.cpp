/*
 * Produces fetch answers piece by piece: a row set in one go, a mailbox's messages through a
 * cursor kept between pieces, and a document as one header row whose bytes follow in chunks, with
 * the offset reached kept in m_sent.
 */
#include "messageserver/core/AnswerStream.h"

#include "wire/Frame.h"
#include "wire/RowStream.h"

namespace msgserver {

using remote::DataType;
using remote::protocol::BatchWriter;

QList<remote::protocol::FieldDescriptor> documentFields()
{
    return {{QStringLiteral("Cod_Mensaje"), DataType::AutoInc, 0, false, true},
            {QStringLiteral("DocumentoPDF"), DataType::Blob, 0, false, false}};
}

bool RowSetStream::produce(Database&, QByteArray& out, qsizetype)
{
    // The budget is ignored: the whole row set is encoded at once, so the answer completes in one
    // piece.
    out += remote::protocol::encodeRowSet(m_rows);
    return true;
}

bool MessagesStream::produce(Database& db, QByteArray& out, qsizetype budget)
{
    if (!m_headerSent) {
        out += remote::encodeFrame(remote::protocol::encodeRowsHeader(db.messageFields()));
        m_headerSent = true;
    }
    return db.writeMessages(m_mailbox, m_unreadOnly, m_cursor, out, budget);
}

bool DocumentStream::produce(Database& db, QByteArray& out, qsizetype budget)
{
    if (!m_headerSent) {
        m_headerSent = true;
        out += remote::encodeFrame(remote::protocol::encodeRowsHeader(documentFields()));
        // A negative message number skips the lookup and is answered like a missing document, with
        // an end frame counting zero rows.
        m_document = m_message >= 0 ? db.documentOf(m_message) : std::nullopt;
        if (!m_document) {
            out += remote::encodeFrame(remote::protocol::encodeEnd(0));
            return true;
        }
        BatchWriter batch(out, 2);
        batch.beginRow();
        batch.appendInteger(m_message);
        batch.appendStreamed(m_document->size);
        batch.endRow();
        batch.finish();
    }
    // The piece's chunks are read straight into `out`: room for them all at
    // once, rather than a copy of what came before at each chunk.
    out.reserve(budget + remote::protocol::ChunkSize + 4096);
    m_sent += db.writeDocument(*m_document, m_sent, out, budget);
    // Each later call resumes from m_sent and completes only once it reaches the stored size.
    if (m_sent < m_document->size)
        return false;
    out += remote::encodeFrame(remote::protocol::encodeEnd(1));
    return true;
}

} // namespace msgserver
