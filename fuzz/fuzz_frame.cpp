// Bytes from a peer: a stream of frames cut into pieces as the network may
// deliver them, or one payload, decoded as the client and the server do.
// The first byte chooses: an even byte is followed by one payload, an odd
// byte by a stream that arrives in pieces of 1 + byte / 2 bytes.

#include "FuzzSupport.h"
#include "wire/DataType.h"
#include "wire/Error.h"
#include "wire/Frame.h"
#include "wire/Protocol.h"
#include "wire/RowStream.h"

#include <QCborArray>
#include <QCborMap>

using namespace remote;
using namespace FuzzSupport;
namespace protocol = remote::protocol;

namespace {

// Inputs are small; a small limit lets the fuzzer reach the refusal too.
constexpr qint64 FrameLimit = 4096;

struct Reading {
    QList<QByteArray> payloads;
    bool refused = false;

    bool operator==(const Reading& o) const { return payloads == o.payloads && refused == o.refused; }
};

Reading readStream(const QByteArray& stream, qsizetype piece)
{
    Reading reading;
    FrameReader reader(FrameLimit);
    try {
        for (qsizetype at = 0; at < stream.size(); at += piece) {
            reader.append(stream.mid(at, piece));
            while (const auto payload = reader.next())
                reading.payloads.append(*payload);
        }
    } catch (const Error&) {
        reading.refused = true;
    }
    return reading;
}

QByteArray cbor(const QCborMap& map)
{
    return QCborValue(map).toCbor();
}

// What one decoder accepts, we encode; that encoding must travel in a frame,
// decode again and encode to the same bytes: a message is never changed by
// passing through.
template <typename Decode, typename Encode>
void roundTrip(const QCborValue& message, Decode decode, Encode encode, const char* what)
{
    QCborMap once;
    try {
        once = encode(decode(message));
    } catch (const Error&) {
        return;
    }
    QCborMap twice;
    try {
        const QByteArray frame = encodeFrame(once);
        twice = encode(decode(decodePayload(frame.mid(4))));
    } catch (const Error& e) {
        require(false, what, e.what());
    }
    require(cbor(once) == cbor(twice), what, "encodes differently after a round trip");
}

// A value that a peer may send for a declared type reads as that type, and
// goes back on the wire as the same value.
void checkValue(DataType type, const QCborValue& value)
{
    QVariant read;
    try {
        read = fromWire(type, value);
    } catch (const Error&) {
        return;
    }
    try {
        require(fromWire(type, toWire(type, read)) == read, "value", "changes on its way back");
    } catch (const Error& e) {
        require(false, "value read from the wire cannot be sent back:", e.what());
    }
}

void checkValues(const QCborValue& message)
{
    try {
        for (const protocol::Param& p : protocol::decodeCall(message).params)
            checkValue(p.type, p.value);
    } catch (const Error&) {
    }
}

void decodeMessage(const QByteArray& payload)
{
    QCborValue message;
    try {
        message = decodePayload(payload);
        // Reading the type in place agrees with reading the whole message.
        const protocol::Kind kind = protocol::kindOf(message);
        require(protocol::kindOfPayload(payload) == kind, "message type", "read otherwise in place");
    } catch (const Error&) {
    }
    if (message.isUndefined())
        return;
    // Every decoder sees every message, whatever type it names: a peer may lie.
    roundTrip(
        message, protocol::decodeHello, [](const protocol::Hello& h) { return protocol::encode(h); },
        "hello");
    roundTrip(
        message, protocol::decodeCall, [](const protocol::Call& c) { return protocol::encode(c); }, "call");
    roundTrip(
        message, protocol::decodeResult, [](const protocol::CallResult& r) { return protocol::encode(r); },
        "result");
    roundTrip(message, protocol::decodeFetch, protocol::encodeFetch, "fetch");
    roundTrip(message, protocol::decodeRowsHeader, protocol::encodeRowsHeader, "rows");
    roundTrip(message, protocol::decodeEnd, protocol::encodeEnd, "end");
    roundTrip(
        message, protocol::decodeHeadRequest,
        [](const protocol::HeadRequest& r) { return protocol::encode(r); }, "head request");
    roundTrip(
        message, protocol::decodeHeadAnswer,
        [](const protocol::HeadAnswer& h) { return protocol::encode(h); }, "head");
    roundTrip(
        message, protocol::decodeError,
        [](const ServerError& e) { return protocol::encodeError(e.code(), e.message()); }, "error");
    checkValues(message);
}

// The frames of an answer to a fetch, read as the client reads them. What is
// read whole, written again and read again, is the same rows.
void readAnswer(const QList<QByteArray>& payloads)
{
    protocol::RowSetSink sink;
    protocol::RowStreamReader reader(sink);
    try {
        for (const QByteArray& payload : payloads) {
            if (reader.finished())
                return;
            reader.take(payload);
        }
    } catch (const Error&) {
        return;
    }
    if (!reader.finished())
        return;
    const QByteArray again = protocol::encodeRowSet(sink.result);
    FrameReader frames(protocol::MaxAnswerFrame);
    frames.append(again);
    protocol::RowSetSink second;
    protocol::RowStreamReader secondReader(second);
    try {
        while (const auto payload = frames.next())
            secondReader.take(*payload);
    } catch (const Error& e) {
        require(false, "rows written again cannot be read:", e.what());
    }
    require(secondReader.finished() && second.result.rows == sink.result.rows, "rows",
            "change when written and read again");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray rest = bytesOf(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        decodeMessage(rest);
        return 0;
    }
    // However the stream is cut, the reader hands out the same frames.
    const Reading reading = readStream(rest, 1 + data[0] / 2);
    require(reading == readStream(rest, std::max<qsizetype>(1, rest.size())), "frame reader",
            "reads differently when the stream is cut otherwise");
    for (const QByteArray& payload : reading.payloads)
        decodeMessage(payload);
    readAnswer(reading.payloads);
    return 0;
}
