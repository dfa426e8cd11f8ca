/*
 * Computes the journal's Merkle-tree hashes, works out which subtrees make up inclusion and
 * consistency proofs, and checks those proofs and signed tree heads. Every hash goes through
 * digestOf, which uses a per-thread OpenSSL context and falls back to libsodium; leaf and node
 * hashes differ by one leading byte. The frontier functions keep a tree that grows one leaf at a
 * time: appendLeaf merges a new leaf into the smallest frontier subtrees, and rootOf folds the
 * frontier into the root. The proof functions split a span at the largest power of two below its
 * length; the verifiers walk the proof while halving an index and a last-index each level.
 */
#include "wire/TransparencyLog.h"

#include <QtEndian>
#include <openssl/evp.h>
#include <sodium.h>

namespace remote::tlog {

namespace {

const char HeadTag[] = "tamarel journal tree head 1";

// The largest power of two below n, for n of 2 or more.
qint64 splitOf(qint64 n)
{
    // For n of 6, k goes 1, 2, 4 and stops because 8 is not below 6; for n of 2 it stays 1.
    qint64 k = 1;
    while (k * 2 < n)
        k *= 2;
    return k;
}

// OpenSSL's SHA-256 uses the processor's SHA instructions where it has
// them: verifying a journal hashes a few million times. One context per
// thread, made once.
const EVP_MD* sha256Method()
{
    static EVP_MD* method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return method;
}

struct DigestContext {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(context); }
};

QByteArray digestOf(std::initializer_list<QByteArrayView> parts)
{
    // Each thread reuses its own context, so no digest context is ever shared between threads.
    thread_local DigestContext local;
    QByteArray digest(HashSize, Qt::Uninitialized);
    unsigned int size = 0;
    // Once a step fails, the && short-circuits and the remaining OpenSSL calls are skipped.
    bool ok =
        local.context && sha256Method() && EVP_DigestInit_ex2(local.context, sha256Method(), nullptr) == 1;
    for (const QByteArrayView part : parts)
        ok = ok && EVP_DigestUpdate(local.context, part.data(), size_t(part.size())) == 1;
    ok = ok && EVP_DigestFinal_ex(local.context, reinterpret_cast<unsigned char*>(digest.data()), &size) == 1;
    if (!ok || size != HashSize) {
        // Not reached with a working libcrypto; libsodium's portable code then.
        QByteArray joined;
        for (const QByteArrayView part : parts)
            joined.append(part);
        crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()),
                           reinterpret_cast<const unsigned char*>(joined.constData()),
                           static_cast<unsigned long long>(joined.size()));
    }
    return digest;
}

QByteArray hashOf(char prefix, const QByteArray& a, const QByteArray& b = QByteArray())
{
    // The leading byte keeps a leaf hash from ever equalling a node hash; for a leaf `b` is empty
    // and adds nothing.
    return digestOf({QByteArrayView(&prefix, 1), a, b});
}

void pathOf(qint64 index, qint64 begin, qint64 end, QList<Range>& out)
{
    if (end - begin <= 1)
        return;
    // Example index 5 of 6 leaves: k is 4, so it recurses into [4,6), which adds [4,5), and then
    // adds [0,4); the deepest sibling comes first.
    const qint64 k = splitOf(end - begin);
    if (index < k) {
        pathOf(index, begin, begin + k, out);
        out.append({begin + k, end});
    } else {
        pathOf(index - k, begin + k, end, out);
        out.append({begin, begin + k});
    }
}

// SUBPROOF of RFC 9162, 2.1.4.1, over the leaves [begin, end); m counts
// the old tree's leaves from `begin`.
void subproofOf(qint64 m, qint64 begin, qint64 end, bool whole, QList<Range>& out)
{
    // While `whole` holds, the old tree is a left-edge subtree whose hash the verifier already has
    // as the old root, so it is left out of the proof.
    if (m == end - begin) {
        if (!whole)
            out.append({begin, end});
        return;
    }
    const qint64 k = splitOf(end - begin);
    // The old tree lies entirely in the left part; the whole right part is a proof hash.
    if (m <= k) {
        subproofOf(m, begin, begin + k, whole, out);
        out.append({begin + k, end});
    } else {
        subproofOf(m - k, begin + k, end, false, out);
        out.append({begin, begin + k});
    }
}

