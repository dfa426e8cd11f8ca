#pragma once

#include "messageserver/proof/ServerKey.h"
#include "messageserver/storage/JournalChain.h"
#include "messageserver/storage/JournalStore.h"
#include "wire/TransparencyLog.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <mutex>
#include <optional>

namespace msgserver {

class Database;

// What a member's client keeps of an entry: the entry's place, time and the
// address the server saw, a tree head signed with the server's key, and the
// inclusion proof of the entry's leaf under it. With the reason, message and
// mailbox that the client sent, these give the leaf (JournalChain.h), so
// the receipt proves the entry by itself. On the wire it is bytes
// (docs/protocol.md, PonerAcceso), integers big-endian:
//
//   2 (the form), seq (8), at (8), head size (8), head time (8), head root (32),
//   head signature (64), peer's length (2) and its UTF-8 bytes, then the
//   proof's hashes (32 each)
//
// In a member's receipts file it is a JSON object (docs/server.md).
struct Receipt {
    static constexpr char Form = 2;

    qint64 seq = 0;
    qint64 atMs = 0;
    QString peer;
    remote::tlog::TreeHead head;
    QList<QByteArray> path;

    QByteArray toBytes() const;
    QJsonObject toJson() const;
    // Nothing when the bytes or the object are not a well-formed receipt.
    static std::optional<Receipt> fromBytes(const QByteArray& bytes);
    static std::optional<Receipt> fromJson(const QJsonObject& object);
    // The entry the receipt stands for, given what the member sent.
    JournalEntry entry(qint64 reason, qint64 message, const QString& mailbox) const;
    // Whether the head is signed with the key and the proof leads from the
    // leaf to its root.
    bool proves(const QByteArray& leafHash, const QByteArray& publicKey) const;
};

// A receipt of the hash chain, before the log: an entry's place and chain
// hash signed with the other entries of its batch (JournalChain.h). Members
// keep them; they are checked against the chain, which the log left as it
// was. In a receipts file: {"seq": N, "hash": hex, "index": I, "count": C,
// "path": [hex, ...], "signature": hex}.
struct ChainReceipt {
    static constexpr int MaxCount = 1 << 20;

    qint64 seq = 0;
    QByteArray hash;
    qint64 index = 0;
    qint64 count = 1;
    QList<QByteArray> path;
    QByteArray signature;

    QJsonObject toJson() const;
    static std::optional<ChainReceipt> fromJson(const QJsonObject& object);
    bool signedBy(const QByteArray& publicKey) const;
};

// Signs the journal's log: a tree head after each writer's transaction that
// appended entries (the receipts' head), kept beside the key; and now and
// then a head stored in the database with its frontier (the heads that
// clients witness and reports prove against). It never signs a log that does
// not extend the head it signed last, or, at its start, the head kept beside
// the key. One thread uses it at a time (the writer, or a command).
class JournalNotary {
public:
    struct Policy {
        int everyEntries = 100; // a stored head once this many entries are unstored
        int everyMinutes = 10;  // or once an entry has waited this long since the last stored head
    };

    // Time for a stored head counts from the last one, or from `startedMs`
    // when that is later (a server that was down signs at its start).
    JournalNotary(const ServerKey& key, const QString& keyPath, const Policy& policy, qint64 startedMs);

    const ServerKey& key() const { return m_key; }
    QString keptHeadPath() const;

    // Before anything is signed: the log in the database must extend the
    // head kept beside the key (or, without one, the last head stored).
    // Throws remote::Error naming where they part; with `acceptRestored` a
    // database restored from a backup is accepted, which the notes say.
    // Returns notes for the log.
    QStringList open(Database& db, bool acceptRestored);

    // In a writer's transaction: throws remote::Error when the log as the
    // transaction found it does not extend the head signed last.
    void checkExtends(Database& db);
    // Whether a log of `logSize` entries is due a stored head; with `force`,
    // whether any of its entries is not under one.
    bool headDue(qint64 logSize, bool force, qint64 nowMs) const;
    // Signs and stores the log's head when one is due (headDue); in the
    // caller's transaction.
    std::optional<StoredHead> storeHeadIfDue(Database& db, bool force, qint64 nowMs);
    // Signs and stores the log's head, due or not; in the caller's
    // transaction.
    StoredHead storeHead(Database& db, qint64 nowMs);
    // Signs the head of a log as a committed transaction left it; any
    // thread may sign.
    StoredHead sign(const LogState& log, qint64 nowMs) const;
    // The log a committed transaction left, which extends the last one: the
    // one that the next transaction must extend. Its head may be signed
    // later, on another thread.
    void advance(const LogState& log) { m_last = log; }
    // Keeps a signed head beside the key, unless a larger one is kept there;
    // any thread may keep. A head over a batch (not `now`) is written at most
    // once a second: replacing the file makes the file system write it out,
    // which would cost every batch a disk write; the next one written, or
    // flushKept(), takes it.
    static constexpr qint64 KeepEveryMs = 1000;
    void keep(const StoredHead& head, bool now = true) const;
    void flushKept() const;
    // A head signed and committed (and stored in the database, or not): the
    // log advanced to it, and the head kept.
    void confirm(const StoredHead& head, bool stored);

    // Signs and stores the head of the log as it stands, unless a stored
    // head has its size already; in a transaction of its own unless one is
    // open, and confirmed when that one is.
    std::optional<StoredHead> signStoredHead(Database& db, qint64 nowMs);

    // The receipts of the entries a transaction appended, under its head.
    static QList<Receipt> receipts(const Appended& appended, const remote::tlog::TreeHead& head);

private:
    ServerKey m_key;
    QString m_keyPath;
    Policy m_policy;
    qint64 m_startedMs;
    std::optional<LogState> m_last;              // the log of the last head signed and committed
    mutable std::atomic<bool> m_restored{false}; // accepted as restored: the next head replaces the kept one
    mutable std::mutex m_keeping;
    mutable std::optional<StoredHead> m_unkept; // a batch's head not written yet
    mutable qint64 m_keptMs = 0;
    qint64 m_storedSize = 0; // the last head stored in the database, as far as this one knows
    qint64 m_storedMs = 0;
};

} // namespace msgserver
