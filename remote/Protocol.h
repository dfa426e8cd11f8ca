#pragma once

#include "remote/DataType.h"
#include "remote/Error.h"

#include <QCborArray>
#include <QCborMap>
#include <QList>
#include <QString>

// The messages of the wire protocol (docs/protocol.md), shared by client and
// server. Every decode function checks shape and types and throws
// remote::Error on anything else.
namespace remote::protocol {

constexpr int Version = 1;
constexpr qint64 MaxFrameBeforeLogin = 1 << 20;     // 1 MiB
constexpr qint64 MaxFrame = qint64(256) << 20;      // 256 MiB: documents of 100 MB and more
constexpr qint64 MaxRequestFrame = qint64(1) << 20; // what a client may send once logged in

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
    bool resumed = false;    // server: whether that session continues
};

struct Call {
    QString method; // "TServerMethods2.ValidarBuzon"
    QList<Param> params;
};

struct CallResult {
    QList<Param> params;     // output, input-output and result parameters
    QByteArray sessionToken; // set when the call opened a session
};

struct RowSet {
    QList<FieldDescriptor> fields;
    QCborArray rows; // each row an array with one value per field
};

enum class Kind { Hello, Call, Result, Fetch, Rows, Error, Bye };

Kind kindOf(const QCborValue& message);

QCborMap encode(const Hello& hello);
QCborMap encode(const Call& call);
QCborMap encode(const CallResult& result);
QCborMap encodeFetch(const QString& provider);
QCborMap encode(const RowSet& rows);
QCborMap encodeError(ErrorCode code, const QString& message);
QCborMap encodeBye();

Hello decodeHello(const QCborValue& message);
Call decodeCall(const QCborValue& message);
CallResult decodeResult(const QCborValue& message);
QString decodeFetch(const QCborValue& message);
RowSet decodeRows(const QCborValue& message);
// The error as a ServerError carrying its code; a missing code reads as an
// unknown one.
ServerError decodeError(const QCborValue& message);

QString directionName(Direction direction);

} // namespace remote::protocol
