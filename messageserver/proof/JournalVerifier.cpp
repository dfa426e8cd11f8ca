/*
 * Checks a journal stored in the database against its own hashes and the server's signatures.
 * verifyJournal feeds the entries, in the order of their places, to a LogWalker. The walker
 * rebuilds the log's frontier leaf by leaf, compares the subtree hashes stored with each entry,
 * checks every stored head and checkpoint with the public key, and records the first break. After
 * the walk it compares the log's record, leftover heads and checkpoints, the kept head and any row
 * without a place. checkReceipts then checks a member's receipts file against the database and the
 * roots the walk collected, so headSizes() should be passed to verifyJournal as rootsWanted first.
 */
#include "messageserver/proof/JournalVerifier.h"

#include "messageserver/proof/ServerKey.h"
#include "wire/TransparencyLog.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <climits>

namespace msgserver {

namespace tlog = remote::tlog;

// The empty string at the end is returned only for a value outside the listed enumerators.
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
    case BreakKind::HashesRewritten:
        return QStringLiteral("entries rewritten with their hashes");
    case BreakKind::HeadSignatureInvalid:
        return QStringLiteral("signed head's signature invalid");
    case BreakKind::HeadMismatch:
        return QStringLiteral("signed head does not match the log (rewritten before it)");
    case BreakKind::KeptHeadMismatch:
        return QStringLiteral("the head kept beside the key does not match the log (rewritten before it)");
    case BreakKind::KeptHeadMissing:
        return QStringLiteral("the head kept beside the key is missing from the database (entries cut)");
    case BreakKind::RecordMismatch:
        return QStringLiteral("the log's record does not match its entries");
    case BreakKind::CheckpointSignatureInvalid:
        return QStringLiteral("checkpoint signature invalid");
    case BreakKind::CheckpointMismatch:
        return QStringLiteral("checkpoint does not match the chain (rewritten before it)");
    }
    return QString();
}

namespace {

// How far an entry found at the wrong place may have come from.
constexpr int PlaceSearch = 8;

// Walks the entries in the order of their places and rebuilds the log. An
// entry is accepted when it stands at the next place, its content gives its
// leaf hash, and the subtrees it completes give the hashes stored with it;
// the first one that does not is diagnosed from its neighbours.
class LogWalker {
public:
    // Loads every checkpoint and every stored head before the walk, paging heads 10000 at a time;
    // each page asks from one past the size of the previous page's last head, so pages are taken
    // as ascending by size, and a short page ends the loop.
    LogWalker(Database& db, const QByteArray& publicKey, const std::optional<KeptHead>& kept,
              const QSet<qint64>& rootsWanted, Verification& result)
        : m_key(publicKey), m_kept(kept), m_rootsWanted(rootsWanted), m_result(result)
    {
        m_checkpoints = db.checkpoints();
        for (qint64 from = 0;;) {
            const QList<StoredHead> page = db.heads(from, 10000);
            m_heads += page;
            if (page.size() < 10000)
                break;
            from = page.last().head.size + 1;
        }
    }

