/*
 * Builds, writes, reads back and checks the evidence of a message or a mailbox period.
 * gatherEvidence picks the journal entries with entriesFor, makes sure a signed head covers the
 * last of them, signing one through the notary if needed, and computes each entry's inclusion
 * proof under that head. toJson and fromJson turn the Evidence into JSON and back, with JsonReader
 * rejecting any malformed field. checkEvidence then verifies that JSON on its own: the head's
 * signature, every proof, and that each entry lies within the report's scope.
 */
#include "messageserver/proof/EvidenceReport.h"

#include "messageserver/proof/JournalNotary.h"
#include "messageserver/proof/LogProofs.h"
#include "wire/Error.h"

#include <QJsonArray>
#include <QTimeZone>
#include <algorithm>
#include <cmath>

namespace msgserver {

namespace tlog = remote::tlog;

namespace {

// The layout number fills the placeholder; fromJson accepts only the exact texts for the current
// and the earlier layout.
const QString Format = QStringLiteral("tamarel-evidence-%1");

QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

// Every time in the JSON is milliseconds since the epoch and is read back as UTC.
QDateTime fromMs(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

// Reading the data back: every field is checked, and a wrong one ends the
// reading with a message that names it.
class JsonReader {
public:
    // `where` prefixes field names in error messages, so a bad field inside the fourth entry is
    // named "entries[3].seq".
    explicit JsonReader(const QJsonObject& object, const QString& where = QString())
        : m_object(object), m_where(where)
    {}

    // Rejects non-numbers, fractions and huge values: 2.5 fails the whole-number test, 1e16 fails
    // the range test, and NaN fails it too because every comparison with NaN is false.
    qint64 integer(const char* name) const
    {
        const QJsonValue v = value(name);
        const double d = v.toDouble();
        // The range first: a double beyond it has no qint64 to compare with.
        if (!v.isDouble() || !(std::abs(d) <= 9e15) || d != double(qint64(d)))
            fail(name, QStringLiteral("a whole number"));
        return qint64(d);
    }
    QString text(const char* name) const
    {
        const QJsonValue v = value(name);
        if (!v.isString())
            fail(name, QStringLiteral("a text"));
        return v.toString();
    }
    QByteArray bytes(const char* name, int size) const { return hexBytes(value(name), name, size); }
    QJsonArray array(const char* name) const
    {
        const QJsonValue v = value(name);
        if (!v.isArray())
            fail(name, QStringLiteral("a list"));
        return v.toArray();
    }
    QJsonObject object(const char* name) const
    {
        const QJsonValue v = value(name);
        if (!v.isObject())
            fail(name, QStringLiteral("an object"));
        return v.toObject();
    }
    bool has(const char* name) const { return m_object.contains(QLatin1String(name)); }
    // fromHex skips characters that are not hex digits, so re-encoding and comparing catches them;
    // comparing with the lowercased digits accepts either case. With size 32, exactly 64 valid
    // digits pass.
    QByteArray hexBytes(const QJsonValue& v, const char* name, int size) const
    {
        const QByteArray digits = v.toString().toLatin1();
        const QByteArray decoded = QByteArray::fromHex(digits);
        if (!v.isString() || decoded.toHex() != digits.toLower() || decoded.size() != size)
            fail(name, QStringLiteral("%1 bytes in hex").arg(size));
        return decoded;
    }

    // Used for list items, which are not named fields of an object; it gives the caller the object
    // to wrap in its own reader.
    static QJsonObject element(const QJsonValue& v, const QString& where)
    {
        if (!v.isObject())
            throw remote::Error(
                QStringLiteral("The report's data is damaged: %1 is not an object").arg(where));
        return v.toObject();
    }

private:
    QJsonValue value(const char* name) const { return m_object.value(QLatin1String(name)); }
    [[noreturn]] void fail(const char* name, const QString& expected) const
    {
        const QString field = m_where.isEmpty() ? QLatin1String(name) : m_where + u'.' + QLatin1String(name);
        throw remote::Error(
            QStringLiteral("The report's data is damaged: %1 is not %2").arg(field, expected));
    }

    QJsonObject m_object;
    QString m_where;
};

// Writes exactly the fields that fromJson reads back, with the time in milliseconds and the proof
// as a list of hex hashes.
QJsonObject entryJson(const JournalEntry& e, const QList<QByteArray>& proof)
{
    QJsonArray hashes;
    for (const QByteArray& h : proof)
        hashes.append(hex(h));
    return QJsonObject{
        {QStringLiteral("seq"), e.seq},         {QStringLiteral("at"), e.at.toMSecsSinceEpoch()},
        {QStringLiteral("reason"), e.reason},   {QStringLiteral("message"), e.message},
        {QStringLiteral("mailbox"), e.mailbox}, {QStringLiteral("peer"), e.peer},
        {QStringLiteral("detail"), e.detail},   {QStringLiteral("proof"), hashes}};
}

// The entries of the report, in the order of their places: those asked
// for, and the publication of every message among them.
QList<JournalEntry> entriesFor(Database& db, const EvidenceRequest& request)
{
    // A message request filters by message only, and a mailbox request by mailbox only.
    JournalFilter filter;
    if (request.message)
        filter.message = *request.message;
    else
        filter.mailbox = request.mailbox;
    // The period applies only to mailbox requests: a message request takes every entry of the
    // message whatever its time.
    QList<JournalEntry> entries =
        request.message ? db.journal(filter) : db.journal(filter, request.from, request.until);
    QList<qint64> numbers;
    for (const JournalEntry& e : std::as_const(entries)) {
        // An entry without a place cannot have an inclusion proof, so the whole report fails
        // before any head is touched.
        if (e.seq <= 0)
            throw remote::Error(
                QStringLiteral("Journal row %1 has no place in the log: check the journal with "
                               "'journal --verify'")
                    .arg(e.id));
        // Collects each message that is referred to by some entry other than its publication. For
        // example, a view of message 7 inside the period, whose publication lies before it, makes
        // the publication of 7 be fetched below.
        if (e.message > 0 && !numbers.contains(e.message) && e.reason != JournalReason::Published)
            numbers.append(e.message);
    }
    for (qint64 number : std::as_const(numbers)) {
        JournalFilter published;
        published.message = int(number);
        published.reason = int(JournalReason::Published);
        // Skips publications already present by comparing places, and also skips any without a
        // place, since they could not be proved.
        for (const JournalEntry& e : db.journal(published)) {
            const bool listed = std::any_of(entries.cbegin(), entries.cend(),
                                            [&](const JournalEntry& o) { return o.seq == e.seq; });
            if (!listed && e.seq > 0)
                entries.append(e);
        }
    }
    // The appended publications break the order, and checkEvidence requires strictly increasing
    // places, so the list is sorted again.
    std::sort(entries.begin(), entries.end(),
              [](const JournalEntry& a, const JournalEntry& b) { return a.seq < b.seq; });
    return entries;
}

} // namespace

// A reason not covered by the switch falls through to the generic text carrying its number.
QString reasonMeaning(qint64 reason)
{
    switch (reason) {
    case JournalReason::Revealed:
        return QStringLiteral("Mensaje visualizado");
    case JournalReason::DocumentFetched:
        return QStringLiteral("Documento descargado");
    case JournalReason::DocumentReopened:
        return QStringLiteral("Documento reabierto (copia local)");
    case JournalReason::SignedIn:
        return QStringLiteral("Inicio de sesión");
    case JournalReason::Exit:
        return QStringLiteral("Salida del programa");
    case JournalReason::Published:
        return QStringLiteral("Comunicación publicada");
    case JournalReason::NoticeSent:
        return QStringLiteral("Aviso enviado");
    }
    return QStringLiteral("Motivo desconocido (%1)").arg(reason);
}

Evidence gatherEvidence(Database& db, const EvidenceRequest& request, JournalNotary* notary)
{
    Evidence evidence;
    evidence.made = QDateTime::currentDateTimeUtc();
    // A zone that the time zone database does not name (a POSIX TZ rule)
    // could not be shown again elsewhere: the report then shows UTC.
    evidence.timeZone = QString::fromLatin1(QTimeZone::systemTimeZoneId());
    // Only a name that QTimeZone can load again is kept, so a reader elsewhere can rebuild the
    // same zone.
    if (!QTimeZone(evidence.timeZone.toLatin1()).isValid())
        evidence.timeZone = QStringLiteral("UTC");
    evidence.request = request;
    // For a message request the report's mailbox comes from the message's own record, not from the
    // request.
    if (request.message) {
        const std::optional<MessageRecord> record = db.messageRecord(*request.message);
        if (!record)
            throw remote::Error(QStringLiteral("There is no message %1").arg(*request.message));
        evidence.mailbox = record->mailbox;
    } else {
        if (!db.mailbox(request.mailbox))
            throw remote::Error(QStringLiteral("There is no mailbox %1").arg(request.mailbox));
        evidence.mailbox = request.mailbox;
    }
    evidence.entries = entriesFor(db, request);
    // With no entries lastPlace is 0, so any stored head covers them.
    const qint64 lastPlace = evidence.entries.isEmpty() ? 0 : evidence.entries.last().seq;
    std::optional<StoredHead> head = db.lastHead();
    // For example, a last head of size 120 with entries up to place 125 does not cover them, so a
    // new head must be signed.
    if (!head || head->head.size < lastPlace) {
        if (!notary)
            throw remote::Error(
                QStringLiteral("No signed head covers entry %1 yet, and the server's key is not "
                               "at hand to sign one")
                    .arg(lastPlace));
        // The call may sign nothing when another writer has already stored a covering head, so the
        // head is read again rather than taken from the return value.
        notary->signStoredHead(db, QDateTime::currentMSecsSinceEpoch());
        head = db.lastHead();
    }
    // Reached when the journal is empty and no head was ever stored, since signStoredHead signs
    // nothing for an empty log.
    if (!head)
        throw remote::Error(QStringLiteral("The journal has no signed head yet"));
    evidence.head = head->head;
    // Taken from the notary's key when there is one, otherwise from the key recorded in the
    // journal state.
    evidence.publicKey = notary ? notary->key().publicKey() : db.journalState().publicKey;
    // Every proof is computed against this one tree, the size and frontier of the chosen head, so
    // a single root checks them all.
    const LogState tree{head->head.size, head->frontier};
    for (const JournalEntry& e : std::as_const(evidence.entries))
        evidence.proofs.append(LogProofs::inclusion(db, e.seq, tree));
    return evidence;
}

QList<EvidenceMessage> Evidence::messages() const
{
    QList<EvidenceMessage> found;
    // Entries arrive in place order, so a message with several publications keeps them in that
    // order.
    for (const JournalEntry& e : entries) {
        if (e.reason != JournalReason::Published)
            continue;
        // Publications whose detail does not parse are left out here; checkEvidence reports them.
        if (const std::optional<Publication> p = Publication::fromDetail(e.detail))
            found.append({int(e.message), e.seq, e.at, *p});
    }
    // Stable, so publications of the same message stay in place order after sorting by message
    // number.
    std::stable_sort(found.begin(), found.end(),
                     [](const EvidenceMessage& a, const EvidenceMessage& b) { return a.number < b.number; });
    return found;
}

std::optional<Publication> Evidence::latestPublication() const
{
    const QList<EvidenceMessage> all = messages();
    // Chooses by place rather than by message number; with no publications it yields nullopt.
    const auto latest =
        std::max_element(all.cbegin(), all.cend(),
                         [](const EvidenceMessage& a, const EvidenceMessage& b) { return a.seq < b.seq; });
    return latest == all.cend() ? std::nullopt : std::optional<Publication>(latest->publication);
}

QJsonObject Evidence::toJson() const
{
    QJsonObject scope;
    // The scope mirrors the request; invalid from or until are omitted, so fromJson leaves them
    // invalid, meaning no bound.
    if (request.message) {
        scope.insert(QStringLiteral("message"), *request.message);
    } else {
        scope.insert(QStringLiteral("mailbox"), request.mailbox);
        if (request.from.isValid())
            scope.insert(QStringLiteral("from"), request.from.toMSecsSinceEpoch());
        if (request.until.isValid())
            scope.insert(QStringLiteral("until"), request.until.toMSecsSinceEpoch());
    }
    QJsonArray entryList;
    for (qsizetype i = 0; i < entries.size(); ++i)
        entryList.append(entryJson(entries[i], proofs.value(i)));
    return QJsonObject{
        {QStringLiteral("format"), Format.arg(layout)},
        {QStringLiteral("made"), made.toMSecsSinceEpoch()},
        {QStringLiteral("timeZone"), timeZone},
        {QStringLiteral("scope"), scope},
        {QStringLiteral("mailbox"), mailbox},
        {QStringLiteral("entries"), entryList},
        {QStringLiteral("head"), QJsonObject{{QStringLiteral("size"), head.size},
                                             {QStringLiteral("time"), head.timeMs},
                                             {QStringLiteral("root"), hex(head.root)},
                                             {QStringLiteral("signature"), hex(head.signature)}}},
        {QStringLiteral("publicKey"), hex(publicKey)},
    };
}

Evidence Evidence::fromJson(const QJsonObject& object)
{
    const JsonReader r(object);
    Evidence e;
    // A missing or non-text format reads as an empty string and matches neither layout, so it is
    // rejected.
    const QString format = object.value(QStringLiteral("format")).toString();
    // Any other accepted format is the current layout, already the default of a new Evidence.
    if (format == Format.arg(Evidence::EarlierLayout))
        e.layout = Evidence::EarlierLayout;
    else if (format != Format.arg(Evidence::CurrentLayout))
        throw remote::Error(QStringLiteral("The data is not a tamarel-server evidence report's"));
    e.made = fromMs(r.integer("made"));
    e.timeZone = r.text("timeZone");
    const JsonReader scope(r.object("scope"), QStringLiteral("scope"));
    // The presence of "message" alone decides the kind of scope; the mailbox fields are then
    // ignored.
    if (scope.has("message")) {
        e.request.message = int(scope.integer("message"));
    } else {
        e.request.mailbox = scope.text("mailbox");
        if (scope.has("from"))
            e.request.from = fromMs(scope.integer("from"));
        if (scope.has("until"))
            e.request.until = fromMs(scope.integer("until"));
    }
    e.mailbox = r.text("mailbox");
    const QJsonArray list = r.array("entries");
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QString where = QStringLiteral("entries[%1]").arg(i);
        const JsonReader entry(JsonReader::element(list[i], where), where);
        JournalEntry j;
        j.seq = entry.integer("seq");
        j.at = fromMs(entry.integer("at"));
        j.reason = entry.integer("reason");
        j.message = entry.integer("message");
        j.mailbox = entry.text("mailbox");
        j.peer = entry.text("peer");
        j.detail = entry.text("detail");
        QList<QByteArray> proof;
        const QJsonArray hashes = entry.array("proof");
        // The length is bounded before any hash is decoded, so an oversized list is refused
        // without further work.
        if (hashes.size() > tlog::MaxProofHashes)
            throw remote::Error(
                QStringLiteral("The report's data is damaged: %1.proof is too long").arg(where));
        for (const QJsonValue& h : hashes)
            proof.append(entry.hexBytes(h, "proof", tlog::HashSize));
        e.entries.append(j);
        e.proofs.append(proof);
    }
    const JsonReader head(r.object("head"), QStringLiteral("head"));
    // Field reads are in braces, so they run in order, and the first bad field raises the error.
    e.head = {head.integer("size"), head.integer("time"), head.bytes("root", tlog::HashSize),
              head.bytes("signature", tlog::SignatureSize)};
    e.publicKey = r.bytes("publicKey", tlog::PublicKeySize);
    return e;
}

QStringList checkEvidence(const Evidence& evidence)
{
    QStringList problems;
    // Problems are collected rather than thrown, so the check goes on and reports every fault in
    // one pass.
    if (!tlog::headSignedBy(evidence.head, evidence.publicKey))
        problems << QStringLiteral("the signed head's signature is not the report's key's");
    qint64 previous = 0;
    for (qsizetype i = 0; i < evidence.entries.size(); ++i) {
        const JournalEntry& e = evidence.entries[i];
        // Places must strictly increase; a repeated place is reported as out of order.
        if (e.seq <= previous)
            problems << QStringLiteral("entry %1: out of the order of places").arg(e.seq);
        previous = e.seq;
        // Places count from 1 while leaf indices count from 0, so place 1 is leaf 0 of a tree of
        // head.size leaves.
        if (!tlog::verifyInclusion(e.seq - 1, evidence.head.size, JournalLeaf::hash(e),
                                   evidence.proofs.value(i), evidence.head.root))
            problems << QStringLiteral(
                            "entry %1: content changed (its proof does not lead to the signed head)")
                            .arg(e.seq);
        const bool publication = e.reason == JournalReason::Published;
        // A publication is what the report shows as a message's details, so one whose detail does
        // not parse counts as a problem.
        if (publication && !Publication::fromDetail(e.detail))
            problems << QStringLiteral("entry %1: a publication without its data").arg(e.seq);
        // A message report requires each entry to concern that message and the report's mailbox; a
        // mailbox report requires both mailboxes to be the requested one.
        if (evidence.request.message) {
            if (e.message != *evidence.request.message || e.mailbox != evidence.mailbox)
                problems << QStringLiteral("entry %1: not about message %2 of mailbox %3")
                                .arg(e.seq)
                                .arg(*evidence.request.message)
                                .arg(evidence.mailbox);
        } else if (e.mailbox != evidence.request.mailbox || evidence.mailbox != evidence.request.mailbox) {
            problems
                << QStringLiteral("entry %1: not of mailbox %2").arg(e.seq).arg(evidence.request.mailbox);
        } else if (!publication && ((evidence.request.from.isValid() && e.at < evidence.request.from) ||
                                    (evidence.request.until.isValid() && e.at >= evidence.request.until))) {
            // Publications are exempt from the period because entriesFor adds them whatever their
            // time; from is inclusive and until is exclusive.
            problems << QStringLiteral("entry %1: outside the report's period").arg(e.seq);
        }
    }
    // Entries sharing a place produce identical texts, which are reported once.
    problems.removeDuplicates();
    return problems;
}

} // namespace msgserver
