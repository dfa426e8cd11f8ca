#include "messageserver/proof/JournalVerifier.h"

#include "messageserver/proof/ServerKey.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace msgserver {

QString breakKindText(BreakKind kind)
{
    switch (kind) {
    case BreakKind::ContentChanged:
        return QStringLiteral("content changed");
    case BreakKind::EntryMissing:
        return QStringLiteral("entry missing");
    case BreakKind::OrderChanged:
        return QStringLiteral("order changed");
    case BreakKind::EntryInserted:
        return QStringLiteral("entry inserted");
    case BreakKind::CheckpointSignatureInvalid:
        return QStringLiteral("checkpoint signature invalid");
    case BreakKind::CheckpointMismatch:
        return QStringLiteral("checkpoint does not match the chain (rewritten before it)");
    }
    return QString();
}

namespace {

// Walks the entries in chain order. An entry is accepted when it stands at
// the next place, links to the entry accepted before it and its content
// gives its hash; the first one that does not is diagnosed from its
// neighbours.
class ChainWalker {
public:
    ChainWalker(Database& db, const QByteArray& publicKey, QList<Checkpoint> checkpoints,
                Verification& result)
        : m_db(db), m_key(publicKey), m_checkpoints(std::move(checkpoints)), m_result(result)
    {}

    // Takes the next row; false once the chain has broken.
    bool take(const JournalEntry& row)
    {
        ++m_result.entries;
        if (m_pending) {
            check(*m_pending, &row);
            if (m_result.broken)
                return false;
        }
        m_pending = row;
        return true;
    }

    void finish()
    {
        if (m_pending && !m_result.broken)
            check(*m_pending, nullptr);
        if (m_result.broken)
            return;
        const qint64 last = m_expected - 1;
        const ChainHead& head = m_result.chain.head;
        if (head.seq > last)
            return breakAt(last + 1, BreakKind::EntryMissing);
        if (head.seq < last)
            return breakAt(head.seq + 1, BreakKind::EntryInserted);
        if (last > 0 && head.hash != m_previous)
            return breakAt(last, BreakKind::ContentChanged);
        if (m_nextCheckpoint < m_checkpoints.size())
            return breakAt(last + 1, BreakKind::EntryMissing); // a signed place the chain no longer reaches
    }

private:
    void check(const JournalEntry& row, const JournalEntry* next)
    {
        const qint64 place = m_expected;
        if (row.seq != place)
            return breakAt(place, row.seq > place ? BreakKind::EntryMissing : BreakKind::OrderChanged);
        const bool linked = row.previousHash == m_previous;
        const bool consistent =
            row.hash.size() == JournalChain::HashSize && JournalChain::hashOf(row) == row.hash;
        if (linked && consistent)
            return accept(row);
        if (!linked && place > 1 && row.previousHash == m_beforePrevious)
            return breakAt(place - 1, BreakKind::EntryInserted); // the entry before this one is not chained
        if (!linked && row.previousHash.size() == JournalChain::HashSize && m_db.seqOfHash(row.previousHash))
            return breakAt(place, BreakKind::OrderChanged);
        if (next && next->previousHash == m_previous)
            return breakAt(place, BreakKind::EntryInserted); // the next entry links past this one
        if (!linked && consistent)
            return breakAt(place - 1, BreakKind::ContentChanged); // the entry before was rewritten whole
        breakAt(place, linked ? BreakKind::ContentChanged : BreakKind::EntryMissing);
    }

    void accept(const JournalEntry& row)
    {
        m_beforePrevious = m_previous;
        m_previous = row.hash;
        ++m_expected;
        while (m_nextCheckpoint < m_checkpoints.size() && m_checkpoints[m_nextCheckpoint].seq <= row.seq) {
            const Checkpoint& checkpoint = m_checkpoints[m_nextCheckpoint++];
            if (checkpoint.seq < row.seq)
                continue; // a place already passed cannot be: checkpoints are unique by place
            if (!ServerKey::verify(m_key, JournalChain::checkpointMessage(checkpoint), checkpoint.signature))
                return breakAt(row.seq, BreakKind::CheckpointSignatureInvalid);
            if (checkpoint.hash != row.hash)
                return breakAt(row.seq, BreakKind::CheckpointMismatch);
            m_signedBefore = m_result.lastSigned;
            m_result.lastSigned = checkpoint;
        }
    }

