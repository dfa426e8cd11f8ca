/*
 * Makes and reads the journal's signed proofs. A Receipt goes to and from JSON with hex fields,
 * and parsing rejects a receipt whose place or field lengths do not match exactly. checkpointIfDue
 * measures the entries and time since the last checkpoint against the policy, then leaves the
 * signing to signHead. signHead reads the head again inside a transaction before signing with the
 * server key.
 */
#include "messageserver/JournalNotary.h"

#include "messageserver/Database.h"

#include <QJsonValue>
#include <algorithm>

namespace msgserver {

namespace {

// Returns empty unless the text is exactly 2*size hex digits: converting the bytes back and
// comparing with the lowercased text rejects any non-hex character. Uppercase input passes, since
// "AB" becomes "ab" on both sides.
QByteArray hexField(const QJsonObject& object, const char* name, int size)
{
    const QByteArray text = object.value(QLatin1String(name)).toString().toLatin1();
    const QByteArray bytes = QByteArray::fromHex(text);
    return text.size() == 2 * size && bytes.toHex() == text.toLower() ? bytes : QByteArray();
}

} // namespace

QJsonObject Receipt::toJson() const
{
    return QJsonObject{{QStringLiteral("seq"), seq},
                       {QStringLiteral("hash"), QString::fromLatin1(hash.toHex())},
                       {QStringLiteral("signature"), QString::fromLatin1(signature.toHex())},
                       {QStringLiteral("key"), QString::fromLatin1(publicKey.toHex())}};
}

std::optional<Receipt> Receipt::fromJson(const QJsonObject& object)
{
    const QJsonValue seq = object.value(QStringLiteral("seq"));
    Receipt receipt;
    // Places are whole numbers well within a double's exact range.
    receipt.seq = seq.isDouble() ? qint64(seq.toDouble()) : 0;
    receipt.hash = hexField(object, "hash", JournalChain::HashSize);
    receipt.signature = hexField(object, "signature", JournalChain::SignatureSize);
    receipt.publicKey = hexField(object, "key", JournalChain::PublicKeySize);
    // Comparing back rejects fractions: 2.5 truncates to 2, and 2.0 differs from 2.5.
    if (receipt.seq < 1 || double(receipt.seq) != seq.toDouble() || receipt.hash.isEmpty() ||
        receipt.signature.isEmpty() || receipt.publicKey.isEmpty())
        return std::nullopt;
    return receipt;
}

bool Receipt::signedBy(const QByteArray& key) const
{
    return ServerKey::verify(key, JournalChain::receiptMessage(seq, hash), signature);
}

Receipt JournalNotary::receipt(qint64 seq, const QByteArray& hash) const
{
    return Receipt{seq, hash, m_key.sign(JournalChain::receiptMessage(seq, hash)), m_key.publicKey()};
}

std::optional<Checkpoint> JournalNotary::checkpointIfDue(Database& db, bool force, qint64 nowMs) const
{
    const ChainHead head = db.chainState().head;
    const std::optional<Checkpoint> last = db.lastCheckpoint();
    // With the head at 250 and the last checkpoint at 200, 50 entries are unsigned; with no
    // checkpoint, all 250 are.
    const qint64 pending = head.seq - (last ? last->seq : 0);
    if (pending <= 0)
        return std::nullopt;
    // With the default 10 minutes, 600000 ms must pass since the later of the server's start and
    // the last checkpoint.
    const qint64 waited = nowMs - std::max(m_startedMs, last ? last->atMs : 0);
    const bool due =
        force || pending >= m_policy.everyEntries || waited >= qint64(m_policy.everyMinutes) * 60 * 1000;
    return due ? signHead(db, m_key, nowMs) : std::nullopt;
}

std::optional<Checkpoint> JournalNotary::signHead(Database& db, const ServerKey& key, qint64 nowMs)
{
    std::optional<Checkpoint> made;
    // The head may have moved since checkpointIfDue read it. Reading it again here skips a head
    // that a checkpoint already covers, so it is not signed twice.
    db.transaction([&] {
        const ChainHead head = db.chainState().head;
        const std::optional<Checkpoint> last = db.lastCheckpoint();
        if (head.seq == 0 || (last && last->seq >= head.seq))
            return;
        // The signature starts empty because checkpointMessage leaves it out.
        Checkpoint checkpoint{head.seq, head.hash, nowMs, QByteArray()};
        checkpoint.signature = key.sign(JournalChain::checkpointMessage(checkpoint));
        db.addCheckpoint(checkpoint);
        made = checkpoint;
    });
    return made;
}

} // namespace msgserver
