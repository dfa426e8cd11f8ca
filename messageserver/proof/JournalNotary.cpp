/*
 * Provides the journal's receipts and the notary that signs journal heads. Receipt has a fixed
 * binary form and a JSON form, both checked by wellFormed, and proves a leaf through the head's
 * signature and an inclusion path; ChainReceipt proves an entry through a signed root of a batch.
 * JournalNotary must be opened first: open compares the database log with the last head kept
 * beside the key or stored in the database, and records it as m_last. After that, each signing
 * calls checkExtends against m_last, stores the head, and confirm records it and keeps it on disk,
 * at most once per KeepEveryMs unless forced.
 */
#include "messageserver/proof/JournalNotary.h"

#include "messageserver/proof/KeptHead.h"
#include "messageserver/proof/LogProofs.h"
#include "messageserver/storage/Database.h"
#include "wire/Error.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QtEndian>
#include <algorithm>
#include <cmath>

namespace msgserver {

namespace tlog = remote::tlog;

namespace {

QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

// Accepts only lowercase digits of exactly the given size; upper case, a non-string or a wrong
// length all yield empty.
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
    // Rejects fractions such as 1.5 and magnitudes above 9e15, both of which could not survive as
    // exact integers.
    if (!v.isDouble() || d != double(qint64(d)) || std::abs(d) > 9e15)
        return std::nullopt;
    return qint64(d);
}

// The length is bounded before decoding, and a single bad hash rejects the whole list.
std::optional<QList<QByteArray>> hashList(const QJsonValue& value)
{
    if (!value.isArray() || value.toArray().size() > tlog::MaxProofHashes)
        return std::nullopt;
    QList<QByteArray> hashes;
    for (const QJsonValue& h : value.toArray()) {
        hashes.append(hexField(h, tlog::HashSize));
        if (hashes.last().isEmpty())
            return std::nullopt;
    }
    return hashes;
}

// Integers are written as 8 bytes big-endian, which is how fromBytes reads them back.
void appendInteger(QByteArray& out, qint64 value)
{
    char bytes[8];
    qToBigEndian(value, bytes);
    out.append(bytes, 8);
}

// The fixed part is the form byte, seq, time, head size, head time, root, signature and the
// two-byte peer length.
constexpr int ReceiptFixedSize = 1 + 8 + 8 + 8 + 8 + tlog::HashSize + tlog::SignatureSize + 2;
constexpr int MaxPeerBytes = 1024;

// A receipt must name a place from 1 up to the head's size; seq 5 under a head of size 4 is
// rejected, as is any empty hash, which is what failed hex decoding leaves behind.
bool wellFormed(const Receipt& r)
{
    return r.seq >= 1 && r.head.size >= r.seq && r.head.root.size() == tlog::HashSize &&
           r.head.signature.size() == tlog::SignatureSize && r.path.size() <= tlog::MaxProofHashes &&
           !r.path.contains(QByteArray());
}

} // namespace

QByteArray Receipt::toBytes() const
{
    QByteArray bytes;
    bytes.append(Form);
    appendInteger(bytes, seq);
    appendInteger(bytes, atMs);
    appendInteger(bytes, head.size);
    appendInteger(bytes, head.timeMs);
    bytes.append(head.root);
    bytes.append(head.signature);
    // The peer is capped at MaxPeerBytes, so its length fits the two-byte field and fromBytes's
    // bound.
    const QByteArray address = peer.toUtf8().left(MaxPeerBytes);
    char length[2];
    qToBigEndian(quint16(address.size()), length);
    bytes.append(length, 2);
    bytes.append(address);
    bytes.append(tlog::joinHashes(path));
    return bytes;
}

std::optional<Receipt> Receipt::fromBytes(const QByteArray& bytes)
{
    if (bytes.size() < ReceiptFixedSize || bytes[0] != Form)
        return std::nullopt;
    const char* at = bytes.constData() + 1;
    Receipt r;
    r.seq = qFromBigEndian<qint64>(at);
    r.atMs = qFromBigEndian<qint64>(at + 8);
    r.head.size = qFromBigEndian<qint64>(at + 16);
    r.head.timeMs = qFromBigEndian<qint64>(at + 24);
    // 33 is the form byte plus four 8-byte integers.
    r.head.root = bytes.mid(33, tlog::HashSize);
    r.head.signature = bytes.mid(33 + tlog::HashSize, tlog::SignatureSize);
    const qsizetype peerAt = ReceiptFixedSize;
    // The peer's length sits in the last two bytes of the fixed part, and the peer text follows
    // it.
    const qsizetype peerBytes = qFromBigEndian<quint16>(bytes.constData() + peerAt - 2);
    if (peerBytes > MaxPeerBytes || bytes.size() < peerAt + peerBytes)
        return std::nullopt;
    r.peer = QString::fromUtf8(bytes.mid(peerAt, peerBytes));
    // Everything after the peer is the path; splitHashes rejects a remainder it cannot split.
    const std::optional<QList<QByteArray>> path = tlog::splitHashes(bytes.mid(peerAt + peerBytes));
    if (!path)
        return std::nullopt;
    r.path = *path;
    return wellFormed(r) ? std::optional<Receipt>(r) : std::nullopt;
}

