#pragma once

#include "wire/DataType.h"
#include "wire/Error.h"
#include "wire/TransparencyLog.h"

#include <QCborArray>
#include <QCborMap>
#include <QList>
#include <QString>
#include <optional>

// The messages of the wire protocol (docs/protocol.md), shared by client and
// server. Every decode function checks shape and types and throws
// remote::Error on anything else.
namespace remote::protocol {

constexpr int Version = 2;
constexpr qint64 MaxRequestFrame = qint64(1) << 20; // what a client may send
constexpr qint64 MaxAnswerFrame = qint64(32) << 20; // what a server may send in one frame
constexpr qint64 ChunkSize = qint64(256) << 10;     // a document's bytes per chunk frame
constexpr qint64 BatchSize = qint64(64) << 10;      // rows per batch frame, in bytes, about
constexpr qint64 MaxDocumentSize = qint64(1) << 30; // 1 GiB
constexpr qsizetype MaxRequestName = 64;            // bytes of a call's `request`
// A `head` answer holds the head and two proofs of at most MaxProofHashes
// hashes each: a client reads no more than this for it.
constexpr qint64 MaxHeadFrame = qint64(16) << 10;

enum class Direction { Input, Output, InputOutput, Result };

struct Param {
    QString name;
    DataType type = DataType::WideString;
    Direction direction = Direction::Input;
    QCborValue value;
};

struct FieldDescriptor {
    QString name;
    DataType type = DataType::WideString;
    int size = 0;
    bool required = false;
    bool readOnly = false;
};

struct Hello {
    int version = Version;
    QByteArray sessionToken; // client: the session to continue; empty for none
    bool resumed = false;    // server: whether that session continues (encodeServerHello)
};

struct Call {
    QString method; // "TServerMethods2.ValidarBuzon"
    QList<Param> params;
    // The client's name for the call, by which it may ask later what became
    // of it (docs/protocol.md, "Accesses given up on"); empty for none.
    QByteArray request = QByteArray();
};

struct CallResult {
    QList<Param> params;     // output, input-output and result parameters
    QByteArray sessionToken; // set when the call opened a session
};

// A whole answer to a fetch held in memory: small answers and tests.
struct RowSet {
    QList<FieldDescriptor> fields;
    QCborArray rows; // each row an array with one value per field
};

// What a signed-in client asks of the journal's head: the proof that it
// extends the head of `from` entries that the client checked before, and,
// with `receipt`, the proof that joins the head of that many entries that a
// receipt holds to it (docs/protocol.md, "The journal's head").
struct HeadRequest {
    qint64 from = 0;
    qint64 receipt = 0; // 0: none
};

// The journal's signed head as the server answers it.
struct HeadAnswer {
    bool present = false; // false while the server has signed no head
    QByteArray publicKey;
    tlog::TreeHead head;
    QList<QByteArray> proof;
    // The consistency proof between the receipt's head and this one, from the
    // smaller to the larger; nothing when none was asked for or the server
    // could not make it.
    std::optional<QList<QByteArray>> receiptProof = std::nullopt;
};

enum class Kind { Hello, Call, Result, Fetch, Rows, Batch, Chunk, End, Error, Bye, Ping, Pong, Head };

// The type of a message; throws for anything that is not a known one.
Kind kindOf(const QCborValue& message);
// The same, read from an encoded payload without decoding the rest of it.
Kind kindOfPayload(const QByteArray& payload);

// The client's hello: the version and the session to continue, if any.
QCborMap encode(const Hello& hello);
// The server's answer to it: the version and whether the session continues.
QCborMap encodeServerHello(bool resumed);
QCborMap encode(const Call& call);
QCborMap encode(const CallResult& result);
QCborMap encodeFetch(const QString& provider);
QCborMap encodeRowsHeader(const QList<FieldDescriptor>& fields);
QCborMap encodeEnd(qint64 rowCount);
QCborMap encodeError(ErrorCode code, const QString& message);
QCborMap encodeBye();
QCborMap encodePing();
QCborMap encodePong();
QCborMap encode(const HeadRequest& request);
QCborMap encode(const HeadAnswer& answer);

Hello decodeHello(const QCborValue& message);
Call decodeCall(const QCborValue& message);
CallResult decodeResult(const QCborValue& message);
QString decodeFetch(const QCborValue& message);
QList<FieldDescriptor> decodeRowsHeader(const QCborValue& message);
qint64 decodeEnd(const QCborValue& message);
// The error as a ServerError carrying its code; a missing code reads as an
// unknown one.
ServerError decodeError(const QCborValue& message);
HeadRequest decodeHeadRequest(const QCborValue& message);
HeadAnswer decodeHeadAnswer(const QCborValue& message);

QString directionName(Direction direction);

} // namespace remote::protocol
