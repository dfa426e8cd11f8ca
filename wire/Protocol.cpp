/*
 * Turns the protocol's messages into CBOR maps with a text "type" key and reads them back,
 * refusing any map whose keys are missing or of the wrong kind with a ProtocolError that begins
 * "Malformed message". Encoders build QCborMap values from the structs, leave out optional keys
 * when they are empty or zero, and add nothing else. Decoders take an already decoded QCborValue
 * and go through small checked accessors (member, text, integer, array, optionalBytes) that throw
 * on the first fault. kindOfPayload is the one reader that works on raw bytes: it finds the type
 * without decoding the rest of the payload.
 */
#include "wire/Protocol.h"

#include "wire/Error.h"

#include "wire/CborCursor.h"
#include "wire/CborWriter.h"

#include <limits>

namespace remote::protocol {

namespace {

// The key that names every message's kind; message() writes it and kindOf() reads it.
const QString kType = QStringLiteral("type");

struct KindName {
    Kind kind;
    const char16_t* name;
};

// Used both ways: message() looks up a kind's name and kindFromName() looks up a name's kind, so
// every Kind that is sent needs an entry here.
constexpr KindName kindNames[] = {
    {Kind::Hello, u"hello"}, {Kind::Call, u"call"},   {Kind::Result, u"result"}, {Kind::Fetch, u"fetch"},
    {Kind::Rows, u"rows"},   {Kind::Batch, u"batch"}, {Kind::Chunk, u"chunk"},   {Kind::End, u"end"},
    {Kind::Error, u"error"}, {Kind::Bye, u"bye"},     {Kind::Ping, u"ping"},     {Kind::Pong, u"pong"},
    {Kind::Head, u"head"},
};

// A linear, exact and case-sensitive match against the table; any name not in it is refused.
Kind kindFromName(QStringView name)
{
    for (const KindName& k : kindNames) {
        if (name == QStringView(k.name))
            return k.kind;
    }
    throw ProtocolError(QStringLiteral("Malformed message: unknown message type '%1'").arg(name));
}

// Indexed by Direction's underlying value, so the order must stay Input, Output, InputOutput,
// Result, as in the enum.
constexpr const char16_t* directionNames[] = {u"in", u"out", u"inout", u"result"};

[[noreturn]] void malformed(const QString& what)
{
    throw ProtocolError(QStringLiteral("Malformed message: %1").arg(what));
}

// Reached past the loop only for a kind with no table entry, which would give a map without a
// "type" key.
QCborMap message(Kind kind)
{
    for (const KindName& k : kindNames) {
        if (k.kind == kind)
            return QCborMap{{kType, QString::fromUtf16(k.name)}};
    }
    return QCborMap();
}

QCborMap asMap(const QCborValue& value, const QString& what)
{
    if (!value.isMap())
        malformed(what + QStringLiteral(" is not a map"));
    return value.toMap();
}

// QCborMap::value gives undefined for an absent key, so a key that is present with an explicit
// null passes this check.
QCborValue member(const QCborMap& map, const QString& key)
{
    const QCborValue value = map.value(key);
    if (value.isUndefined())
        malformed(QStringLiteral("'%1' is missing").arg(key));
    return value;
}

QString text(const QCborMap& map, const QString& key)
{
    const QCborValue value = member(map, key);
    if (!value.isString())
        malformed(QStringLiteral("'%1' is not a text").arg(key));
    return value.toString();
}

// Both bounds are inclusive; with low 0, a "from" of -1 is refused, and a non-integer value is
// refused before its range is looked at.
qint64 integer(const QCborMap& map, const QString& key, qint64 low, qint64 high)
{
    const QCborValue value = member(map, key);
    if (!value.isInteger() || value.toInteger() < low || value.toInteger() > high)
        malformed(QStringLiteral("'%1' is not an integer from %2 to %3").arg(key).arg(low).arg(high));
    return value.toInteger();
}

QCborArray array(const QCborMap& map, const QString& key)
{
    const QCborValue value = member(map, key);
    if (!value.isArray())
        malformed(QStringLiteral("'%1' is not an array").arg(key));
    return value.toArray();
}

// An absent key and an empty byte string read the same, as an empty QByteArray, which is why the
// encoders may leave out empty tokens.
QByteArray optionalBytes(const QCborMap& map, const QString& key)
{
    const QCborValue value = map.value(key);
    if (value.isUndefined())
        return QByteArray();
    if (!value.isByteArray())
        malformed(QStringLiteral("'%1' is not a byte string").arg(key));
    return value.toByteArray();
}

DataType dataType(const QCborMap& map)
{
    // text() throws first when "type" is missing or not a text, so the second message is only for
    // a text that names no known type.
    const auto type = typeFromName(text(map, QStringLiteral("type")));
    if (!type)
        malformed(QStringLiteral("unknown type '%1'").arg(map.value(QStringLiteral("type")).toString()));
    return *type;
}

Direction direction(const QCborMap& map)
{
    const QString name = text(map, QStringLiteral("dir"));
    // The matching index is the Direction value, by the order of directionNames.
    for (int i = 0; i < 4; ++i) {
        if (name == QStringView(directionNames[i]))
            return static_cast<Direction>(i);
    }
    malformed(QStringLiteral("unknown direction '%1'").arg(name));
}

QCborArray encodeParams(const QList<Param>& params)
{
    QCborArray list;
    for (const Param& p : params) {
        // The value is written as it is held, so the caller must already have given it the shape
        // that decodeParams checks through fromWire.
        list.append(QCborMap{{QStringLiteral("name"), p.name},
                             {QStringLiteral("type"), typeName(p.type)},
                             {QStringLiteral("dir"), directionName(p.direction)},
                             {QStringLiteral("value"), p.value}});
    }
    return list;
}

// Each value must be null or of the kind its declared type travels as.
QList<Param> decodeParams(const QCborArray& list)
{
    QList<Param> params;
    params.reserve(list.size());
    for (const QCborValue& item : list) {
        const QCborMap map = asMap(item, QStringLiteral("a parameter"));
        Param p;
        p.name = text(map, QStringLiteral("name"));
        p.type = dataType(map);
        p.direction = direction(map);
        // "value" must be present, even when null, since member() refuses an absent key.
        p.value = member(map, QStringLiteral("value"));
        fromWire(p.type, p.value);
        params.append(p);
    }
    return params;
}

} // namespace

QString directionName(Direction direction)
{
    // No bounds check: a direction outside the four enum values would read past the table.
    return QString::fromUtf16(directionNames[static_cast<int>(direction)]);
}

Kind kindOf(const QCborValue& value)
{
    return kindFromName(text(asMap(value, QStringLiteral("the message")), kType));
}

Kind kindOfPayload(const QByteArray& payload)
{
    // Only the top-level map is scanned; keys are read as texts of at most 64 bytes, and each
    // value after a key other than "type" is skipped.
    cbor::Cursor cursor(payload);
    qint64 left = cursor.enterMap();
    while (cursor.hasNext(left)) {
        if (cursor.nextMajor() != cbor::Text)
            malformed(QStringLiteral("a key that is not a text"));
        // The first "type" key decides; a "type" whose value is not a text ends the scan and is
        // reported as missing.
        if (cursor.readText(64) == "type") {
            if (cursor.nextMajor() != cbor::Text)
                break;
            return kindFromName(QString::fromUtf8(cursor.readText(64)));
        }
        cursor.skip();
    }
    malformed(QStringLiteral("'type' is missing"));
}

QCborMap encode(const Hello& hello)
{
    QCborMap map = message(Kind::Hello);
    map.insert(QStringLiteral("version"), hello.version);
    // The session key is left out when empty, which decodeHello reads back as an empty token.
    if (!hello.sessionToken.isEmpty())
        map.insert(QStringLiteral("session"), hello.sessionToken);
    return map;
}

QCborMap encodeServerHello(bool resumed)
{
    QCborMap map = message(Kind::Hello);
    // The server always answers with its own Version, whatever version the client sent.
    map.insert(QStringLiteral("version"), Version);
    map.insert(QStringLiteral("resumed"), resumed);
    return map;
}

QCborMap encode(const Call& call)
{
    QCborMap map = message(Kind::Call);
    map.insert(QStringLiteral("method"), call.method);
    map.insert(QStringLiteral("params"), encodeParams(call.params));
    if (!call.request.isEmpty())
        map.insert(QStringLiteral("request"), call.request);
    return map;
}

QCborMap encode(const CallResult& result)
{
    QCborMap map = message(Kind::Result);
    map.insert(QStringLiteral("params"), encodeParams(result.params));
    if (!result.sessionToken.isEmpty())
        map.insert(QStringLiteral("session"), result.sessionToken);
    return map;
}

QCborMap encodeFetch(const QString& provider)
{
    QCborMap map = message(Kind::Fetch);
    map.insert(QStringLiteral("provider"), provider);
    return map;
}

QCborMap encodeRowsHeader(const QList<FieldDescriptor>& descriptors)
{
    QCborArray fields;
    for (const FieldDescriptor& f : descriptors) {
        fields.append(QCborMap{{QStringLiteral("name"), f.name},
                               {QStringLiteral("type"), typeName(f.type)},
                               {QStringLiteral("size"), f.size},
                               {QStringLiteral("required"), f.required},
                               {QStringLiteral("readonly"), f.readOnly}});
    }
    QCborMap map = message(Kind::Rows);
    map.insert(QStringLiteral("fields"), fields);
    return map;
}

QCborMap encodeEnd(qint64 rowCount)
{
    QCborMap map = message(Kind::End);
    // RowStreamReader::end compares this count with the rows that actually arrived.
    map.insert(QStringLiteral("count"), rowCount);
    return map;
}

QCborMap encodeError(ErrorCode code, const QString& text)
{
    QCborMap map = message(Kind::Error);
    map.insert(QStringLiteral("code"), errorCodeName(code));
    map.insert(QStringLiteral("message"), text);
    return map;
}

QCborMap encodeBye()
{
    return message(Kind::Bye);
}

QCborMap encodePing()
{
    return message(Kind::Ping);
}

QCborMap encodePong()
{
    return message(Kind::Pong);
}

QCborMap encode(const HeadRequest& request)
{
    QCborMap map = message(Kind::Head);
    map.insert(QStringLiteral("from"), request.from);
    // A receipt of 0 means none and is not sent; decodeHeadRequest only accepts 1 or more when the
    // key is present, so the two sides agree.
    if (request.receipt > 0)
        map.insert(QStringLiteral("receipt"), request.receipt);
    return map;
}

namespace {

QCborArray hashArray(const QList<QByteArray>& hashes)
{
    QCborArray array;
    for (const QByteArray& h : hashes)
        array.append(h);
    return array;
}

QList<QByteArray> hashList(const QCborMap& map, const QString& key)
{
    const QCborArray hashes = array(map, key);
    // The hash count is checked before any hash is read, so an overlong list is refused early.
    if (hashes.size() > tlog::MaxProofHashes)
        malformed(QStringLiteral("'%1' is too long").arg(key));
    QList<QByteArray> list;
    for (const QCborValue& h : hashes) {
        // Each hash must be a byte string of exactly tlog::HashSize bytes.
        if (!h.isByteArray() || h.toByteArray().size() != tlog::HashSize)
            malformed(QStringLiteral("a hash of '%1' is not 32 bytes").arg(key));
        list.append(h.toByteArray());
    }
    return list;
}

} // namespace

QCborMap encode(const HeadAnswer& answer)
{
    QCborMap map = message(Kind::Head);
    // With no signed head the answer holds only its type; decodeHeadAnswer relies on "size" being
    // absent in that case.
    if (!answer.present)
        return map;
    map.insert(QStringLiteral("key"), answer.publicKey);
    map.insert(QStringLiteral("size"), answer.head.size);
    map.insert(QStringLiteral("time"), answer.head.timeMs);
    map.insert(QStringLiteral("root"), answer.head.root);
    map.insert(QStringLiteral("signature"), answer.head.signature);
    map.insert(QStringLiteral("proof"), hashArray(answer.proof));
    if (answer.receiptProof)
        map.insert(QStringLiteral("receiptProof"), hashArray(*answer.receiptProof));
    return map;
}

HeadRequest decodeHeadRequest(const QCborValue& value)
{
    const QCborMap map = asMap(value, QStringLiteral("a head request"));
    HeadRequest request;
    request.from = integer(map, QStringLiteral("from"), 0, std::numeric_limits<qint64>::max());
    if (map.contains(QStringLiteral("receipt")))
        request.receipt = integer(map, QStringLiteral("receipt"), 1, std::numeric_limits<qint64>::max());
    return request;
}

HeadAnswer decodeHeadAnswer(const QCborValue& value)
{
    const QCborMap map = asMap(value, QStringLiteral("a head"));
    HeadAnswer answer;
    // An answer without "size" decodes as not present, and every other key is ignored.
    if (!map.contains(QStringLiteral("size")))
        return answer;
    // Goes through optionalBytes, so an absent key yields an empty array and then fails this
    // exact-size check.
    const auto bytes = [&](const char* key, qsizetype size) {
        const QByteArray b = optionalBytes(map, QString::fromLatin1(key));
        if (b.size() != size)
            malformed(QStringLiteral("'%1' is not %2 bytes").arg(QLatin1String(key)).arg(size));
        return b;
    };
    answer.present = true;
    answer.publicKey = bytes("key", tlog::PublicKeySize);
    answer.head.size = integer(map, QStringLiteral("size"), 0, std::numeric_limits<qint64>::max());
    // Any 64-bit value is accepted for the time, negative included.
    answer.head.timeMs = integer(map, QStringLiteral("time"), std::numeric_limits<qint64>::min(),
                                 std::numeric_limits<qint64>::max());
    answer.head.root = bytes("root", tlog::HashSize);
    answer.head.signature = bytes("signature", tlog::SignatureSize);
    answer.proof = hashList(map, QStringLiteral("proof"));
    if (map.contains(QStringLiteral("receiptProof")))
        answer.receiptProof = hashList(map, QStringLiteral("receiptProof"));
    return answer;
}

Hello decodeHello(const QCborValue& value)
{
    // One decoder for both sides: a client's hello carries the session, and the server's carries
    // "resumed".
    const QCborMap map = asMap(value, QStringLiteral("hello"));
    Hello hello;
    hello.version = int(integer(map, QStringLiteral("version"), 0, std::numeric_limits<int>::max()));
    hello.sessionToken = optionalBytes(map, QStringLiteral("session"));
    if (hello.sessionToken.size() > 64)
        malformed(QStringLiteral("the session token is too long"));
    // An absent or non-Boolean "resumed" reads as false.
    hello.resumed = map.value(QStringLiteral("resumed")).toBool(false);
    return hello;
}

Call decodeCall(const QCborValue& value)
{
    const QCborMap map = asMap(value, QStringLiteral("call"));
    Call call;
    call.method = text(map, QStringLiteral("method"));
    call.params = decodeParams(array(map, QStringLiteral("params")));
    call.request = optionalBytes(map, QStringLiteral("request"));
    // The name may be at most MaxRequestName bytes; an empty or absent name means none.
    if (call.request.size() > MaxRequestName)
        malformed(QStringLiteral("the request's name is too long"));
    return call;
}

CallResult decodeResult(const QCborValue& value)
{
    const QCborMap map = asMap(value, QStringLiteral("result"));
    CallResult result;
    result.params = decodeParams(array(map, QStringLiteral("params")));
    // Unlike decodeHello, no length limit is put on the token here.
    result.sessionToken = optionalBytes(map, QStringLiteral("session"));
    return result;
}

QString decodeFetch(const QCborValue& value)
{
    return text(asMap(value, QStringLiteral("fetch")), QStringLiteral("provider"));
}

QList<FieldDescriptor> decodeRowsHeader(const QCborValue& value)
{
    const QCborMap map = asMap(value, QStringLiteral("rows"));
    QList<FieldDescriptor> fields;
    for (const QCborValue& item : array(map, QStringLiteral("fields"))) {
        const QCborMap f = asMap(item, QStringLiteral("a field"));
        FieldDescriptor field;
        field.name = text(f, QStringLiteral("name"));
        field.type = dataType(f);
        field.size = int(integer(f, QStringLiteral("size"), 0, std::numeric_limits<int>::max()));
        // Absent or non-Boolean flags read as false.
        field.required = f.value(QStringLiteral("required")).toBool(false);
        field.readOnly = f.value(QStringLiteral("readonly")).toBool(false);
        fields.append(field);
    }
    return fields;
}

qint64 decodeEnd(const QCborValue& value)
{
    return integer(asMap(value, QStringLiteral("end")), QStringLiteral("count"), 0,
                   std::numeric_limits<qint64>::max());
}

ServerError decodeError(const QCborValue& value)
{
    const QCborMap map = asMap(value, QStringLiteral("error"));
    const QCborValue code = map.value(QStringLiteral("code"));
    // A code that is absent or not a text gives an empty name, which errorCodeFromName maps to a
    // code; the message text, unlike the code, is required.
    const QString codeName = code.isString() ? code.toString() : QString();
    return ServerError(text(map, QStringLiteral("message")), errorCodeFromName(codeName), codeName);
}

} // namespace remote::protocol