bool allHashes(const QList<QByteArray>& hashes)
{
    for (const QByteArray& h : hashes) {
        if (h.size() != HashSize)
            return false;
    }
    return hashes.size() <= MaxProofHashes;
}

void shiftWhileEven(qint64& fn, qint64& sn)
{
    // The fn != 0 test ends the loop, since zero is even and would never change.
    while ((fn & 1) == 0 && fn != 0) {
        fn >>= 1;
        sn >>= 1;
    }
}

} // namespace

QByteArray sha256(const QByteArray& bytes)
{
    return digestOf({bytes});
}

QByteArray leafHash(const QByteArray& leafData)
{
    return hashOf(0x00, leafData);
}

QByteArray nodeHash(const QByteArray& left, const QByteArray& right)
{
    return hashOf(0x01, left, right);
}

QByteArray emptyRoot()
{
    return sha256(QByteArray());
}

bool Range::complete() const
{
    const qint64 n = size();
    // Example [4,6): size 2 is a power of two and 4 is a multiple of 2, so it is complete; [4,7)
    // is not.
    return n > 0 && (n & (n - 1)) == 0 && begin % n == 0;
}

int Range::level() const
{
    int level = 0;
    // The smallest level whose subtree holds `size` leaves; exact only for complete ranges.
    while ((qint64(1) << level) < size())
        ++level;
    return level;
}

QList<Range> frontierRanges(qint64 size)
{
    QList<Range> ranges;
    qint64 begin = 0;
    // Bit 62 is the highest a positive qint64 can set. Size 6 (binary 110) gives [0,4) then [4,6).
    for (int bit = 62; bit >= 0; --bit) {
        const qint64 part = qint64(1) << bit;
        if (size & part) {
            ranges.append({begin, begin + part});
            begin += part;
        }
    }
    return ranges;
}

QByteArray rootOf(const QList<QByteArray>& frontier)
{
    if (frontier.isEmpty())
        return emptyRoot();
    QByteArray root = frontier.last();
    // Folding from the smallest subtree puts each larger one on the left, matching the split at
    // the largest power of two.
    for (qsizetype i = frontier.size() - 2; i >= 0; --i)
        root = nodeHash(frontier[i], root);
    return root;
}

QByteArray suffixHash(const QList<QByteArray>& frontier, qint64 size, qint64 begin)
{
    const QList<Range> ranges = frontierRanges(size);
    // A frontier that doesn't match the size's set bits yields an empty array, as does a `begin`
    // that starts no frontier subtree.
    if (ranges.size() != frontier.size())
        return QByteArray();
    for (qsizetype i = 0; i < ranges.size(); ++i) {
        if (ranges[i].begin == begin)
            return rootOf(frontier.mid(i));
    }
    return QByteArray();
}

QList<QByteArray> appendLeaf(QList<QByteArray>& frontier, qint64 size, const QByteArray& leaf)
{
    QList<QByteArray> completed;
    QByteArray hash = leaf;
    // Each low set bit of `size` marks a subtree of the same level to merge with. Size 3, frontier
    // [h01, h2]: the new h3 makes h23, then h0123, and the frontier becomes [h0123].
    for (qint64 s = size; (s & 1) && !frontier.isEmpty(); s >>= 1) {
        hash = nodeHash(frontier.takeLast(), hash);
        completed.append(hash);
    }
    frontier.append(hash);
    return completed;
}

QList<Range> inclusionRanges(qint64 index, qint64 size)
{
    QList<Range> ranges;
    // An index outside the tree gives an empty list, the same as a one-leaf tree.
    if (index >= 0 && index < size)
        pathOf(index, 0, size, ranges);
    return ranges;
}

QList<Range> consistencyRanges(qint64 oldSize, qint64 newSize)
{
    QList<Range> ranges;
    if (oldSize > 0 && oldSize < newSize)
        subproofOf(oldSize, 0, newSize, true, ranges);
    return ranges;
}