QJsonObject Receipt::toJson() const
{
    QJsonArray hashes;
    for (const QByteArray& h : path)
        hashes.append(hex(h));
    return QJsonObject{
        {QStringLiteral("form"), int(Form)},
        {QStringLiteral("seq"), seq},
        {QStringLiteral("at"), atMs},
        {QStringLiteral("peer"), peer},
        {QStringLiteral("head"), QJsonObject{{QStringLiteral("size"), head.size},
                                             {QStringLiteral("time"), head.timeMs},
                                             {QStringLiteral("root"), hex(head.root)},
                                             {QStringLiteral("signature"), hex(head.signature)}}},
        {QStringLiteral("path"), hashes}};
}

std::optional<Receipt> Receipt::fromJson(const QJsonObject& object)
{
    const QJsonObject head = object.value(QStringLiteral("head")).toObject();
    const std::optional<qint64> form = wholeField(object, "form");
    const std::optional<qint64> seq = wholeField(object, "seq");
    const std::optional<qint64> at = wholeField(object, "at");
    const std::optional<qint64> size = wholeField(head, "size");
    const std::optional<qint64> time = wholeField(head, "time");
    const std::optional<QList<QByteArray>> path = hashList(object.value(QStringLiteral("path")));
    // A missing form compares unequal to Form, so it is rejected along with any other form.
    if (form != qint64(Form) || !seq || !at || !size || !time || !path ||
        !object.value(QStringLiteral("peer")).isString())
        return std::nullopt;
    Receipt r;
    r.seq = *seq;
    r.atMs = *at;
    r.peer = object.value(QStringLiteral("peer")).toString();
    // A bad root or signature decodes to empty, and wellFormed then rejects it by its size.
    r.head = {*size, *time, hexField(head.value(QStringLiteral("root")), tlog::HashSize),
              hexField(head.value(QStringLiteral("signature")), tlog::SignatureSize)};
    r.path = *path;
    return wellFormed(r) ? std::optional<Receipt>(r) : std::nullopt;
}

// Rebuilds the entry from the receipt and the given fields, leaving the detail empty, so its leaf
// hash can be compared with the one the receipt proves.
JournalEntry Receipt::entry(qint64 reason, qint64 message, const QString& mailbox) const
{
    JournalEntry e;
    e.seq = seq;
    e.at = QDateTime::fromMSecsSinceEpoch(atMs, Qt::UTC);
    e.reason = reason;
    e.message = message;
    e.mailbox = mailbox;
    e.peer = peer;
    e.leafHash = JournalLeaf::hash(e);
    return e;
}

// Both the head's signature under the given key and the inclusion path must hold; place seq is
// leaf seq − 1.
bool Receipt::proves(const QByteArray& leafHash, const QByteArray& publicKey) const
{
    return tlog::headSignedBy(head, publicKey) &&
           tlog::verifyInclusion(seq - 1, head.size, leafHash, path, head.root);
}

QJsonObject ChainReceipt::toJson() const
{
    QJsonArray hashes;
    for (const QByteArray& h : path)
        hashes.append(hex(h));
    return QJsonObject{{QStringLiteral("seq"), seq},     {QStringLiteral("hash"), hex(hash)},
                       {QStringLiteral("index"), index}, {QStringLiteral("count"), count},
                       {QStringLiteral("path"), hashes}, {QStringLiteral("signature"), hex(signature)}};
}

std::optional<ChainReceipt> ChainReceipt::fromJson(const QJsonObject& object)
{
    const std::optional<qint64> seq = wholeField(object, "seq");
    const std::optional<qint64> index = wholeField(object, "index");
    const std::optional<qint64> count = wholeField(object, "count");
    const std::optional<QList<QByteArray>> path = hashList(object.value(QStringLiteral("path")));
    // An object with "form" is a Receipt's JSON, so it is never taken for a ChainReceipt.
    if (!seq || !index || !count || !path || object.contains(QStringLiteral("form")))
        return std::nullopt;
    ChainReceipt r{*seq,   hexField(object.value(QStringLiteral("hash")), JournalChain::HashSize),
                   *index, *count,
                   *path,  hexField(object.value(QStringLiteral("signature")), JournalChain::SignatureSize)};
    // The leaf's index must lie inside the batch (0 ≤ index < count), and the hashes must be
    // non-empty, since empty means failed decoding.
    const bool ok = r.seq >= 1 && r.count >= 1 && r.count <= MaxCount && r.index >= 0 && r.index < r.count &&
                    !r.hash.isEmpty() && !r.signature.isEmpty() && r.path.size() <= 64;
    return ok ? std::optional<ChainReceipt>(r) : std::nullopt;
}