    // Takes the next row; false once the log has broken.
    bool take(const JournalEntry& row)
    {
        // Counts every row read, including one that breaks the log.
        ++m_result.entries;
        // Checking runs one row behind: a row is checked only when its successor arrives, or at
        // finish(), so misplaced() can tell a swap or an insertion from the next row; returning
        // false stops walkLog.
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
        // The record (state.log) must match what the walk rebuilt; e.g. a record of 10 entries
        // against 12 walked breaks at 11 as inserted, and 12 against 10 breaks at 11 as missing.
        const qint64 walked = m_log.size;
        const LogState& record = m_result.state.log;
        if (record.size > walked)
            return breakAt(walked + 1, BreakKind::EntryMissing);
        if (record.size < walked)
            return breakAt(record.size + 1, BreakKind::EntryInserted);
        if (record.frontier != m_log.frontier)
            return breakAt(walked, BreakKind::RecordMismatch);
        // A stored head or checkpoint left unconsumed lies past the last walked entry, so entries
        // it covered are gone.
        if (m_nextHead < m_heads.size())
            return breakAt(
                walked + 1, BreakKind::EntryMissing,
                QStringLiteral("a head was signed over %1 entries").arg(m_heads[m_nextHead].head.size));
        if (m_nextCheckpoint < m_checkpoints.size())
            return breakAt(walked + 1, BreakKind::EntryMissing);
        if (m_kept && m_kept->head.head.size > walked)
            return breakAt(walked + 1, BreakKind::KeptHeadMissing,
                           QStringLiteral("it holds %1 entries").arg(m_kept->head.head.size));
    }

private:
    void check(const JournalEntry& row, const JournalEntry* next)
    {
        // The expected place is one past the rebuilt log; e.g. with 4 entries rebuilt, a row with
        // seq 6 breaks at 5 as missing, and one with seq 3 breaks at 5 as reordered.
        const qint64 place = m_log.size + 1;
        if (row.seq != place)
            return breakAt(place, row.seq > place ? BreakKind::EntryMissing : BreakKind::OrderChanged);
        if (JournalLeaf::hash(row) != row.leafHash)
            return misplaced(row, next);
        // Entries through chainedThrough also carry the older hash chain; chainHolds records its
        // own break before returning false.
        if (place <= m_result.state.chainedThrough && !chainHolds(row))
            return;
        // The hashes this leaf completes must equal the ones stored with the row (row.nodes,
        // concatenated).
        const QList<QByteArray> completed = tlog::appendLeaf(m_log.frontier, m_log.size, row.leafHash);
        m_log.size = place;
        if (!sameNodes(completed, row.nodes)) {
            const QByteArray nodes = tlog::joinHashes(completed);
            // The next entry was made for this place: this one was put in
            // before it.
            if (next && placeMadeFor(*next) == place)
                return breakAt(place, BreakKind::EntryInserted);
            // Index i of the completed hashes covers the 2^(i+1) entries ending at this place;
            // e.g. place 8 differing at index 1 gives level 2, first = 8 - 4 + 1 = 5, so entries 5
            // to 8.
            const int level = firstDifference(nodes, row.nodes) + 1;
            const qint64 first = place - (qint64(1) << level) + 1;
            return breakAt(first, BreakKind::HashesRewritten,
                           QStringLiteral("within entries %1 to %2").arg(first).arg(place));
        }
        // A root is captured only for requested sizes, when the walk passes that exact size;
        // receipts are later compared against these.
        if (m_rootsWanted.contains(place))
            m_result.roots.insert(place, m_log.root());
        checkHeads(place);
        // The kept head is checked only at its exact size; finish() handles a log that never
        // reaches it.
        if (!m_result.broken && m_kept && m_kept->head.head.size == place &&
            m_log.root() != m_kept->head.head.root)
            breakAt(place, BreakKind::KeptHeadMismatch, keptDifference());
    }

    // The stored value must be exactly one HashSize block per completed hash, in the same order.
    static bool sameNodes(const QList<QByteArray>& completed, const QByteArray& stored)
    {
        if (stored.size() != completed.size() * tlog::HashSize)
            return false;
        for (qsizetype i = 0; i < completed.size(); ++i) {
            if (QByteArrayView(stored.constData() + i * tlog::HashSize, tlog::HashSize) != completed[i])
                return false;
        }
        return true;
    }

    static int firstDifference(const QByteArray& a, const QByteArray& b)
    {
        for (int level = 0;; ++level) {
            if (a.mid(level * tlog::HashSize, tlog::HashSize) !=
                b.mid(level * tlog::HashSize, tlog::HashSize))
                return level;
        }
    }

    // A row whose content does not give its leaf hash: its content was
    // changed, or it was made for another place.
    void misplaced(const JournalEntry& row, const JournalEntry* next)
    {
        // Here row.seq already equals the expected place. Content made for a later place means
        // entries were removed, unless the next row was made for this place, in which case the two
        // swapped. Content made for an earlier place, e.g. seq 7 whose content gives place 6's
        // leaf, means an extra row pushed it forward, and the break is put at 6. No match within
        // reach counts as changed content.
        const qint64 place = row.seq;
        const qint64 madeFor = placeMadeFor(row);
        if (madeFor > place) {
            const bool swapped = next && placeMadeFor(*next) == place;
            return breakAt(place, swapped ? BreakKind::OrderChanged : BreakKind::EntryMissing);
        }
        if (madeFor > 0 && madeFor < place)
            return breakAt(place - 1, BreakKind::EntryInserted);
        breakAt(place, BreakKind::ContentChanged);
    }

    // The place near its own whose leaf the row's content gives, or 0.
    static qint64 placeMadeFor(const JournalEntry& row)
    {
        // Tries places from PlaceSearch below to PlaceSearch above the row's own, skipping places
        // under 1, and returns the lowest match; 0 is never a place, so it means none.
        JournalEntry moved = row;
        for (qint64 d = -PlaceSearch; d <= PlaceSearch; ++d) {
            moved.seq = row.seq + d;
            if (moved.seq >= 1 && JournalLeaf::hash(moved) == row.leafHash)
                return moved.seq;
        }
        return 0;
    }

