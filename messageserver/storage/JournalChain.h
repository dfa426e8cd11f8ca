#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <optional>

namespace msgserver {

// One entry of the access journal as stored.
struct JournalEntry {
    qint64 id = 0; // the row's key in storage; not part of the chain
    QDateTime at;  // UTC, to the millisecond
    qint64 reason = 0;
    qint64 message = 0;
    QString mailbox;
    QString peer;
    qint64 seq = 0;          // its place in the log, from 1; 0 when it has none
    QByteArray previousHash; // the hash chain's: the hash of the entry before it (entries of the chain)
    QByteArray hash;         // the hash chain's: over its content and the previous hash
    QString detail;          // what the reason records besides: a publication's data, a relay's answer
    QByteArray leafHash;     // the log's leaf hash over all of the above but the chain's hashes
    QByteArray nodes;        // the log's subtrees this entry completes: 32 bytes a level, from 1 up
    QByteArray request = QByteArray(); // the client's name for the access, when it gave one; not in the log
};

// The reasons of journal entries. Members' clients record 1 to 5; the
// server records the others.
namespace JournalReason {
constexpr qint64 Revealed = 1;
constexpr qint64 DocumentFetched = 2;
constexpr qint64 DocumentReopened = 3;
constexpr qint64 SignedIn = 4;
constexpr qint64 Exit = 5;
constexpr qint64 LastOfMembers = 5;
constexpr qint64 Published = 6; // a message published to a mailbox, its data in the detail
constexpr qint64 NoticeSent =
    7; // "Aviso enviado": a notice the mail relay accepted, its answer in the detail
} // namespace JournalReason

// The chain's head: the place and hash of its last entry.
struct ChainHead {
    qint64 seq = 0;
    QByteArray hash;
};

// A chain head signed with the server's key.
struct Checkpoint {
    qint64 seq = 0;
    QByteArray hash;
    qint64 atMs = 0; // when it was signed, milliseconds since the epoch (UTC)
    QByteArray signature;
};

// What a publication entry records in its detail: the message as its
// mailbox received it, and whose mailbox that was. The detail is this as
// compact JSON, its keys in alphabetical order: {"community": N,
// "communityName": text, "document": text ("" without one), "documentSha256":
// 64 hex digits ("" without one), "owner": text, "published": ms since the
// epoch (UTC), "subject": text, "type": text}.
struct Publication {
    QString subject;
    QString type;
    qint64 publishedMs = 0;
    QString document;
    QByteArray documentSha256;
    QString owner;
    int community = 0;
    QString communityName;

    QString toDetail() const;
    // Nothing when the text is not a publication's detail.
    static std::optional<Publication> fromDetail(const QString& detail);
};

// The leaf of an entry in the journal's Merkle-tree log
// (wire/TransparencyLog.h):
//
//   leaf data = "tamarel journal leaf 1" 0x00, seq, at (ms, UTC), reason, message, mailbox, peer, detail
//   leaf hash = SHA-256(0x00, leaf data)
//
// integers and texts as below.
namespace JournalLeaf {
QByteArray data(const JournalEntry& entry);
QByteArray hash(const JournalEntry& entry);
} // namespace JournalLeaf

// The hash chain of the access journal before the log (kept for the entries
// stored then, and their receipts): what is hashed and what is signed,
// byte for byte, so that anyone can recompute it (docs/server.md, "The
// journal's proof"). Every hash is SHA-256.
//
//   content  = SHA-256("tamarel journal entry 1" 0x00, seq, at (ms, UTC), reason, message,
//                      mailbox, peer)
//   hash     = SHA-256("tamarel journal link 1" 0x00, previous hash, content)
//
// Integers are 8 bytes, big-endian, signed; texts are their UTF-8 bytes after
// a 4-byte big-endian length. The first entry's previous hash is 32 zero
// bytes. A link needs only the content's hash, so a report can carry the
// links between an entry and a checkpoint without other members' entries.
namespace JournalChain {

constexpr int HashSize = 32;
constexpr int SignatureSize = 64;
constexpr int PublicKeySize = 32;

// The previous hash of the first entry.
QByteArray startHash();

QByteArray contentHash(const JournalEntry& entry);
QByteArray link(const QByteArray& previousHash, const QByteArray& contentHash);
// The entry's hash from its content and its previous hash.
QByteArray hashOf(const JournalEntry& entry);

// What the server's key signs for a checkpoint: its place, hash and time.
QByteArray checkpointMessage(const Checkpoint& checkpoint);

// Receipts are signed a group-commit batch at a time, with one signature for
// all the entries of the batch: each entry's place and hash make a leaf of a
// hash tree, the key signs the tree's root and the number of leaves, and each
// receipt carries the hashes that lead from its leaf to the root. A tree of
// one leaf is the entry's own signed place and hash.
//
//   leaf = SHA-256("tamarel journal receipt 1" 0x00, seq, hash)
//   node = SHA-256("tamarel journal receipt node 1" 0x00, left, right)
//   signed: "tamarel journal receipts 1" 0x00, leaves, root
//
// At each level the nodes are paired from the left; an odd last node goes up
// unpaired.
QByteArray receiptLeaf(qint64 seq, const QByteArray& hash);
QByteArray receiptRootMessage(const QByteArray& root, qint64 leaves);
// Every level of the tree, from the leaves to the root.
QList<QList<QByteArray>> receiptTree(const QList<QByteArray>& leaves);
// The hashes that lead from leaf `index` to the root.
QList<QByteArray> receiptPath(const QList<QList<QByteArray>>& tree, qsizetype index);
// The root that a leaf and its path lead to; empty when the path does not
// fit a tree of that many leaves.
QByteArray receiptRoot(const QByteArray& leaf, qint64 index, qint64 leaves, const QList<QByteArray>& path);

QByteArray sha256(const QByteArray& bytes);

} // namespace JournalChain

} // namespace msgserver
