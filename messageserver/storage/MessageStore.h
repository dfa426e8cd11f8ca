#pragma once

#include "messageserver/storage/JournalChain.h"
#include "wire/Protocol.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

class QIODevice;

namespace msgserver {

class StorageConnection;

struct NewMessage {
    QString mailbox;
    QString subject;
    QString body;
    QDateTime generated;
    QString type; // C, R, N or A
    QString property;
    QString employee;
};

// Where a message list stands between pieces of its answer: the key of the
// last row sent (messages come newest first).
struct MessageCursor {
    bool started = false;
    qint64 generated = 0;
    qint64 number = 0;
    qint64 rowsSent = 0;
};

// A message's document as stored: its bytes are read piece by piece.
struct StoredDocument {
    qint64 id = 0;
    qint64 size = 0;
    QByteArray sha256;
};

// A message as the evidence report shows it.
struct MessageRecord {
    int number = 0;
    QString mailbox;
    QString subject;
    QDateTime generated;
    QString documentName;
    std::optional<StoredDocument> document;
};

// A document to publish, read from a device piece by piece.
struct DocumentSource {
    QString name;              // the original file name
    QIODevice* data = nullptr; // positioned at the start
};

// The messages of the mailboxes and their documents, which are stored in
// pieces and read back a piece at a time, so that no document is ever held
// whole in memory.
class MessageStore {
public:
    virtual ~MessageStore() = default;
    static constexpr qint64 ChunkSize = 256 * 1024; // bytes of a document per stored piece
    static constexpr int MessageFieldCount = 11;

    explicit MessageStore(StorageConnection& connection) : m_connection(connection) {}

    // One row per mailbox, all of them sharing the document, which is read
    // from its device piece by piece, and for each its publication recorded
    // in the same transaction; returns the new message numbers.
    QList<int> publish(const QStringList& mailboxes, const NewMessage& message,
                       const std::optional<DocumentSource>& document = std::nullopt);
    bool messageBelongsTo(int message, const QString& mailbox);

    std::optional<MessageRecord> messageRecord(int message);
    // The SHA-256 of a document's stored bytes, read piece by piece.
    QByteArray documentSha256(const StoredDocument& document);

    // What the providers deliver. The message list is written as batch frames
    // into `out` until it holds about `budget` bytes; returns true when the
    // list is complete (its end frame written).
    QList<remote::protocol::FieldDescriptor> messageFields() const;
    // The query that lists a mailbox's messages (the first value), newest
    // first; after a key, from the message after (generated, number).
    static QByteArray messageListSql(bool unreadOnly, bool afterKey = false);
    // Checks of a stored piece of a document against its recorded size.
    [[noreturn]] static void documentIncomplete(const StoredDocument& document);
    static void checkPiece(const StoredDocument& document, qint64 at, qint64 seq, qint64 length);
    bool writeMessages(const QString& mailbox, bool unreadOnly, MessageCursor& cursor, QByteArray& out,
                       qsizetype budget);
    std::optional<StoredDocument> documentOf(int message);
    // Appends chunk frames of a document's bytes from `offset` until `out`
    // holds about `budget` bytes; returns the bytes appended.
    qint64 writeDocument(const StoredDocument& document, qint64 offset, QByteArray& out, qsizetype budget);

    // For tests and the administrator: the message list and a document, whole.
    remote::protocol::RowSet messages(const QString& mailbox, bool unreadOnly);
    QByteArray documentBytes(int message);

protected:
    // Records a message published to a mailbox, inside the publishing
    // transaction (the journal's publication entry).
    virtual void recordPublication(int number, const QString& mailbox, const Publication& publication) = 0;

private:
    QPair<QVariant, QByteArray> storeDocument(const DocumentSource& document);

    StorageConnection& m_connection;
};

} // namespace msgserver