    // The hash chain of the entries from before the log, and its
    // checkpoints.
    bool chainHolds(const JournalEntry& row)
    {
        // Each chain entry must link to the previous entry's hash, starting from startHash(), and
        // its content must give its own hash.
        if (row.previousHash != m_chainHash || JournalChain::hashOf(row) != row.hash) {
            breakAt(row.seq, BreakKind::ContentChanged, QStringLiteral("its hash chain is broken"));
            return false;
        }
        m_chainHash = row.hash;
        // Checkpoints are consumed in order up to this entry; only one at this exact seq is
        // verified, and those for earlier seqs are passed over.
        while (m_nextCheckpoint < m_checkpoints.size() && m_checkpoints[m_nextCheckpoint].seq <= row.seq) {
            const Checkpoint& c = m_checkpoints[m_nextCheckpoint++];
            if (c.seq < row.seq)
                continue;
            if (!ServerKey::verify(m_key, JournalChain::checkpointMessage(c), c.signature)) {
                breakAt(row.seq, BreakKind::CheckpointSignatureInvalid);
                return false;
            }
            if (c.hash != row.hash) {
                breakAt(row.seq, BreakKind::CheckpointMismatch);
                return false;
            }
        }
        // The last chained entry must carry the chain head the database records.
        if (row.seq == m_result.state.chainedThrough && m_result.state.chainHead.hash != row.hash) {
            breakAt(row.seq, BreakKind::ContentChanged, QStringLiteral("the chain's head differs"));
            return false;
        }
        return true;
    }

    void checkHeads(qint64 place)
    {
        // Heads are consumed in size order and verified only when the walk reaches their exact
        // size: first the signature, then root and frontier. The previous valid head is kept so
        // that a later break can step back to it.
        while (m_nextHead < m_heads.size() && m_heads[m_nextHead].head.size <= place) {
            const StoredHead& h = m_heads[m_nextHead++];
            if (h.head.size < place)
                continue; // a size already passed cannot be: heads are unique by size
            if (!tlog::headSignedBy(h.head, m_key))
                return breakAt(place, BreakKind::HeadSignatureInvalid);
            if (h.head.root != m_log.root() || h.frontier != m_log.frontier)
                return breakAt(place, BreakKind::HeadMismatch);
            m_signedBefore = m_result.lastSigned;
            m_result.lastSigned = h;
        }
    }

    // Where the kept head's subtrees and the log's part.
    QString keptDifference() const
    {
        // Names the first frontier subtree that differs, as its 1-based inclusive range of
        // entries; value(i) gives an empty hash past either list's end.
        const QList<tlog::Range> ranges = tlog::frontierRanges(m_log.size);
        for (qsizetype i = 0; i < ranges.size(); ++i) {
            if (m_log.frontier.value(i) != m_kept->head.frontier.value(i))
                return QStringLiteral("entries %1 to %2 differ").arg(ranges[i].begin + 1).arg(ranges[i].end);
        }
        return QString();
    }

    // Entries before the break stay intact, and lastSigned must lie within them. It steps back
    // once to the head signed before; if that also lies past the break, it ends up empty. E.g.
    // heads at 8 and 16 with a break at 12 leave the head at 8.
    void breakAt(qint64 seq, BreakKind kind, const QString& detail = QString())
    {
        m_result.broken = ChainBreak{seq, kind, detail};
        m_result.intactThrough = seq - 1;
        while (m_result.lastSigned && m_result.lastSigned->head.size > m_result.intactThrough) {
            m_result.lastSigned = m_signedBefore;
            m_signedBefore.reset();
        }
    }

    QByteArray m_key;
    // References to the caller's arguments: the walker must not outlive them, which holds since it
    // lives only inside verifyJournal.
    const std::optional<KeptHead>& m_kept;
    const QSet<qint64>& m_rootsWanted;
    Verification& m_result;
    QList<StoredHead> m_heads;
    qsizetype m_nextHead = 0;
    QList<Checkpoint> m_checkpoints;
    qsizetype m_nextCheckpoint = 0;
    std::optional<JournalEntry> m_pending;
    LogState m_log;
    // The hash chain starts from JournalChain::startHash(), the hash the first chained entry must
    // link to.
    QByteArray m_chainHash = JournalChain::startHash();
    std::optional<StoredHead> m_signedBefore;
};

} // namespace

