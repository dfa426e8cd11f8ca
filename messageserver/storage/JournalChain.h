#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace msgserver {

// One entry of the access journal as stored.
struct JournalEntry {
    qint64 id = 0; // the row's key in storage; not part of the chain
    QDateTime at;  // UTC, to the millisecond
    qint64 reason = 0;
    qint64 message = 0;
    QString mailbox;
    QString peer;
    qint64 seq = 0;          // its place in the chain, from 1; 0 when it has none
    QByteArray previousHash; // the hash of the entry before it
    QByteArray hash;         // over its content and the previous hash
};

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

// The hash chain of the access journal: what is hashed and what is signed,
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