// Rebuilds the batch root from the leaf and its path; an empty root means the path did not fit,
// and the result is then false.
bool ChainReceipt::signedBy(const QByteArray& key) const
{
    const QByteArray root =
        JournalChain::receiptRoot(JournalChain::receiptLeaf(seq, hash), index, count, path);
    return !root.isEmpty() &&
           ServerKey::verify(key, JournalChain::receiptRootMessage(root, count), signature);
}

JournalNotary::JournalNotary(const ServerKey& key, const QString& keyPath, const Policy& policy,
                             qint64 startedMs)
    : m_key(key), m_keyPath(keyPath), m_policy(policy), m_startedMs(startedMs)
{}

QString JournalNotary::keptHeadPath() const
{
    return KeptHead::pathFor(m_keyPath);
}

// Must run before signing; until it sets m_last, checkExtends accepts any log.
QStringList JournalNotary::open(Database& db, bool acceptRestored)
{
    QStringList notes;
    const QString path = keptHeadPath();
    const std::optional<KeptHead> kept = KeptHead::load(path);
    const LogState now = db.journalState().log;
    // Seeds headDue's count and clock with the last stored head, whoever signed it.
    if (const std::optional<StoredHead> stored = db.lastHead()) {
        m_storedSize = stored->head.size;
        m_storedMs = stored->head.timeMs;
    }
    LogState earlier;
    QString what;
    // A head kept beside the key takes precedence over the database, and it must carry this key.
    if (kept) {
        if (kept->publicKey != m_key.publicKey())
            throw remote::Error(
                QStringLiteral("The journal's head kept in %1 is signed with another key (SHA-256 "
                               "fingerprint %2) than the key file's")
                    .arg(path, ServerKey::fingerprint(kept->publicKey)));
        earlier = kept->log();
        what = QStringLiteral("the head kept in %1 (%2 entries, signed %3)")
                   .arg(path)
                   .arg(kept->head.head.size)
                   .arg(QDateTime::fromMSecsSinceEpoch(kept->head.head.timeMs, Qt::UTC)
                            .toString(Qt::ISODateWithMs));
    } else if (const std::optional<StoredHead> stored = db.lastHead();
               stored && tlog::headSignedBy(stored->head, m_key.publicKey())) {
        // A stored head is trusted as a baseline only when this key signed it.
        earlier = {stored->head.size, stored->frontier};
        what = QStringLiteral("the last head stored in the database (%1 entries)").arg(stored->head.size);
        notes << QStringLiteral("no journal head is kept beside the key yet: %1 is made with the next head")
                     .arg(path);
    } else {
        // With no baseline, m_last stays unset and nothing is compared.
        notes << QStringLiteral("no journal head is kept beside the key yet: %1 is made with the next head")
                     .arg(path);
        return notes;
    }
    // Refuses a database log that does not extend the baseline, unless a restore was accepted.
    if (const std::optional<QString> differs = LogProofs::divergence(db, now, earlier)) {
        if (!acceptRestored)
            throw remote::Error(
                QStringLiteral("The journal in the database does not extend %1: %2. Nothing is "
                               "signed over it. If the database was restored from a backup on "
                               "purpose, start with --accept-restored-journal")
                    .arg(what, *differs));
        notes << QStringLiteral(
                     "WARNING: the journal in the database does not extend %1: %2; accepted as "
                     "restored from a backup (--accept-restored-journal). Members' programs that saw "
                     "a later head will report it.")
                     .arg(what, *differs);
        // m_last stays unset here, so later signing over the restored log is not checked against
        // the older head.
        return notes;
    }
    m_last = earlier;
    return notes;
}

void JournalNotary::checkExtends(Database& db)
{
    if (!m_last)
        return;
    const LogState now = db.lockLog();
    // Prefers the log state this transaction found, falling back to the state just locked.
    const LogState found = db.logFoundByTransaction().value_or(now);
    if (const std::optional<QString> differs = LogProofs::divergence(db, found, *m_last))
        throw remote::Error(QStringLiteral("The journal in the database does not extend the head this server "
                                           "signed last (%1 entries): %2; nothing is signed over it")
                                .arg(m_last->size)
                                .arg(*differs));
}

