#include "messageserver/proof/JournalNotary.h"

#include "messageserver/storage/Database.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QtEndian>
#include <algorithm>
#include <cmath>

namespace msgserver {

namespace {

QByteArray hexField(const QJsonValue& value, int size)
{
    const QByteArray text = value.toString().toLatin1();
    const QByteArray bytes = QByteArray::fromHex(text);
    return text.size() == 2 * size && bytes.toHex() == text ? bytes : QByteArray();
}

// A whole number well within a double's exact range.
std::optional<qint64> wholeField(const QJsonObject& object, const char* name)
{
    const QJsonValue v = object.value(QLatin1String(name));
    const double d = v.toDouble();
    if (!v.isDouble() || d != double(qint64(d)) || std::abs(d) > 9e15)
        return std::nullopt;
    return qint64(d);
}

} // namespace

namespace {

constexpr char ReceiptForm = 1;
constexpr int ReceiptFixedSize = 1 + 8 + 4 + 4 + JournalChain::HashSize + JournalChain::SignatureSize;

bool wellFormed(const Receipt& r)
{
    return r.seq >= 1 && r.count >= 1 && r.count <= Receipt::MaxCount && r.index >= 0 && r.index < r.count &&
           r.hash.size() == JournalChain::HashSize && r.signature.size() == JournalChain::SignatureSize &&
           r.path.size() <= 64 && !r.path.contains(QByteArray());
}

} // namespace

QByteArray Receipt::toBytes() const
{
    QByteArray bytes;
    bytes.reserve(ReceiptFixedSize + path.size() * JournalChain::HashSize);
    bytes.append(ReceiptForm);
    char number[8];
    qToBigEndian(seq, number);
    bytes.append(number, 8);
    qToBigEndian(quint32(index), number);
    bytes.append(number, 4);
    qToBigEndian(quint32(count), number);
    bytes.append(number, 4);
    bytes.append(hash);
    bytes.append(signature);
    for (const QByteArray& h : path)
        bytes.append(h);
    return bytes;
}

std::optional<Receipt> Receipt::fromBytes(const QByteArray& bytes)
{
    if (bytes.size() < ReceiptFixedSize || bytes[0] != ReceiptForm ||
        (bytes.size() - ReceiptFixedSize) % JournalChain::HashSize != 0)
        return std::nullopt;
    Receipt r;
    r.seq = qFromBigEndian<qint64>(bytes.constData() + 1);
    r.index = qFromBigEndian<quint32>(bytes.constData() + 9);
    r.count = qFromBigEndian<quint32>(bytes.constData() + 13);
    r.hash = bytes.mid(17, JournalChain::HashSize);
    r.signature = bytes.mid(17 + JournalChain::HashSize, JournalChain::SignatureSize);
    for (qsizetype at = ReceiptFixedSize; at < bytes.size(); at += JournalChain::HashSize)
        r.path.append(bytes.mid(at, JournalChain::HashSize));
    return wellFormed(r) ? std::optional<Receipt>(r) : std::nullopt;
}

QJsonObject Receipt::toJson() const
{
    QJsonArray hashes;
    for (const QByteArray& h : path)
        hashes.append(QString::fromLatin1(h.toHex()));
    return QJsonObject{{QStringLiteral("seq"), seq},
                       {QStringLiteral("hash"), QString::fromLatin1(hash.toHex())},
                       {QStringLiteral("index"), index},
                       {QStringLiteral("count"), count},
                       {QStringLiteral("path"), hashes},
                       {QStringLiteral("signature"), QString::fromLatin1(signature.toHex())}};
}

std::optional<Receipt> Receipt::fromJson(const QJsonObject& object)
{
    const std::optional<qint64> seq = wholeField(object, "seq");
    const std::optional<qint64> index = wholeField(object, "index");
    const std::optional<qint64> count = wholeField(object, "count");
    if (!seq || !index || !count || !object.value(QStringLiteral("path")).isArray())
        return std::nullopt;
    Receipt r;
    r.seq = *seq;
    r.index = *index;
    r.count = *count;
    r.hash = hexField(object.value(QStringLiteral("hash")), JournalChain::HashSize);
    r.signature = hexField(object.value(QStringLiteral("signature")), JournalChain::SignatureSize);
    for (const QJsonValue& h : object.value(QStringLiteral("path")).toArray())
        r.path.append(hexField(h, JournalChain::HashSize));
    return wellFormed(r) ? std::optional<Receipt>(r) : std::nullopt;
}

bool Receipt::signedBy(const QByteArray& key) const
{
    const QByteArray root =
        JournalChain::receiptRoot(JournalChain::receiptLeaf(seq, hash), index, count, path);
    return !root.isEmpty() &&
           ServerKey::verify(key, JournalChain::receiptRootMessage(root, count), signature);
}

QList<Receipt> JournalNotary::receipts(const QList<JournalEntry>& entries) const
{
    QList<QByteArray> leaves;
    for (const JournalEntry& e : entries)
        leaves.append(JournalChain::receiptLeaf(e.seq, e.hash));
    if (leaves.isEmpty())
        return {};
    const QList<QList<QByteArray>> tree = JournalChain::receiptTree(leaves);
    const QByteArray signature =
        m_key.sign(JournalChain::receiptRootMessage(tree.last().first(), leaves.size()));
    QList<Receipt> made;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        made.append(Receipt{entries[i].seq, entries[i].hash, i, leaves.size(),
                            JournalChain::receiptPath(tree, i), signature});
    }
    return made;
}

std::optional<Checkpoint> JournalNotary::checkpointIfDue(Database& db, bool force, qint64 nowMs) const
{
    const ChainHead head = db.chainState().head;
    const std::optional<Checkpoint> last = db.lastCheckpoint();
    const qint64 pending = head.seq - (last ? last->seq : 0);
    if (pending <= 0)
        return std::nullopt;
    const qint64 waited = nowMs - std::max(m_startedMs, last ? last->atMs : 0);
    const bool due =
        force || pending >= m_policy.everyEntries || waited >= qint64(m_policy.everyMinutes) * 60 * 1000;
    return due ? signHead(db, m_key, nowMs) : std::nullopt;
}

std::optional<Checkpoint> JournalNotary::signHead(Database& db, const ServerKey& key, qint64 nowMs)
{
    std::optional<Checkpoint> made;
    db.transaction([&] {
        // Locked: another server on this database may be signing it too.
        const ChainHead head = db.lockChainHead();
        const std::optional<Checkpoint> last = db.lastCheckpoint();
        if (head.seq == 0 || (last && last->seq >= head.seq))
            return;
        Checkpoint checkpoint{head.seq, head.hash, nowMs, QByteArray()};
        checkpoint.signature = key.sign(JournalChain::checkpointMessage(checkpoint));
        db.addCheckpoint(checkpoint);
        made = checkpoint;
    });
    return made;
}

} // namespace msgserver
