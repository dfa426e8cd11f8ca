#pragma once

#include "messageserver/JournalChain.h"
#include "messageserver/ServerKey.h"

#include <QJsonObject>
#include <QString>
#include <optional>

namespace msgserver {

class Database;

// What a member's client keeps of an entry: its place and hash, signed with
// the server's key (docs/protocol.md, PonerAcceso). Carried as compact JSON:
// {"seq": N, "hash": hex, "signature": hex, "key": hex}.
struct Receipt {
    qint64 seq = 0;
    QByteArray hash;
    QByteArray signature;
    QByteArray publicKey;

    QJsonObject toJson() const;
    // Nothing when the object is not a well-formed receipt.
    static std::optional<Receipt> fromJson(const QJsonObject& object);
    // Whether the signature is the given key's over the place and hash.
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

    Receipt receipt(qint64 seq, const QByteArray& hash) const;

    // Signs the chain's head as it stands, unless the last checkpoint signed
    // it already; in a transaction of its own unless one is open.
    static std::optional<Checkpoint> signHead(Database& db, const ServerKey& key, qint64 nowMs);

private:
    ServerKey m_key;
    Policy m_policy;
    qint64 m_startedMs;
};

} // namespace msgserver
