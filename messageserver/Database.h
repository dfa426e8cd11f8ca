#pragma once

#include "messageserver/Dialect.h"
#include "messageserver/JournalChain.h"
#include "messageserver/StorageLocation.h"
#include "remote/Protocol.h"

#include <QDateTime>
#include <QHash>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

class QIODevice;

namespace msgserver {

struct Mailbox {
    QString code;
    int community = 0;
    QString owner;
    QString language;
    QString passwordHash;
};

struct NewMessage {
    QString mailbox;
    QString subject;
    QString body;
    QDateTime generated;
    QString type; // C, R, N or A
    QString property;
    QString employee;
};

struct JournalFilter {
    QString mailbox;
    std::optional<int> message;
    std::optional<int> reason;
};

// The journal chain's record: its head, how far the entries stored before
// the chain existed were chained when the database was migrated, and the
// public key of the checkpoints (empty before the server has a key).
struct ChainState {
    ChainHead head;
    qint64 migratedThrough = 0;
    QDateTime migratedAt;
    QByteArray publicKey;
};

struct StoredSession {
    QByteArray tokenHash;
    QString mailbox;
    int community = 0;
    QByteArray selections; // CBOR, owned by the session logic
    qint64 expiresAt = 0;  // seconds since the epoch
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

// The server's storage: a SQLite file (WAL, durable commits) or a PostgreSQL
// database (StorageLocation), migrated to the current schema when opened.
// The SQL is the same for both; a Dialect says what differs. One object is
// one connection, for one thread at a time. Every failure throws
// remote::Error; a connection found lost is opened again at the next use.
class Database {
public:
    static constexpr qint64 ChunkSize = 256 * 1024; // bytes of a document per stored piece
    static constexpr int MessageFieldCount = 11;

    // How a connection starts. The administrator's commands and the server's
    // start open the location at once and bring it to the current schema.
    // The server's worker threads use the schema the server migrated, and a
    // database they cannot reach now is tried again at their next statement.
    enum class Start { OpenAndMigrate, Worker };

    // Opens the location: a file, or a postgresql:// URI.
    explicit Database(const QString& location, Start start = Start::OpenAndMigrate);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Where the data lives, for messages (no password).
    QString path() const;
    bool isPostgres() const;
    // The schema version this server brings its databases to.
    int schemaVersion() const;

    // Communities and the administrator record.
    void addCommunity(int number, const QString& name, const QString& information);
    bool hasCommunity(int number);
    QList<int> communities();
    void setAdministrator(const QString& name, const QString& information);

    // Mailboxes.
    void addMailbox(const Mailbox& mailbox);
    std::optional<Mailbox> mailbox(const QString& code);
    QStringList mailboxesOf(int community);
    void setPasswordHash(const QString& code, const QString& hash);

    // Messages: one row per mailbox, all of them sharing the document, which
    // is read from its device piece by piece; returns the new message
    // numbers.
    QList<int> publish(const QStringList& mailboxes, const NewMessage& message,
                       const std::optional<DocumentSource>& document = std::nullopt);
    bool messageBelongsTo(int message, const QString& mailbox);

    std::optional<MessageRecord> messageRecord(int message);
    QString communityName(int number);
    // The SHA-256 of a document's stored bytes, read piece by piece.
    QByteArray documentSha256(const StoredDocument& document);

