#pragma once

#include "messageserver/proof/ServerKey.h"
#include "messageserver/storage/JournalChain.h"

#include <QJsonObject>
#include <QString>
#include <optional>

namespace msgserver {

class Database;

// What a member's client keeps of an entry: its place and hash, signed with
// the server's key together with the other entries of its batch
// (JournalChain.h). On the wire it is bytes (docs/protocol.md, PonerAcceso):
//
//   1 (the form), seq (8), index (4), count (4), hash (32), signature (64),
//   then the path's hashes (32 each)
//
// integers big-endian. In a member's receipts file it is a JSON object:
// {"seq": N, "hash": hex, "index": I, "count": C, "path": [hex, ...],
//  "signature": hex}.
struct Receipt {
    static constexpr int MaxCount = 1 << 20;

    qint64 seq = 0;
    QByteArray hash;
    qint64 index = 0; // the entry's leaf among the batch's
    qint64 count = 1; // the batch's leaves
    QList<QByteArray> path;
    QByteArray signature;

    QByteArray toBytes() const;
    QJsonObject toJson() const;
    // Nothing when the bytes or the object are not a well-formed receipt.
    static std::optional<Receipt> fromBytes(const QByteArray& bytes);
    static std::optional<Receipt> fromJson(const QJsonObject& object);
    // Whether the signature is the given key's over the batch's root that
    // the place, hash and path lead to.
    bool signedBy(const QByteArray& publicKey) const;
};

// Signs the journal: checkpoints of the chain's head now and then, and the
// receipts of new entries. Its key is only read, so that any thread may sign.
class JournalNotary {
public:
    struct Policy {
        int everyEntries = 100; // a checkpoint once this many entries are unsigned
        int everyMinutes = 10;  // or once an entry has waited this long since the last checkpoint
    };

    // Time for a checkpoint counts from the last one, or from `startedMs`
    // when that is later (a server that was down signs at its start).
    JournalNotary(const ServerKey& key, const Policy& policy, qint64 startedMs)
        : m_key(key), m_policy(policy), m_startedMs(startedMs)
    {}

    const ServerKey& key() const { return m_key; }

    // Signs the chain's head when a checkpoint is due, or with `force` when
    // any entry is unsigned; in the caller's transaction. Returns it.
    std::optional<Checkpoint> checkpointIfDue(Database& db, bool force, qint64 nowMs) const;

    // The receipts of a batch's entries, in their order, under one
    // signature.
    QList<Receipt> receipts(const QList<JournalEntry>& entries) const;

    // Signs the chain's head as it stands, unless the last checkpoint signed
    // it already; in a transaction of its own unless one is open.
    static std::optional<Checkpoint> signHead(Database& db, const ServerKey& key, qint64 nowMs);

private:
    ServerKey m_key;
    Policy m_policy;
    qint64 m_startedMs;
};

} // namespace msgserver
