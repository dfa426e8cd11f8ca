#include "messageserver/proof/EvidenceReport.h"

#include "messageserver/proof/JournalNotary.h"
#include "messageserver/proof/ServerKey.h"
#include "remote/Error.h"

#include <QJsonArray>
#include <QMap>
#include <QSet>
#include <algorithm>

namespace msgserver {

namespace {

const QString Format = QStringLiteral("tamarel-evidence-1");

QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

QDateTime fromMs(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

// Reading the data back: every field is checked, and a wrong one ends the
// reading with a message that names it.
class JsonReader {
public:
    explicit JsonReader(const QJsonObject& object, const QString& where = QString())
        : m_object(object), m_where(where)
    {}

    qint64 integer(const char* name) const
    {
        const QJsonValue v = value(name);
        const double d = v.toDouble();
        if (!v.isDouble() || d != double(qint64(d)))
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
    QByteArray bytes(const char* name, int size = -1) const
    {
        const QByteArray digits = text(name).toLatin1();
        const QByteArray decoded = QByteArray::fromHex(digits);
        if (decoded.toHex() != digits.toLower() || (size >= 0 && decoded.size() != size))
            fail(name, size >= 0 ? QStringLiteral("%1 bytes in hex").arg(size) : QStringLiteral("hex"));
        return decoded;
    }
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

QJsonObject entryJson(const JournalEntry& e)
{
    return QJsonObject{{QStringLiteral("seq"), e.seq},
                       {QStringLiteral("at"), e.at.toMSecsSinceEpoch()},
                       {QStringLiteral("reason"), e.reason},
                       {QStringLiteral("message"), e.message},
                       {QStringLiteral("mailbox"), e.mailbox},
                       {QStringLiteral("peer"), e.peer},
                       {QStringLiteral("previousHash"), hex(e.previousHash)},
                       {QStringLiteral("hash"), hex(e.hash)}};
}

JournalEntry entryFromJson(const QJsonObject& object, const QString& where)
{
    const JsonReader r(object, where);
    JournalEntry e;
    e.seq = r.integer("seq");
    e.at = fromMs(r.integer("at"));
    e.reason = r.integer("reason");
    e.message = r.integer("message");
    e.mailbox = r.text("mailbox");
    e.peer = r.text("peer");
    e.previousHash = r.bytes("previousHash", JournalChain::HashSize);
    e.hash = r.bytes("hash", JournalChain::HashSize);
    return e;
}

QJsonObject checkpointJson(const Checkpoint& c)
{
    return QJsonObject{{QStringLiteral("seq"), c.seq},
                       {QStringLiteral("hash"), hex(c.hash)},
                       {QStringLiteral("at"), c.atMs},
                       {QStringLiteral("signature"), hex(c.signature)}};
}

Checkpoint checkpointFromJson(const QJsonObject& object, const QString& where)
{
    const JsonReader r(object, where);
    return Checkpoint{r.integer("seq"), r.bytes("hash", JournalChain::HashSize), r.integer("at"),
                      r.bytes("signature", JournalChain::SignatureSize)};
}

QJsonObject messageJson(const EvidenceMessage& m)
{
    return QJsonObject{{QStringLiteral("number"), m.number},
                       {QStringLiteral("subject"), m.subject},
                       {QStringLiteral("published"), m.published.toMSecsSinceEpoch()},
                       {QStringLiteral("document"), m.documentName},
                       {QStringLiteral("documentSha256"), hex(m.documentSha256)},
                       {QStringLiteral("sha256Recorded"), m.sha256Recorded}};
}

EvidenceMessage messageFromJson(const QJsonObject& object, const QString& where)
{
    const JsonReader r(object, where);
    return EvidenceMessage{
        int(r.integer("number")),       r.text("subject"),
        fromMs(r.integer("published")), r.text("document"),
        r.bytes("documentSha256"),      object.value(QStringLiteral("sha256Recorded")).toBool()};
}

// The entries of the report, in chain order.
QList<JournalEntry> entriesFor(Database& db, const EvidenceRequest& request)
{
    JournalFilter filter;
    if (request.message)
        filter.message = *request.message;
    else
        filter.mailbox = request.mailbox;
    QList<JournalEntry> entries =
        request.message ? db.journal(filter) : db.journal(filter, request.from, request.until);
    for (const JournalEntry& e : std::as_const(entries)) {
        if (e.seq <= 0)
            throw remote::Error(QStringLiteral("Journal row %1 has no place in the chain: check the journal "
                                               "with 'journal --verify'")
                                    .arg(e.id));
    }
    std::sort(entries.begin(), entries.end(),
              [](const JournalEntry& a, const JournalEntry& b) { return a.seq < b.seq; });
    return entries;
}

EvidenceMessage messageFor(Database& db, int number)
{
    const std::optional<MessageRecord> record = db.messageRecord(number);
    if (!record)
        throw remote::Error(QStringLiteral("There is no message %1").arg(number));
    EvidenceMessage m{record->number, record->subject, record->generated, QString(), QByteArray(), false};
    if (record->document) {
        m.documentName = record->documentName;
        m.sha256Recorded = record->document->sha256.size() == JournalChain::HashSize;
        // Documents stored before their hash was recorded get it now.
        m.documentSha256 = m.sha256Recorded ? record->document->sha256 : db.documentSha256(*record->document);
    }
    return m;
}

// The links from each entry to its checkpoint, for the entries not listed.
void gatherLinks(Database& db, Evidence& evidence)
{
    QMap<qint64, qint64> spans; // first place after an entry -> its checkpoint's place
    QSet<qint64> listed;
    for (const JournalEntry& e : std::as_const(evidence.entries))
        listed.insert(e.seq);
    for (const JournalEntry& e : std::as_const(evidence.entries)) {
        const auto covering = std::find_if(evidence.checkpoints.cbegin(), evidence.checkpoints.cend(),
                                           [&](const Checkpoint& c) { return c.seq >= e.seq; });
        if (covering->seq > e.seq)
            spans[e.seq + 1] = std::max(spans.value(e.seq + 1), covering->seq);
    }
    qint64 walkedTo = 0;
    for (auto span = spans.cbegin(); span != spans.cend(); ++span) {
        const qint64 start = std::max(span.key(), walkedTo + 1);
        const qint64 end = span.value();
        if (start > end)
            continue;
        qint64 expected = start;
        db.walkChain(start, [&](const JournalEntry& e) {
            if (e.seq != expected)
                throw remote::Error(QStringLiteral("Journal entry %1 is missing: check the journal with "
                                                   "'journal --verify'")
                                        .arg(expected));
            if (!listed.contains(e.seq))
                evidence.links.append({e.seq, JournalChain::contentHash(e)});
            ++expected;
            return e.seq < end;
        });
        if (expected <= end)
            throw remote::Error(QStringLiteral("Journal entry %1 is missing: check the journal with "
                                               "'journal --verify'")
                                    .arg(expected));
        walkedTo = end;
    }
}

// The checkpoints that cover the entries; one is signed now when the last
// entries have none yet.
void gatherCheckpoints(Database& db, Evidence& evidence, const ServerKey* key)
{
    if (evidence.entries.isEmpty())
        return;
    const qint64 lastPlace = evidence.entries.last().seq;
    if (!db.checkpointCovering(lastPlace)) {
        if (!key)
            throw remote::Error(
                QStringLiteral("No signed checkpoint covers entry %1 yet, and the server's key "
                               "is not at hand to sign one")
                    .arg(lastPlace));
        JournalNotary::signHead(db, *key, QDateTime::currentMSecsSinceEpoch());
    }
    QSet<qint64> used;
    for (const JournalEntry& e : std::as_const(evidence.entries)) {
        const std::optional<Checkpoint> c = db.checkpointCovering(e.seq);
        if (!c)
            throw remote::Error(QStringLiteral("No signed checkpoint covers entry %1").arg(e.seq));
        if (!used.contains(c->seq)) {
            used.insert(c->seq);
            evidence.checkpoints.append(*c);
        }
    }
}

} // namespace

QString reasonMeaning(qint64 reason)
{
    switch (reason) {
    case 1:
        return QStringLiteral("Mensaje visualizado");
    case 2:
        return QStringLiteral("Documento descargado");
    case 3:
        return QStringLiteral("Documento reabierto (copia local)");
    case 4:
        return QStringLiteral("Inicio de sesión");
    case 5:
        return QStringLiteral("Salida del programa");
    }
    return QStringLiteral("Motivo desconocido (%1)").arg(reason);
}

Evidence gatherEvidence(Database& db, const EvidenceRequest& request, const ServerKey* key)
{
    Evidence evidence;
    evidence.made = QDateTime::currentDateTimeUtc();
    evidence.request = request;
    QList<int> numbers;
    if (request.message) {
        const EvidenceMessage message = messageFor(db, *request.message);
        evidence.mailbox = db.messageRecord(*request.message)->mailbox;
        evidence.messages.append(message);
    } else {
        evidence.mailbox = request.mailbox;
    }
    const std::optional<Mailbox> mailbox = db.mailbox(evidence.mailbox);
    if (!mailbox)
        throw remote::Error(QStringLiteral("There is no mailbox %1").arg(evidence.mailbox));
    evidence.owner = mailbox->owner;
    evidence.community = mailbox->community;
    evidence.communityName = db.communityName(mailbox->community);
    evidence.entries = entriesFor(db, request);
    if (!request.message) {
        for (const JournalEntry& e : std::as_const(evidence.entries)) {
            if (e.message > 0 && !numbers.contains(int(e.message)))
                numbers.append(int(e.message));
        }
        std::sort(numbers.begin(), numbers.end());
        for (int number : std::as_const(numbers))
            evidence.messages.append(messageFor(db, number));
    }
    const ChainState chain = db.chainState();
    evidence.migratedThrough = chain.migratedThrough;
    evidence.migratedAt = chain.migratedAt;
    evidence.publicKey = key ? key->publicKey() : chain.publicKey;
    gatherCheckpoints(db, evidence, key);
    gatherLinks(db, evidence);
    return evidence;
}

QJsonObject Evidence::toJson() const
{
    QJsonObject scope;
    if (request.message) {
        scope.insert(QStringLiteral("message"), *request.message);
    } else {
        scope.insert(QStringLiteral("mailbox"), request.mailbox);
        if (request.from.isValid())
            scope.insert(QStringLiteral("from"), request.from.toMSecsSinceEpoch());
        if (request.until.isValid())
            scope.insert(QStringLiteral("until"), request.until.toMSecsSinceEpoch());
    }
    QJsonArray messageList, entryList, linkList, checkpointList;
    for (const EvidenceMessage& m : messages)
        messageList.append(messageJson(m));
    for (const JournalEntry& e : entries)
        entryList.append(entryJson(e));
    for (const ChainLink& l : links)
        linkList.append(
            QJsonObject{{QStringLiteral("seq"), l.seq}, {QStringLiteral("contentHash"), hex(l.contentHash)}});
    for (const Checkpoint& c : checkpoints)
        checkpointList.append(checkpointJson(c));
    return QJsonObject{
        {QStringLiteral("format"), Format},
        {QStringLiteral("made"), made.toMSecsSinceEpoch()},
        {QStringLiteral("scope"), scope},
        {QStringLiteral("community"),
         QJsonObject{{QStringLiteral("number"), community}, {QStringLiteral("name"), communityName}}},
        {QStringLiteral("mailbox"),
         QJsonObject{{QStringLiteral("code"), mailbox}, {QStringLiteral("owner"), owner}}},
        {QStringLiteral("messages"), messageList},
        {QStringLiteral("entries"), entryList},
        {QStringLiteral("links"), linkList},
        {QStringLiteral("checkpoints"), checkpointList},
        {QStringLiteral("publicKey"), hex(publicKey)},
        {QStringLiteral("chain"),
         QJsonObject{{QStringLiteral("migratedThrough"), migratedThrough},
                     {QStringLiteral("migratedAt"), migratedAt.toMSecsSinceEpoch()}}},
        {QStringLiteral("pages"),
         QJsonObject{{QStringLiteral("length"), pagesLength}, {QStringLiteral("sha256"), hex(pagesSha256)}}},
    };
}

Evidence Evidence::fromJson(const QJsonObject& object)
{
    const JsonReader r(object);
    if (object.value(QStringLiteral("format")).toString() != Format)
        throw remote::Error(QStringLiteral("The data is not a tamarel-server evidence report's"));
    Evidence e;
    e.made = fromMs(r.integer("made"));
    const JsonReader scope(r.object("scope"), QStringLiteral("scope"));
    if (scope.has("message")) {
        e.request.message = int(scope.integer("message"));
    } else {
        e.request.mailbox = scope.text("mailbox");
        if (scope.has("from"))
            e.request.from = fromMs(scope.integer("from"));
        if (scope.has("until"))
            e.request.until = fromMs(scope.integer("until"));
    }
    const JsonReader community(r.object("community"), QStringLiteral("community"));
    e.community = int(community.integer("number"));
    e.communityName = community.text("name");
    const JsonReader mailbox(r.object("mailbox"), QStringLiteral("mailbox"));
    e.mailbox = mailbox.text("code");
    e.owner = mailbox.text("owner");
    const auto each = [&](const char* name, const auto& read) {
        const QJsonArray list = r.array(name);
        for (qsizetype i = 0; i < list.size(); ++i) {
            const QString where = QStringLiteral("%1[%2]").arg(QLatin1String(name)).arg(i);
            read(JsonReader::element(list[i], where), where);
        }
    };
    each("messages",
         [&](const QJsonObject& o, const QString& w) { e.messages.append(messageFromJson(o, w)); });
    each("entries", [&](const QJsonObject& o, const QString& w) { e.entries.append(entryFromJson(o, w)); });
    each("links", [&](const QJsonObject& o, const QString& w) {
        const JsonReader link(o, w);
        e.links.append({link.integer("seq"), link.bytes("contentHash", JournalChain::HashSize)});
    });
    each("checkpoints",
         [&](const QJsonObject& o, const QString& w) { e.checkpoints.append(checkpointFromJson(o, w)); });
    e.publicKey = r.bytes("publicKey", JournalChain::PublicKeySize);
    const JsonReader chain(r.object("chain"), QStringLiteral("chain"));
    e.migratedThrough = chain.integer("migratedThrough");
    e.migratedAt = fromMs(chain.integer("migratedAt"));
    const JsonReader pages(r.object("pages"), QStringLiteral("pages"));
    e.pagesLength = pages.integer("length");
    e.pagesSha256 = pages.bytes("sha256", JournalChain::HashSize);
    return e;
}

QStringList checkEvidence(const Evidence& evidence)
{
    QStringList problems;
    QMap<qint64, QByteArray> contents; // place -> content hash
    QMap<qint64, const JournalEntry*> listed;
    for (const JournalEntry& e : evidence.entries) {
        const QByteArray content = JournalChain::contentHash(e);
        if (JournalChain::link(e.previousHash, content) != e.hash)
            problems << QStringLiteral("entry %1: content changed (its hash does not match)").arg(e.seq);
        contents.insert(e.seq, content);
        listed.insert(e.seq, &e);
    }
    for (const ChainLink& l : evidence.links)
        contents.insert(l.seq, l.contentHash);
    QMap<qint64, const Checkpoint*> checkpoints;
    for (const Checkpoint& c : evidence.checkpoints) {
        checkpoints.insert(c.seq, &c);
        if (!ServerKey::verify(evidence.publicKey, JournalChain::checkpointMessage(c), c.signature))
            problems << QStringLiteral("checkpoint at entry %1: signature invalid").arg(c.seq);
    }
    // From each entry along the links to the first checkpoint at or after it.
    for (const JournalEntry& e : evidence.entries) {
        const auto target = checkpoints.lowerBound(e.seq);
        if (target == checkpoints.cend()) {
            problems << QStringLiteral("entry %1: no signed checkpoint covers it").arg(e.seq);
            continue;
        }
        QByteArray hash = e.hash;
        for (qint64 place = e.seq + 1; place <= target.key() && !hash.isEmpty(); ++place) {
            if (!contents.contains(place)) {
                problems << QStringLiteral("entry %1: the link at entry %2 is missing").arg(e.seq).arg(place);
                hash.clear();
                break;
            }
            const auto next = listed.constFind(place);
            if (next != listed.cend() && (*next)->previousHash != hash)
                problems
                    << QStringLiteral("entry %1: it does not link to entry %2").arg(place).arg(place - 1);
            hash = JournalChain::link(hash, contents.value(place));
        }
        if (!hash.isEmpty() && hash != (*target)->hash)
            problems << QStringLiteral(
                            "entry %1: the chain from it does not lead to the checkpoint at entry %2")
                            .arg(e.seq)
                            .arg(target.key());
    }
    problems.removeDuplicates();
    return problems;
}

} // namespace msgserver
