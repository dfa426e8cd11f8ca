#pragma once

#include <QByteArray>
#include <QList>
#include <optional>

// The access journal as an append-only Merkle-tree log in the manner of
// RFC 9162 (Certificate Transparency 2.0), shared by the server, which builds
// it and proves its entries, and the client, which checks that the log it
// sees extends the one it saw before. What is hashed and signed, byte for
// byte, is in docs/server.md ("The journal's proof"):
//
//   leaf hash = SHA-256(0x00, leaf data)
//   node hash = SHA-256(0x01, left, right)
//   root of the empty tree = SHA-256 of nothing
//   tree head signed: "tamarel journal tree head 1" 0x00, size (8), time (8), root (32)
//
// The tree over n leaves splits at k, the largest power of two below n:
// its left part is the complete tree over leaves [0, k), its right part the
// tree over [k, n). Leaves are counted from 0 here; the journal's places
// (seq) from 1.
namespace remote::tlog {

constexpr int HashSize = 32;
constexpr int SignatureSize = 64;
constexpr int PublicKeySize = 32;
// More hashes than a tree of 2^63 leaves needs in any proof.
constexpr int MaxProofHashes = 128;

QByteArray sha256(const QByteArray& bytes);
QByteArray leafHash(const QByteArray& leafData);
QByteArray nodeHash(const QByteArray& left, const QByteArray& right);
QByteArray emptyRoot();

// Leaves [begin, end).
struct Range {
    qint64 begin = 0;
    qint64 end = 0;
    qint64 size() const { return end - begin; }
    // A complete subtree: a power of two of leaves, aligned to its size.
    bool complete() const;
    // Its level (a leaf is 0) and place among the subtrees of that level.
    int level() const;
    qint64 index() const { return begin >> level(); }
    bool operator==(const Range& other) const { return begin == other.begin && end == other.end; }
};

// The frontier of a tree: the hashes of the complete subtrees that make up
// its leaves, largest first, one per bit set in its size.
QList<Range> frontierRanges(qint64 size);
QByteArray rootOf(const QList<QByteArray>& frontier);
// The hash of the leaves [begin, size) of a tree from its frontier, where
// `begin` is where one of its subtrees begins.
QByteArray suffixHash(const QList<QByteArray>& frontier, qint64 size, qint64 begin);
// Appends a leaf to a tree of `size` leaves: the frontier takes it in, and
// the hashes of the subtrees it completes come back, from level 1 up.
QList<QByteArray> appendLeaf(QList<QByteArray>& frontier, qint64 size, const QByteArray& leaf);

// The subtrees whose hashes make a proof, in the proof's order
// (RFC 9162, 2.1.3.1 and 2.1.4.1). Each is complete, or the leaves from one
// of the tree's frontier subtrees to its end.
QList<Range> inclusionRanges(qint64 index, qint64 size);
QList<Range> consistencyRanges(qint64 oldSize, qint64 newSize);

// RFC 9162, 2.1.3.2 and 2.1.4.2.
bool verifyInclusion(qint64 index, qint64 size, const QByteArray& leaf, const QList<QByteArray>& proof,
                     const QByteArray& root);
bool verifyConsistency(qint64 oldSize, qint64 newSize, const QByteArray& oldRoot, const QByteArray& newRoot,
                       const QList<QByteArray>& proof);

// A signed tree head: the log's size, its root and when it was signed
// (milliseconds since the epoch, UTC), with the Ed25519 signature over
// headMessage().
struct TreeHead {
    qint64 size = 0;
    qint64 timeMs = 0;
    QByteArray root;
    QByteArray signature;
    bool operator==(const TreeHead& o) const
    {
        return size == o.size && timeMs == o.timeMs && root == o.root && signature == o.signature;
    }
};

QByteArray headMessage(const TreeHead& head);
bool verifySignature(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature);
bool headSignedBy(const TreeHead& head, const QByteArray& publicKey);

// Fixed-size hashes joined, and split again (empty when the bytes are not a
// whole number of hashes).
QByteArray joinHashes(const QList<QByteArray>& hashes);
std::optional<QList<QByteArray>> splitHashes(const QByteArray& bytes);

} // namespace remote::tlog
