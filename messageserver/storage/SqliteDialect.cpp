#include "messageserver/storage/SqliteDialect.h"

#include "messageserver/storage/DatabaseError.h"
#include "messageserver/storage/MessageStore.h"
#include "messageserver/storage/SqliteStatement.h"
#include "wire/Error.h"
#include "wire/Frame.h"
#include "wire/RowStream.h"

#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>

#include <chrono>
#include <sqlite3.h>
#include <thread>

namespace msgserver {

namespace {

// Throws DatabaseError with SQLite's last message on this handle, so callers write the failing SQL
// or step as the description.
[[noreturn]] void fail(sqlite3* db, const char* what)
{
    failOnSqlite(db, QString::fromLatin1(what));
}

// Statements kept prepared on a connection, by slot.
enum StatementSlot { MessagesFirst, MessagesNext, UnreadFirst, UnreadNext, DocumentChunks, SlotCount };

void appendText(remote::protocol::BatchWriter& batch, sqlite3_stmt* row, int column)
{
    // A NULL column is sent as a null value, not as empty text, so the two stay distinct in the
    // frame.
    if (sqlite3_column_type(row, column) == SQLITE_NULL)
        return batch.appendNull();
    // The UTF-8 text is copied straight from SQLite's buffer; the byte count is read after the
    // text, so it is the UTF-8 length.
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
    batch.appendText(QByteArrayView(text, sqlite3_column_bytes(row, column)));
}

// Resets a statement on every way out, which ends its read transaction.
struct ResetOnExit {
    sqlite3_stmt* statement;
    ~ResetOnExit()
    {
        // Clearing the bindings as well drops the pointer to the caller's bound text before the
        // statement is reused.
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};

// Turning a fresh database to WAL needs it whole: where another process holds
// part of it at that moment, SQLite answers "locked" at once rather than wait
// (waiting could deadlock). It is tried again for as long as a busy wait
// lasts.
constexpr int BusyTimeoutMs = 5000;

int executeWaiting(sqlite3* db, const char* sql)
{
    // The deadline covers all attempts together: at most BusyTimeoutMs (5000 ms) of retries, each
    // 10 ms apart.
    const QDeadlineTimer deadline(std::chrono::milliseconds{BusyTimeoutMs});
    for (;;) {
        const int code = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        // The low byte is SQLite's primary result code, so extended busy codes also count as busy;
        // any other result, success included, returns at once.
        if ((code & 0xff) != SQLITE_BUSY || deadline.hasExpired())
            return code;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

SqliteDialect::~SqliteDialect()
{
    // The cached statements must be finalized here, before the QtSql connection that owns the
    // handle is closed.
    closing();
}

void SqliteDialect::configure(QSqlDatabase& db) const
{
    db.setDatabaseName(m_location.file);
}

void SqliteDialect::prepare(QSqlDatabase& db)
{
    // QtSql hands the native handle over as a QVariant; its type name is checked before the cast,
    // so another driver is refused rather than misread.
    const QVariant v = db.driver()->handle();
    if (!v.isValid() || qstrcmp(v.typeName(), "sqlite3*") != 0)
        throw remote::Error(QStringLiteral("Storage error: the SQLite driver gives no handle"));
    m_handle = *static_cast<sqlite3* const*>(v.constData());
    const QByteArray busyTimeout = "PRAGMA busy_timeout=" + QByteArray::number(BusyTimeoutMs);
    // The page size holds for a file made now (it is fixed when WAL mode is
    // first set, hence the order); a file made with another keeps its own.
    const QByteArray pageSize = "PRAGMA page_size=" + QByteArray::number(PageSize);
    for (const char* setting : {busyTimeout.constData(), pageSize.constData(), "PRAGMA journal_mode=WAL",
                                "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"}) {
        if (executeWaiting(m_handle, setting) != SQLITE_OK)
            fail(m_handle, setting);
    }
}

void SqliteDialect::closing()
{
    for (sqlite3_stmt* s : std::as_const(m_statements))
        sqlite3_finalize(s);
    // Emptying the list makes statement() size it afresh and prepare each slot again on the new
    // handle.
    m_statements.clear();
    m_handle = nullptr;
}

std::unique_ptr<Statement> SqliteDialect::prepareStatement(QSqlDatabase&, const QString& sql)
{
    // General statements go through SqliteStatement, not QSqlQuery, and share this raw handle.
    return std::make_unique<SqliteStatement>(m_handle, sql);
}

void SqliteDialect::execute(QSqlDatabase&, const char* sql)
{
    // Runs on the raw handle rather than through QtSql; used for BEGIN, COMMIT, ROLLBACK and
    // savepoints.
    if (sqlite3_exec(m_handle, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(m_handle, sql);
}

sqlite3_stmt* SqliteDialect::statement(int slot, const char* sql)
{
    // The list is sized to SlotCount on first use, and again after closing() cleared it.
    if (m_statements.isEmpty())
        m_statements.resize(SlotCount, nullptr);
    if (!m_statements[slot]) {
        // Prepared once per slot, with the persistent flag since the statement is reused for the
        // connection's whole life.
        if (sqlite3_prepare_v3(m_handle, sql, -1, SQLITE_PREPARE_PERSISTENT, &m_statements[slot], nullptr) !=
            SQLITE_OK)
            fail(m_handle, "prepare");
    }
    return m_statements[slot];
}

// Straight from SQLite into the frames, with no value in between: this is the
// one answer that grows with a mailbox's history.
std::optional<bool> SqliteDialect::writeMessages(const QString& mailbox, bool unread, MessageCursor& cursor,
                                                 QByteArray& out, qsizetype budget)
{
    // For example, unread rows on a resumed cursor use UnreadFirst + 1, which is UnreadNext, whose
    // SQL continues after the last row sent.
    const int slot = (unread ? UnreadFirst : MessagesFirst) + (cursor.started ? 1 : 0);
    sqlite3_stmt* query = statement(slot, MessageStore::messageListSql(unread, cursor.started).constData());
    ResetOnExit reset{query};
    const QByteArray code = mailbox.toUtf8();
    // SQLITE_STATIC is enough here: code stays alive through every step of this call.
    sqlite3_bind_text(query, 1, code.constData(), int(code.size()), SQLITE_STATIC);
    if (cursor.started) {
        // The resuming statement continues from the last row sent, which is given by the generated
        // value and the number.
        sqlite3_bind_int64(query, 2, cursor.generated);
        sqlite3_bind_int64(query, 3, cursor.number);
    }
    std::optional<remote::protocol::BatchWriter> batch;
    // The budget is checked only before each step, so the output may go past it by up to one row.
    while (out.size() < budget) {
        const int step = sqlite3_step(query);
        if (step == SQLITE_DONE) {
            if (batch)
                batch->finish();
            // Reaching the end closes the list with an End frame that carries the total row count,
            // and true tells the caller nothing remains.
            out += remote::encodeFrame(remote::protocol::encodeEnd(cursor.rowsSent));
            return true;
        }
        if (step != SQLITE_ROW)
            fail(m_handle, "reading messages");
        if (!batch)
            batch.emplace(out, MessageStore::MessageFieldCount);
        // Column 9 goes out twice: as a flag that is true when it is above 0, and as the count
        // itself.
        const qint64 accesses = sqlite3_column_int64(query, 9);
        batch->beginRow();
        batch->appendInteger(sqlite3_column_int64(query, 0));
        for (int column : {1, 2, 3})
            appendText(*batch, query, column);
        batch->appendInteger(sqlite3_column_int64(query, 4));
        for (int column : {5, 6, 7, 8})
            appendText(*batch, query, column);
        batch->appendBoolean(accesses > 0);
        batch->appendInteger(accesses);
        batch->endRow();
        // The cursor follows each row sent, so a call stopped by the budget resumes right after
        // it.
        cursor.started = true;
        cursor.generated = sqlite3_column_int64(query, 4);
        cursor.number = sqlite3_column_int64(query, 0);
        ++cursor.rowsSent;
        // A full batch is closed, and the next row opens a new one.
        if (batch->size() >= remote::protocol::BatchSize) {
            batch->finish();
            batch.reset();
        }
    }
    if (batch)
        batch->finish();
    // False: the budget filled before the rows ended, and the cursor says where to go on.
    return false;
}

// A document's pieces are read straight into the frames that carry them.
std::optional<qint64> SqliteDialect::writeDocument(const StoredDocument& document, qint64 offset,
                                                   QByteArray& out, qsizetype budget)
{
    sqlite3_stmt* query = statement(DocumentChunks, "SELECT rowid, seq, length(data) FROM document_chunks "
                                                    "WHERE document = ?1 AND seq >= ?2 ORDER BY seq");
    ResetOnExit reset{query};
    sqlite3_bind_int64(query, 1, document.id);
    // Integer division finds the piece holding the first byte wanted; for example, an offset of 2
    // × ChunkSize starts at seq 2.
    sqlite3_bind_int64(query, 2, offset / MessageStore::ChunkSize);
    sqlite3_blob* blob = nullptr;
    // The one blob handle is closed on every way out; sqlite3_blob_close does nothing for a null
    // handle.
    const auto closeBlob = qScopeGuard([&blob] { sqlite3_blob_close(blob); });
    qint64 written = 0;
    // Stops when the budget is reached or the document's size has been written, whichever comes
    // first.
    while (out.size() < budget && offset + written < document.size) {
        const int step = sqlite3_step(query);
        if (step != SQLITE_ROW) {
            // Rows that run out before the document's size are treated as a failure rather than a
            // short document.
            if (step == SQLITE_DONE)
                MessageStore::documentIncomplete(document);
            fail(m_handle, "reading a document");
        }
        const sqlite3_int64 row = sqlite3_column_int64(query, 0);
        const int length = sqlite3_column_int(query, 2);
        // Each piece is checked against the byte position it should hold before any of its bytes
        // are copied.
        MessageStore::checkPiece(document, offset + written, sqlite3_column_int64(query, 1), length);
        // After the first piece the open blob is moved to the next row, rather than opened anew.
        const int opened =
            blob ? sqlite3_blob_reopen(blob, row)
                 : sqlite3_blob_open(m_handle, "main", "document_chunks", "data", row, 0, &blob);
        if (opened != SQLITE_OK ||
            sqlite3_blob_read(blob, remote::protocol::appendChunkSpace(out, length), length, 0) != SQLITE_OK)
            fail(m_handle, "reading a document");
        written += length;
    }
    // The count of bytes written; the caller adds it to offset for the next call.
    return written;
}

} // namespace msgserver
