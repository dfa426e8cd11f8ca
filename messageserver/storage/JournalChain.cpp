/*
 * Builds the exact bytes and SHA-256 hashes behind the journal's older hash chain, its signed
 * checkpoints, its batch receipt trees and the leaves of its Merkle log, and turns a publication
 * to and from its JSON detail. Each message is a zero-terminated tag, then fixed-width big-endian
 * integers and length-prefixed UTF-8 texts, built by the helpers in the anonymous namespace.
 * receiptTree builds a batch's tree bottom up, receiptPath picks a leaf's sibling hashes from it,
 * and receiptRoot rebuilds the root from a leaf and that path, so all three must pair nodes the
 * same way.
 */
#include "messageserver/storage/JournalChain.h"

#include "wire/TransparencyLog.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

namespace msgserver::JournalChain {

namespace {

const char EntryTag[] = "tamarel journal entry 1";
const char LinkTag[] = "tamarel journal link 1";
const char CheckpointTag[] = "tamarel journal checkpoint 1";
const char ReceiptLeafTag[] = "tamarel journal receipt 1";
const char ReceiptNodeTag[] = "tamarel journal receipt node 1";
const char ReceiptRootTag[] = "tamarel journal receipts 1";
const char LeafTag[] = "tamarel journal leaf 1";

// The tag with its terminating zero byte, so that no tag is a prefix of
// another's message.
void appendTag(QByteArray& out, const char* tag)
{
    out.append(tag, qstrlen(tag) + 1);
}

void appendInteger(QByteArray& out, qint64 value)
{
    // Eight bytes, most significant first: the value 1 becomes seven zero bytes and then 0x01.
    char bytes[8];
    qToBigEndian(value, bytes);
    out.append(bytes, sizeof bytes);
}

void appendText(QByteArray& out, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    char length[4];
    // The prefix counts UTF-8 bytes, not characters: "ñ" is one character but two bytes, so its
    // prefix is 00 00 00 02.
    qToBigEndian(quint32(utf8.size()), length);
    out.append(length, sizeof length);
    out.append(utf8);
}

} // namespace

QByteArray sha256(const QByteArray& bytes)
{
    return remote::tlog::sha256(bytes);
}

QByteArray startHash()
{
    return QByteArray(HashSize, '\0');
}

QByteArray contentHash(const JournalEntry& entry)
{
    // Only seq, time, reason, message, mailbox and peer go in. The row id, the detail and the
    // stored hashes stay out, so the chain does not depend on the detail.
    QByteArray content;
    content.reserve(128);
    appendTag(content, EntryTag);
    appendInteger(content, entry.seq);
    appendInteger(content, entry.at.toMSecsSinceEpoch());
    appendInteger(content, entry.reason);
    appendInteger(content, entry.message);
    appendText(content, entry.mailbox);
    appendText(content, entry.peer);
    return sha256(content);
}

QByteArray link(const QByteArray& previousHash, const QByteArray& contentHash)
{
    QByteArray joined;
    // sizeof LinkTag counts the terminating zero, which appendTag also writes, so the reserve
    // matches the final size.
    joined.reserve(sizeof LinkTag + 2 * HashSize);
    appendTag(joined, LinkTag);
    joined.append(previousHash);
    joined.append(contentHash);
    return sha256(joined);
}

QByteArray hashOf(const JournalEntry& entry)
{
    // Uses the previous hash stored in the entry, so the result can be checked against entry.hash
    // one link at a time.
    return link(entry.previousHash, contentHash(entry));
}

// Returned unhashed, because the key signs these bytes directly. The hash goes in raw, with no
// length prefix.
QByteArray checkpointMessage(const Checkpoint& checkpoint)
{
    QByteArray message;
    appendTag(message, CheckpointTag);
    appendInteger(message, checkpoint.seq);
    message.append(checkpoint.hash);
    appendInteger(message, checkpoint.atMs);
    return message;
}

QByteArray receiptLeaf(qint64 seq, const QByteArray& hash)
{
    QByteArray leaf;
    appendTag(leaf, ReceiptLeafTag);
    appendInteger(leaf, seq);
    leaf.append(hash);
    return sha256(leaf);
}

namespace {

QByteArray receiptNode(const QByteArray& left, const QByteArray& right)
{
    QByteArray node;
    appendTag(node, ReceiptNodeTag);
    node.append(left);
    node.append(right);
    return sha256(node);
}

} // namespace

QByteArray receiptRootMessage(const QByteArray& root, qint64 leaves)
{
    QByteArray message;
    appendTag(message, ReceiptRootTag);
    appendInteger(message, leaves);
    message.append(root);
    return message;
}

// Each new level pairs the level below from the left, and an odd last node goes up unchanged. For
// example, 5 leaves give levels of 5, 3, 2 and 1 nodes, and leaf 4 reaches the root's right side
// on its own. An empty list gives one empty level, and a single leaf is its own root.
QList<QList<QByteArray>> receiptTree(const QList<QByteArray>& leaves)
{
    QList<QList<QByteArray>> tree{leaves};
    while (tree.last().size() > 1) {
        const QList<QByteArray>& below = tree.last();
        QList<QByteArray> level;
        for (qsizetype i = 0; i < below.size(); i += 2)
            level.append(i + 1 < below.size() ? receiptNode(below[i], below[i + 1]) : below[i]);
        tree.append(level);
    }
    return tree;
}

QList<QByteArray> receiptPath(const QList<QList<QByteArray>>& tree, qsizetype index)
{
    QList<QByteArray> path;
    for (qsizetype level = 0; level + 1 < tree.size(); ++level) {
        // XOR with 1 gives the other node of the pair. When that sibling is past the end of an odd
        // level, the node went up unpaired and adds no hash. For leaf 4 of 5, only node(n01, n23)
        // at level 2 is added.
        const qsizetype sibling = index ^ 1;
        if (sibling < tree[level].size())
            path.append(tree[level][sibling]);
        index /= 2;
    }
    return path;
}

QByteArray receiptRoot(const QByteArray& leaf, qint64 index, qint64 leaves, const QList<QByteArray>& path)
{
    if (index < 0 || index >= leaves)
        return QByteArray();
    QByteArray node = leaf;
    qsizetype used = 0;
    // Each level has (size + 1) / 2 nodes, matching receiptTree: 5, 3, 2, 1. An odd index is the
    // right child, so its sibling hash goes on the left.
    for (qint64 size = leaves; size > 1; size = (size + 1) / 2) {
        const qint64 sibling = index ^ 1;
        if (sibling < size) {
            // A missing hash, or one of the wrong width, means the path does not fit the tree.
            if (used >= path.size() || path[used].size() != HashSize)
                return QByteArray();
            node = index % 2 ? receiptNode(path[used], node) : receiptNode(node, path[used]);
            ++used;
        }
        index /= 2;
    }
    // Extra hashes left over also reject the path, so each leaf and tree size accepts exactly one
    // path length.
    return used == path.size() ? node : QByteArray();
}

} // namespace msgserver::JournalChain