bool verifyInclusion(qint64 index, qint64 size, const QByteArray& leaf, const QList<QByteArray>& proof,
                     const QByteArray& root)
{
    if (index < 0 || index >= size || leaf.size() != HashSize || root.size() != HashSize || !allHashes(proof))
        return false;
    qint64 fn = index;
    qint64 sn = size - 1;
    QByteArray r = leaf;
    for (const QByteArray& p : proof) {
        // More proof hashes than the tree has levels.
        if (sn == 0)
            return false;
        if ((fn & 1) || fn == sn) {
            r = nodeHash(p, r);
            shiftWhileEven(fn, sn);
        } else {
            r = nodeHash(r, p);
        }
        fn >>= 1;
        sn >>= 1;
    }
    // sn reaching 0 shows every level was consumed, so a short proof fails too.
    return sn == 0 && r == root;
}

bool verifyConsistency(qint64 oldSize, qint64 newSize, const QByteArray& oldRoot, const QByteArray& newRoot,
                       const QList<QByteArray>& proof)
{
    if (oldSize < 0 || oldSize > newSize || !allHashes(proof))
        return false;
    if (oldSize == 0)
        return proof.isEmpty(); // every log extends the empty one
    if (oldSize == newSize)
        return proof.isEmpty() && oldRoot == newRoot && oldRoot.size() == HashSize;
    if (proof.isEmpty() || oldRoot.size() != HashSize || newRoot.size() != HashSize)
        return false;
    QList<QByteArray> path = proof;
    // An old tree of a power of two of leaves is a complete subtree whose hash is the old root
    // itself, left out of the proof, so the walk starts from it.
    if ((oldSize & (oldSize - 1)) == 0)
        path.prepend(oldRoot);
    qint64 fn = oldSize - 1;
    qint64 sn = newSize - 1;
    // Drops the levels at which the old tree's last leaf is a right child; those nodes lie wholly
    // inside the old tree.
    while (fn & 1) {
        fn >>= 1;
        sn >>= 1;
    }
    // fr rebuilds the old root and sr the new one, from the same starting hash.
    QByteArray fr = path.first();
    QByteArray sr = path.first();
    for (qsizetype i = 1; i < path.size(); ++i) {
        const QByteArray& c = path[i];
        if (sn == 0)
            return false;
        if ((fn & 1) || fn == sn) {
            fr = nodeHash(c, fr);
            sr = nodeHash(c, sr);
            shiftWhileEven(fn, sn);
        } else {
            // Hashes to the right extend only the new tree; the old one ends before them.
            sr = nodeHash(sr, c);
        }
        fn >>= 1;
        sn >>= 1;
    }
    return sn == 0 && fr == oldRoot && sr == newRoot;
}

QByteArray headMessage(const TreeHead& head)
{
    QByteArray message(HeadTag, sizeof HeadTag); // with its terminating zero byte
    char number[8];
    // Size and time follow the tag as 8-byte big-endian numbers, then the root's raw bytes.
    qToBigEndian(head.size, number);
    message.append(number, 8);
    qToBigEndian(head.timeMs, number);
    message.append(number, 8);
    message.append(head.root);
    return message;
}

bool verifySignature(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature)
{
    // sodium_init runs once, at the first call.
    static const bool ready = sodium_init() >= 0;
    if (!ready || publicKey.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES)
        return false;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.constData()),
                                       reinterpret_cast<const unsigned char*>(message.constData()),
                                       static_cast<unsigned long long>(message.size()),
                                       reinterpret_cast<const unsigned char*>(publicKey.constData())) == 0;
}

bool headSignedBy(const TreeHead& head, const QByteArray& publicKey)
{
    return head.size >= 0 && head.root.size() == HashSize &&
           verifySignature(publicKey, headMessage(head), head.signature);
}

QByteArray joinHashes(const QList<QByteArray>& hashes)
{
    QByteArray joined(""); // never null: stored as bytes, not as NULL
    joined.reserve(hashes.size() * HashSize);
    for (const QByteArray& h : hashes)
        joined.append(h);
    return joined;
}

std::optional<QList<QByteArray>> splitHashes(const QByteArray& bytes)
{
    // Empty input gives an empty list rather than nullopt.
    if (bytes.size() % HashSize != 0)
        return std::nullopt;
    QList<QByteArray> hashes;
    hashes.reserve(bytes.size() / HashSize);
    for (qsizetype at = 0; at < bytes.size(); at += HashSize)
        hashes.append(bytes.mid(at, HashSize));
    return hashes;
}

} // namespace remote::tlog