Verification verifyJournal(Database& db, const QByteArray& publicKey, const std::optional<KeptHead>& kept,
                           const QSet<qint64>& rootsWanted)
{
    Verification result;
    // The record is read before the walk, so finish() compares the entries against this snapshot.
    result.state = db.journalState();
    LogWalker walker(db, publicKey, kept, rootsWanted, result);
    db.walkLog(1, [&](const JournalEntry& row) { return walker.take(row); });
    walker.finish();
    if (!result.broken)
        result.intactThrough = result.state.log.size;
    // A row with no place in the log was written past it.
    if (const std::optional<JournalEntry> stray = db.unplacedEntry()) {
        // A row with no place is put at the place that follows it, or one past the log's end. It
        // replaces an existing break only when it comes earlier, and then lastSigned is dropped
        // outright rather than stepped back.
        const qint64 place = db.placeAfterRow(stray->id).value_or(result.state.log.size + 1);
        if (!result.broken || place < result.broken->seq) {
            result.broken = ChainBreak{place, BreakKind::EntryInserted, QString()};
            result.intactThrough = place - 1;
            if (result.lastSigned && result.lastSigned->head.size > result.intactThrough)
                result.lastSigned.reset();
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
    case ReceiptCheck::ProofInvalid:
        return QStringLiteral("does not prove its entry: its proof does not lead to its signed head");
    case ReceiptCheck::NoSuchEntry:
        return QStringLiteral("names an entry the journal no longer has");
    case ReceiptCheck::EntryDiffers:
        return QStringLiteral("does not match the journal's entry");
    case ReceiptCheck::HeadDiffers:
        return QStringLiteral("is under a head the journal no longer leads to: the journal was rewritten");
    }
    return QString();
}

namespace {

// The parsed object is kept for contextOf(). A line that readLine() accepts holds exactly one
// receipt: a log receipt when one parses, otherwise a chain receipt.
struct ReceiptLine {
    QJsonObject object;
    QString mailbox;
    qint64 reason = 0;
    qint64 message = 0;
    std::optional<Receipt> receipt;
    std::optional<ChainReceipt> chainReceipt;
};

// A line holds what the member sent (mailbox, reason, message) and the
// receipt; anything less is unreadable.
std::optional<ReceiptLine> readLine(const QByteArray& raw)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(raw, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    ReceiptLine line;
    line.object = document.object();
    const QJsonValue mailbox = line.object.value(QStringLiteral("mailbox"));
    const QJsonValue reason = line.object.value(QStringLiteral("reason"));
    const QJsonValue message = line.object.value(QStringLiteral("message"));
    // Reason and message must be JSON numbers with integral values; e.g. 3.5 makes the whole line
    // unreadable.
    if (!mailbox.isString() || !reason.isDouble() || !message.isDouble() ||
        reason.toDouble() != double(qint64(reason.toDouble())) ||
        message.toDouble() != double(qint64(message.toDouble())))
        return std::nullopt;
    line.mailbox = mailbox.toString();
    line.reason = qint64(reason.toDouble());
    line.message = qint64(message.toDouble());
    const QJsonObject inner = line.object.value(QStringLiteral("receipt")).toObject();
    // A log receipt is tried first; a chain receipt only when the object is not one.
    line.receipt = Receipt::fromJson(inner);
    if (!line.receipt)
        line.chainReceipt = ChainReceipt::fromJson(inner);
    if (!line.receipt && !line.chainReceipt)
        return std::nullopt;
    return line;
}

QString contextOf(const ReceiptLine& line)
{
    QStringList parts;
    // Joins, in this fixed order, those fields present as strings or numbers, e.g. "mailbox inbox,
    // reason 2"; absent fields are left out.
    for (const char* name : {"time", "mailbox", "reason", "message"}) {
        const QJsonValue v = line.object.value(QLatin1String(name));
        if (v.isString() || v.isDouble())
            parts << QStringLiteral("%1 %2").arg(QLatin1String(name), v.toVariant().toString());
    }
    return parts.join(QStringLiteral(", "));
}

// The first of the member's fields that the journal's entry does not hold.
QString differingField(const JournalEntry& journal, const JournalEntry& receipt, bool withTime)
{
    // Returns the first difference, or an empty string when none. Time and address are compared
    // only for log receipts. Any detail in the journal's entry counts as a difference, whatever
    // the claim holds.
    if (journal.mailbox != receipt.mailbox)
        return QStringLiteral("mailbox %1 in the journal").arg(journal.mailbox);
    if (journal.reason != receipt.reason)
        return QStringLiteral("reason %1 in the journal").arg(journal.reason);
    if (journal.message != receipt.message)
        return QStringLiteral("message %1 in the journal").arg(journal.message);
    if (withTime && journal.at != receipt.at)
        return QStringLiteral("time %1 in the journal").arg(journal.at.toString(Qt::ISODateWithMs));
    if (withTime && journal.peer != receipt.peer)
        return QStringLiteral("address %1 in the journal").arg(journal.peer);
    if (!journal.detail.isEmpty())
        return QStringLiteral("a detail in the journal");
    return QString();
}

void checkLogReceipt(Database& db, const QByteArray& key, const ReceiptLine& line, const Verification& v,
                     ReceiptCheck& check)
{
    const Receipt& r = *line.receipt;
    const JournalEntry claimed = r.entry(line.reason, line.message, line.mailbox);
    // The signature and the proof use only the receipt and the key; the database is consulted only
    // after both pass.
    if (!tlog::headSignedBy(r.head, key)) {
        check.outcome = ReceiptCheck::SignatureInvalid;
        return;
    }
    if (!r.proves(claimed.leafHash, key)) {
        check.outcome = ReceiptCheck::ProofInvalid;
        return;
    }
    const std::optional<JournalEntry> entry = db.entryAt(r.seq);
    if (!entry) {
        check.outcome = ReceiptCheck::NoSuchEntry;
        return;
    }
    check.detail = differingField(*entry, claimed, true);
    // The leaf hash is compared as well, so a difference in a field that differingField does not
    // check is still caught.
    if (!check.detail.isEmpty() || JournalLeaf::hash(*entry) != claimed.leafHash) {
        check.outcome = ReceiptCheck::EntryDiffers;
        return;
    }
    // Matches only when the walk reached the receipt's head size and collected its root there,
    // which needs that size in rootsWanted; e.g. a walk broken at 30 leaves no root for a head of
    // 40, so the outcome is HeadDiffers.
    const auto root = v.roots.constFind(r.head.size);
    check.outcome =
        root != v.roots.cend() && *root == r.head.root ? ReceiptCheck::Matches : ReceiptCheck::HeadDiffers;
}

void checkChainReceipt(Database& db, const QByteArray& key, const ReceiptLine& line, ReceiptCheck& check)
{
    const ChainReceipt& r = *line.chainReceipt;
    if (!r.signedBy(key)) {
        check.outcome = ReceiptCheck::SignatureInvalid;
        return;
    }
    const std::optional<JournalEntry> entry = db.entryAt(r.seq);
    // Chain receipts cover only entries within the hash chain; the state is read again from the
    // database here.
    if (!entry || r.seq > db.journalState().chainedThrough) {
        check.outcome = ReceiptCheck::NoSuchEntry;
        return;
    }
    JournalEntry claimed;
    claimed.mailbox = line.mailbox;
    claimed.reason = line.reason;
    claimed.message = line.message;
    check.detail = differingField(*entry, claimed, false);
    // The receipt's chain hash must equal the one the journal's entry carries.
    check.outcome =
        !check.detail.isEmpty() || entry->hash != r.hash ? ReceiptCheck::EntryDiffers : ReceiptCheck::Matches;
}

} // namespace

QSet<qint64> ReceiptsFile::headSizes() const
{
    QSet<qint64> sizes;
    // Only log receipts have heads; blank and unreadable lines add nothing.
    for (const QByteArray& raw : lines.split('\n')) {
        const std::optional<ReceiptLine> line = raw.trimmed().isEmpty() ? std::nullopt : readLine(raw);
        if (line && line->receipt)
            sizes.insert(line->receipt->head.size);
    }
    return sizes;
}

QList<ReceiptCheck> checkReceipts(Database& db, const QByteArray& publicKey, const ReceiptsFile& file,
                                  const Verification& verification)
{
    QList<ReceiptCheck> checks;
    int number = 0;
    // Every line, blank ones included, advances the number, so reported numbers match the file's
    // lines. Blank lines produce no check, and an unreadable line keeps the default Unreadable
    // outcome with seq 0 and no context.
    for (const QByteArray& raw : file.lines.split('\n')) {
        ++number;
        if (raw.trimmed().isEmpty())
            continue;
        ReceiptCheck check;
        check.line = number;
        const std::optional<ReceiptLine> line = readLine(raw);
        if (!line) {
            checks << check;
            continue;
        }
        check.context = contextOf(*line);
        check.seq = line->receipt ? line->receipt->seq : line->chainReceipt->seq;
        if (line->receipt)
            checkLogReceipt(db, publicKey, *line, verification, check);
        else
            checkChainReceipt(db, publicKey, *line, check);
        checks << check;
    }
    return checks;
}

} // namespace msgserver