StoredHead JournalNotary::sign(const LogState& log, qint64 nowMs) const
{
    // The signature covers the head's message built with an empty signature field, then fills it
    // in.
    StoredHead made{{log.size, nowMs, log.root(), QByteArray()}, log.frontier};
    made.head.signature = m_key.sign(tlog::headMessage(made.head));
    return made;
}

void JournalNotary::keep(const StoredHead& head, bool now) const
{
    std::lock_guard lock(m_keeping);
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    // Within KeepEveryMs of the last write, the head is only remembered, and the largest one seen
    // is kept.
    if (!now && nowMs - m_keptMs < KeepEveryMs) {
        if (!m_unkept || m_unkept->head.size < head.head.size)
            m_unkept = head;
        return;
    }
    // Writes whichever is larger, the head given or the one held back.
    const StoredHead& latest = m_unkept && m_unkept->head.size > head.head.size ? *m_unkept : head;
    // The restored flag is passed once and cleared, so only the first write after a restore
    // carries it.
    KeptHead{m_key.publicKey(), latest}.save(keptHeadPath(), m_restored.exchange(false));
    m_unkept.reset();
    m_keptMs = nowMs;
}

// The copy is taken under the lock, which is released before keep takes it again.
void JournalNotary::flushKept() const
{
    std::optional<StoredHead> unkept;
    {
        std::lock_guard lock(m_keeping);
        unkept = m_unkept;
    }
    if (unkept)
        keep(*unkept, true);
}

void JournalNotary::confirm(const StoredHead& head, bool stored)
{
    advance(LogState{head.head.size, head.frontier});
    // Stored size and time only move forward, so an older head never resets headDue's count.
    if (stored && head.head.size >= m_storedSize) {
        m_storedSize = head.head.size;
        m_storedMs = head.head.timeMs;
    }
    keep(head);
}

// With everyEntries 100, a last stored size of 40 and a log of 150, there are 110 pending, so a
// head is due; with no pending entries it never is, even when forced.
bool JournalNotary::headDue(qint64 logSize, bool force, qint64 nowMs) const
{
    // Another process may have stored a later head meanwhile: then this one
    // stores one sooner than needed, which does no harm.
    const qint64 pending = logSize - m_storedSize;
    if (pending <= 0)
        return false;
    // Time is counted from the later of the start and the last stored head.
    const qint64 waited = nowMs - std::max(m_startedMs, m_storedMs);
    return force || pending >= m_policy.everyEntries || waited >= qint64(m_policy.everyMinutes) * 60 * 1000;
}

std::optional<StoredHead> JournalNotary::storeHeadIfDue(Database& db, bool force, qint64 nowMs)
{
    if (!headDue(db.lockLog().size, force, nowMs))
        return std::nullopt;
    return storeHead(db, nowMs);
}

StoredHead JournalNotary::storeHead(Database& db, qint64 nowMs)
{
    // The log is locked before checking and signing, so the head signs the state that was checked.
    const LogState log = db.lockLog();
    checkExtends(db);
    const StoredHead head = sign(log, nowMs);
    db.addHead(head);
    return head;
}

std::optional<StoredHead> JournalNotary::signStoredHead(Database& db, qint64 nowMs)
{
    std::optional<StoredHead> made;
    std::optional<StoredHead> current;
    db.transaction([&] {
        // Locked: another server on this database may be signing it too.
        const LogState log = db.lockLog();
        const std::optional<StoredHead> last = db.lastHead();
        // An empty log gets no head.
        if (log.size == 0)
            return;
        // A head at least as large already covers the log; it is confirmed only when it matches
        // exactly and carries this key.
        if (last && last->head.size >= log.size) {
            if (last->head.size == log.size && last->frontier == log.frontier &&
                tlog::headSignedBy(last->head, m_key.publicKey()))
                current = last;
            return;
        }
        checkExtends(db);
        made = sign(log, nowMs);
        db.addHead(*made);
    });
    // Confirming happens outside the transaction, for a new head or for an existing matching one.
    if (made || current)
        confirm(made ? *made : *current, true);
    return made;
}

// Every receipt shares the one head, and proofs[i] belongs to appended entry i.
QList<Receipt> JournalNotary::receipts(const Appended& appended, const tlog::TreeHead& head)
{
    const QList<QList<QByteArray>> proofs = LogProofs::appendedInclusions(appended);
    QList<Receipt> made;
    for (qsizetype i = 0; i < appended.entries.size(); ++i) {
        const JournalEntry& e = appended.entries[i];
        made.append(Receipt{e.seq, e.at.toMSecsSinceEpoch(), e.peer, head, proofs[i]});
    }
    return made;
}

} // namespace msgserver