namespace msgserver::JournalLeaf {

// Unlike contentHash, this uses its own tag and also covers the detail.
QByteArray data(const JournalEntry& entry)
{
    using namespace JournalChain;
    QByteArray leaf;
    leaf.reserve(128 + entry.detail.size());
    appendTag(leaf, LeafTag);
    appendInteger(leaf, entry.seq);
    appendInteger(leaf, entry.at.toMSecsSinceEpoch());
    appendInteger(leaf, entry.reason);
    appendInteger(leaf, entry.message);
    appendText(leaf, entry.mailbox);
    appendText(leaf, entry.peer);
    appendText(leaf, entry.detail);
    return leaf;
}

QByteArray hash(const JournalEntry& entry)
{
    return remote::tlog::leafHash(data(entry));
}

} // namespace msgserver::JournalLeaf

namespace msgserver {

QString Publication::toDetail() const
{
    // QJsonObject keeps its keys sorted, which gives the alphabetical order the detail needs. The
    // numbers are stored as JSON doubles, and an empty hash becomes "".
    const QJsonObject object{{QStringLiteral("community"), community},
                             {QStringLiteral("communityName"), communityName},
                             {QStringLiteral("document"), document},
                             {QStringLiteral("documentSha256"), QString::fromLatin1(documentSha256.toHex())},
                             {QStringLiteral("owner"), owner},
                             {QStringLiteral("published"), publishedMs},
                             {QStringLiteral("subject"), subject},
                             {QStringLiteral("type"), type}};
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

std::optional<Publication> Publication::fromDetail(const QString& detail)
{
    // Text that is not valid JSON gives an empty object, and the first string check then rejects
    // it.
    const QJsonObject o = QJsonDocument::fromJson(detail.toUtf8()).object();
    const QStringList texts = {QStringLiteral("communityName"),  QStringLiteral("document"),
                               QStringLiteral("documentSha256"), QStringLiteral("owner"),
                               QStringLiteral("subject"),        QStringLiteral("type")};
    for (const QString& name : texts) {
        if (!o.value(name).isString())
            return std::nullopt;
    }
    // A missing or non-numeric value reads as -1, which the check below rejects.
    const double published = o.value(QStringLiteral("published")).toDouble(-1);
    const double community = o.value(QStringLiteral("community")).toDouble(-1);
    const QByteArray digits = o.value(QStringLiteral("documentSha256")).toString().toLatin1();
    const QByteArray sha = QByteArray::fromHex(digits);
    // Time and community must be whole numbers, so 1.5 is rejected because qint64(1.5) is 1. The
    // community must be in 0..999. The hex must come back exactly from the decoded bytes, which
    // rejects uppercase or stray characters. The hash is either empty or 32 bytes.
    if (published < 0 || published != double(qint64(published)) || community < 0 || community > 999 ||
        community != double(int(community)) || sha.toHex() != digits ||
        (!sha.isEmpty() && sha.size() != JournalChain::HashSize))
        return std::nullopt;
    return Publication{o.value(QStringLiteral("subject")).toString(),
                       o.value(QStringLiteral("type")).toString(),
                       qint64(published),
                       o.value(QStringLiteral("document")).toString(),
                       sha,
                       o.value(QStringLiteral("owner")).toString(),
                       int(community),
                       o.value(QStringLiteral("communityName")).toString()};
}

} // namespace msgserver
