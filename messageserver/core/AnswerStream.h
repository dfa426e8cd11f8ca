#pragma once

#include "messageserver/storage/Database.h"

#include <QByteArray>

namespace msgserver {

// An answer to a fetch, made piece by piece on the worker threads: each piece
// is one short read of the database, and nothing of the answer waits in
// memory for a client that reads slowly.
class AnswerStream {
public:
    static constexpr qsizetype PieceBudget = qsizetype(1) << 20;

    virtual ~AnswerStream() = default;
    // Appends the next frames of the answer to `out`, about `budget` bytes
    // (one batch or chunk more at most); true once the answer is complete.
    virtual bool produce(Database& db, QByteArray& out, qsizetype budget) = 0;
};

// A small answer made in one go.
class RowSetStream : public AnswerStream {
public:
    explicit RowSetStream(remote::protocol::RowSet rows) : m_rows(std::move(rows)) {}
    bool produce(Database& db, QByteArray& out, qsizetype budget) override;

private:
    remote::protocol::RowSet m_rows;
};

// A mailbox's message list, newest first (every message, or the unread ones).
class MessagesStream : public AnswerStream {
public:
    MessagesStream(const QString& mailbox, bool unreadOnly) : m_mailbox(mailbox), m_unreadOnly(unreadOnly) {}
    bool produce(Database& db, QByteArray& out, qsizetype budget) override;

private:
    QString m_mailbox;
    bool m_unreadOnly;
    bool m_headerSent = false;
    MessageCursor m_cursor;
};

// A message's document: one row whose bytes follow in chunks. No message (or
// one without a document) gives no row.
class DocumentStream : public AnswerStream {
public:
    explicit DocumentStream(int message) : m_message(message) {}
    bool produce(Database& db, QByteArray& out, qsizetype budget) override;

private:
    int m_message;
    std::optional<StoredDocument> m_document;
    bool m_headerSent = false;
    qint64 m_sent = 0;
};

QList<remote::protocol::FieldDescriptor> documentFields();

} // namespace msgserver