    void breakAt(qint64 seq, BreakKind kind)
    {
        m_result.broken = ChainBreak{seq, kind};
        m_result.intactThrough = seq - 1;
        if (m_result.lastSigned && m_result.lastSigned->seq > m_result.intactThrough)
            m_result.lastSigned = m_signedBefore;
    }

    Database& m_db;
    QByteArray m_key;
    QList<Checkpoint> m_checkpoints;
    qsizetype m_nextCheckpoint = 0;
    Verification& m_result;
    std::optional<JournalEntry> m_pending;
    qint64 m_expected = 1;
    QByteArray m_previous = JournalChain::startHash();
    QByteArray m_beforePrevious;
    std::optional<Checkpoint> m_signedBefore;
};

} // namespace

Verification verifyJournal(Database& db, const QByteArray& publicKey)
{
    Verification result;
    result.chain = db.chainState();
    ChainWalker walker(db, publicKey, db.checkpoints(), result);
    db.walkChain(1, [&](const JournalEntry& row) { return walker.take(row); });
    walker.finish();
    if (!result.broken)
        result.intactThrough = result.chain.head.seq;
    // A row with no place in the chain was written past it.
    if (const std::optional<JournalEntry> stray = db.unchainedEntry()) {
        const qint64 place = db.placeAfterRow(stray->id).value_or(result.chain.head.seq + 1);
        if (!result.broken || place < result.broken->seq) {
            result.broken = ChainBreak{place, BreakKind::EntryInserted};
            result.intactThrough = place - 1;
            if (result.lastSigned && result.lastSigned->seq > result.intactThrough)
                result.lastSigned = db.lastCheckpointBefore(place);
        }
    }
    return result;
}

QString receiptOutcomeText(ReceiptCheck::Outcome outcome)
{
    switch (outcome) {
    case ReceiptCheck::Matches:
        return QStringLiteral("matches the journal");
    case ReceiptCheck::Unreadable:
        return QStringLiteral("is not a receipt");
    case ReceiptCheck::SignatureInvalid:
        return QStringLiteral("is not signed with this server's key");
    case ReceiptCheck::NoSuchEntry:
        return QStringLiteral("names an entry the journal no longer has");
    case ReceiptCheck::HashDiffers:
        return QStringLiteral("does not match the journal's entry: the entry or one before it was changed");
    }
    return QString();
}

namespace {

// What the member's client noted beside the receipt, for the report.
QString contextOf(const QJsonObject& line)
{
    QStringList parts;
    for (const char* name : {"time", "mailbox", "reason", "message"}) {
        const QJsonValue v = line.value(QLatin1String(name));
        if (v.isString() || v.isDouble())
            parts << QStringLiteral("%1 %2").arg(QLatin1String(name), v.toVariant().toString());
    }
    return parts.join(QStringLiteral(", "));
}

} // namespace

QList<ReceiptCheck> checkReceipts(Database& db, const QByteArray& publicKey, const QByteArray& lines)
{
    QList<ReceiptCheck> checks;
    int number = 0;
    for (const QByteArray& raw : lines.split('\n')) {
        ++number;
        if (raw.trimmed().isEmpty())
            continue;
        ReceiptCheck check;
        check.line = number;
        const QJsonObject line = QJsonDocument::fromJson(raw).object();
        const QJsonObject inner = line.value(QStringLiteral("receipt")).toObject();
        const std::optional<Receipt> receipt = Receipt::fromJson(inner.isEmpty() ? line : inner);
        if (!receipt) {
            checks << check;
            continue;
        }
        check.receipt = *receipt;
        check.context = contextOf(line);
        if (!receipt->signedBy(publicKey)) {
            check.outcome = ReceiptCheck::SignatureInvalid;
        } else {
            const std::optional<JournalEntry> entry = db.chainedEntry(receipt->seq);
            check.outcome = !entry                         ? ReceiptCheck::NoSuchEntry
                            : entry->hash != receipt->hash ? ReceiptCheck::HashDiffers
                                                           : ReceiptCheck::Matches;
        }
        checks << check;
    }
    return checks;
}

} // namespace msgserver