    // The access journal, a hash chain (JournalChain.h). An entry is written
    // with its place and hashes in the transaction that reads and moves the
    // chain's head; returns it as stored.
    JournalEntry addJournalEntry(int reason, int message, const QString& mailbox, const QString& peer);
    // Entries at or after `from` and before `until` when they are valid.
    QList<JournalEntry> journal(const JournalFilter& filter, const QDateTime& from = QDateTime(),
                                const QDateTime& until = QDateTime());
    ChainState chainState();
    // The chain's head, read in a write transaction to be moved in it: the
    // head's row stays locked for the transaction where the engine locks
    // rows, so that writers in several processes take their turns.
    ChainHead lockChainHead();
    // Where the engine locks rows, a writer's transaction takes the head
    // before anything else, so that writers in several processes lock rows
    // in one order and never wait for each other in a circle.
    void lockChainHeadFirst();
    void setChainKey(const QByteArray& publicKey);
    void addCheckpoint(const Checkpoint& checkpoint);
    std::optional<Checkpoint> lastCheckpoint();
    // The first checkpoint at or after the entry, if any.
    std::optional<Checkpoint> checkpointCovering(qint64 seq);
    QList<Checkpoint> checkpoints();
    // Visits the chained entries in chain order from `fromSeq` until `visit`
    // returns false.
    void walkChain(qint64 fromSeq, const std::function<bool(const JournalEntry&)>& visit);
    std::optional<JournalEntry> chainedEntry(qint64 seq);
    // The place of the entry stored with this hash, if any.
    std::optional<qint64> seqOfHash(const QByteArray& hash);
    // An entry stored without a place in the chain, if any, and the place of
    // the first chained entry stored after a row.
    std::optional<JournalEntry> unchainedEntry();
    std::optional<qint64> placeAfterRow(qint64 id);
    std::optional<Checkpoint> lastCheckpointBefore(qint64 seq);
    // Benchmarks compare the journal with and without the chain: without it,
    // entries are stored as before the chain (and fail verification).
    static void setChainForBenchmark(bool chained);

    // Sessions of signed-in clients. Only `insertSession` creates one: the
    // updates change a session that still exists and has not expired, and
    // say whether there was one.
    void insertSession(const StoredSession& session);
    std::optional<StoredSession> session(const QByteArray& tokenHash, qint64 now);
    bool touchSession(const QByteArray& tokenHash, qint64 expiresAt, qint64 now);
    bool saveSelections(const QByteArray& tokenHash, const QByteArray& selections, qint64 expiresAt,
                        qint64 now);
    void deleteSession(const QByteArray& tokenHash);
    // Ends every session of the mailbox but the one kept (none when empty).
    void deleteOtherSessions(const QString& mailbox, const QByteArray& keepTokenHash = QByteArray());
    void purgeExpiredSessions(qint64 now);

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
    remote::protocol::RowSet community(int number);
    remote::protocol::RowSet administrator();

    // For tests and the administrator: the message list and a document, whole.
    remote::protocol::RowSet messages(const QString& mailbox, bool unreadOnly);
    QByteArray documentBytes(int message);

    // Runs work in one transaction; rolls back when it throws. Nested calls
    // join the outermost transaction.
    void transaction(const std::function<void()>& work);
    // Runs work inside a savepoint of the current transaction: when it
    // throws, only its own changes are undone.
    void savepoint(const std::function<void()>& work);
    // Runs work that only reads on one consistent view of the data, however
    // others change it meanwhile.
    void readView(const std::function<void()>& work);

    // Tests make the next commits fail, as a full disk would.
    static void setCommitFaultForTesting(std::function<bool()> fails);

private:
    friend class StorageCopy; // reads and writes tables whole, by their own columns

    // A prepared statement in use; it is reset when this goes, which ends
    // its read of the database (a statement left active would keep the
    // connection on an old snapshot).
    class Query {
    public:
        explicit Query(QSqlQuery& query) : m_query(query) {}
        ~Query() { m_query.finish(); }
        Query(const Query&) = delete;
        Query& operator=(const Query&) = delete;
        bool next() { return m_query.next(); }
        QVariant value(int column) const { return m_query.value(column); }
        int numRowsAffected() const { return m_query.numRowsAffected(); }

    private:
        QSqlQuery& m_query;
    };
    Query run(const QString& sql, const QVariantList& values = {});
    Query runOnConnection(const QString& sql, const QVariantList& values);
    void begin(const char* statement);
    void open();
    void reopenIfLost();
    void noticeLoss();
    QStringList migrationFiles() const;
    void migrate();
    void chainStoredEntries();
    void storeChainHead();
    QList<Checkpoint> selectCheckpoints(const QString& rest, const QVariantList& values = {});
    void commit();

    StorageLocation m_location;
    std::unique_ptr<Dialect> m_dialect;
    bool m_lost = false;
    QSqlDatabase m_db;
    QString m_connectionName;
    int m_transactionDepth = 0;
    // The chain's head as the open transaction read and moved it: entries
    // are chained without reading or writing its row each time.
    struct ChainInTransaction {
        std::optional<ChainHead> head;
        bool moved = false;
    };
    ChainInTransaction m_chain;
    std::unordered_map<QString, std::unique_ptr<QSqlQuery>> m_queries; // prepared once per connection
};

} // namespace msgserver
