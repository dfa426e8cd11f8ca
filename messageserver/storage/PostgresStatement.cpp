/*
 * Runs prepared statements on one libpq connection that several statements share. The constructor
 * numbers the `?` placeholders and prepares the statement under a name counted on the link. It
 * then asks the server which parameter and column types it inferred. exec() binds each value, in
 * binary where the type allows and as text otherwise, sends the statement, and turns on single-row
 * mode so that next() pulls one row result at a time. PostgresLink::reading marks the one
 * statement whose rows are still arriving. Every new prepare, execute() or exec() first drains
 * that statement, because libpq takes no new command while results are pending.
 */
#include "messageserver/storage/PostgresStatement.h"

#include "messageserver/storage/DatabaseError.h"

#include <QDateTime>
#include <QtEndian>

#include <cmath>
#include <cstring>
#include <limits>

#include <libpq-fe.h>

namespace msgserver {

namespace {

// PostgreSQL's numbers for the types read and written here (pg_type).
enum TypeOid : unsigned {
    BoolOid = 16,
    ByteaOid = 17,
    NameOid = 19,
    Int8Oid = 20,
    Int2Oid = 21,
    Int4Oid = 23,
    TextOid = 25,
    OidOid = 26,
    Float4Oid = 700,
    Float8Oid = 701,
    BpcharOid = 1042,
    VarcharOid = 1043,
    NumericOid = 1700,
};

// bind() passes these with length 1, so a binary bool parameter is the single byte 0 or 1 that
// each points at.
const char* const BinaryFalse = "\0";
const char* const BinaryTrue = "\1";

// What PostgreSQL said, without its trailing line end.
QString said(const char* message)
{
    return QString::fromUtf8(message).trimmed();
}

[[noreturn]] void refused(const QString& what)
{
    throw DatabaseError(QStringLiteral("Storage error: %1").arg(what));
}

// Throws the result's failure, if it is one, and frees it then; a result
// that is no failure stays the caller's.
void failOn(pg_conn* connection, PGresult* result)
{
    // A null result counts as a fatal failure, and its message is then read from the connection
    // instead of from the result.
    const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    // A row read in single-row mode is a success, so a row is never taken for a failure.
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_SINGLE_TUPLE)
        return;
    const QString message = said(result ? PQresultErrorMessage(result) : PQerrorMessage(connection));
    // The result is freed before throwing because the caller never sees it again; PQclear accepts
    // null.
    PQclear(result);
    refused(message.isEmpty() ? QStringLiteral("the database refused the statement and gave no reason")
                              : message);
}

// The results a connection still has for its last statement, dropped.
void drain(pg_conn* connection)
{
    // libpq gives null once the command's last result has been read, and until then the connection
    // takes no new command.
    while (PGresult* rest = PQgetResult(connection))
        PQclear(rest);
}

// The type QtSql's driver gives a column of this type, for its nulls.
QMetaType qtTypeOf(unsigned type)
{
    // A NULL column still yields a QVariant of the type the driver would give, so callers that
    // convert it get the same type whether or not the column is null.
    switch (type) {
    case BoolOid:
        return QMetaType::fromType<bool>();
    case Int8Oid:
        return QMetaType::fromType<qlonglong>();
    case Int2Oid:
    case Int4Oid:
    case OidOid:
        return QMetaType::fromType<int>();
    case Float4Oid:
    case Float8Oid:
    case NumericOid:
        return QMetaType::fromType<double>();
    case ByteaOid:
        return QMetaType::fromType<QByteArray>();
    default:
        return QMetaType::fromType<QString>();
    }
}

// fromBinary decodes only these types. A column of any other type (numeric, oid, a date) makes
// describe() ask for the whole result as text, because libpq takes one result format for all
// columns.
bool readsBinary(unsigned type)
{
    switch (type) {
    case BoolOid:
    case ByteaOid:
    case NameOid:
    case Int8Oid:
    case Int2Oid:
    case Int4Oid:
    case TextOid:
    case Float4Oid:
    case Float8Oid:
    case BpcharOid:
    case VarcharOid:
        return true;
    default:
        return false;
    }
}

// An IEEE number in network order, as PostgreSQL sends float4 and float8.
template <typename Number, typename Bits> double floatFrom(const char* data)
{
    // The bytes are read as an unsigned integer of the same width, and memcpy reinterprets those
    // bits as the float. For example, float4 bytes 3F 80 00 00 give the bits 0x3F800000, which is
    // 1.0.
    const Bits bits = qFromBigEndian<Bits>(data);
    Number number;
    std::memcpy(&number, &bits, sizeof number);
    return double(number);
}

QVariant fromBinary(unsigned type, const char* data, int length)
{
    // A binary value of an unexpected width yields an invalid QVariant rather than reading past
    // the data.
    const auto has = [length](int size) {
        return length == size;
    };
    switch (type) {
    case BoolOid:
        return has(1) ? QVariant(data[0] != 0) : QVariant();
    case Int2Oid:
        return has(2) ? QVariant(int(qFromBigEndian<qint16>(data))) : QVariant();
    case Int4Oid:
        return has(4) ? QVariant(int(qFromBigEndian<qint32>(data))) : QVariant();
    case Int8Oid:
        return has(8) ? QVariant(qlonglong(qFromBigEndian<qint64>(data))) : QVariant();
    case Float4Oid:
        return has(4) ? QVariant(floatFrom<float, quint32>(data)) : QVariant();
    case Float8Oid:
        return has(8) ? QVariant(floatFrom<double, quint64>(data)) : QVariant();
    case ByteaOid:
        return QVariant(QByteArray(data, length));
    default:
        return QVariant(QString::fromUtf8(data, length));
    }
}

double doubleFromText(const char* text)
{
    if (qstrcmp(text, "NaN") == 0)
        return std::numeric_limits<double>::quiet_NaN();
    if (qstrcmp(text, "Infinity") == 0)
        return std::numeric_limits<double>::infinity();
    if (qstrcmp(text, "-Infinity") == 0)
        return -std::numeric_limits<double>::infinity();
    return QByteArray(text).toDouble();
}

// Dates and times, which no table here holds, come back as their text.
QVariant fromText(unsigned type, const char* text, int length)
{
    switch (type) {
    case BoolOid:
        // PostgreSQL writes a bool as text 't' or 'f'.
        return QVariant(text[0] == 't');
    case Int8Oid:
        // A text that does not parse gives 0, as QByteArray's conversions do.
        return QVariant(QByteArray(text, length).toLongLong());
    case Int2Oid:
    case Int4Oid:
    case OidOid:
        return QVariant(QByteArray(text, length).toInt());
    case Float4Oid:
    case Float8Oid:
    case NumericOid:
        return QVariant(doubleFromText(text));
    case ByteaOid: {
        size_t size = 0;
        // A bytea in text form comes escaped. PQunescapeBytea allocates the raw bytes, which are
        // copied here and then freed with PQfreemem. A null return yields an invalid value.
        unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &size);
        if (!bytes)
            return QVariant();
        QByteArray value(reinterpret_cast<const char*>(bytes), qsizetype(size));
        PQfreemem(bytes);
        return QVariant(value);
    }
    default:
        return QVariant(QString::fromUtf8(text, length));
    }
}

QByteArray doubleAsText(double number)
{
    // This mirrors doubleFromText, so non-finite doubles go through both ways. max_digits10 (17
    // digits) makes every finite double read back exactly.
    if (std::isnan(number))
        return QByteArrayLiteral("NaN");
    if (std::isinf(number))
        return number > 0 ? QByteArrayLiteral("Infinity") : QByteArrayLiteral("-Infinity");
    return QByteArray::number(number, 'g', std::numeric_limits<double>::max_digits10);
}

// A value as the text PostgreSQL reads for a parameter of any type.
QByteArray asText(const QVariant& value)
{
    // A parameter sent as text is parsed by the server into the parameter's type, so each value
    // only needs a spelling that the server accepts.
    switch (value.typeId()) {
    case QMetaType::QString:
        return static_cast<const QString*>(value.constData())->toUtf8();
    case QMetaType::QByteArray:
        // A bytea in PostgreSQL's hex input form: the bytes 0x01 0xFF become \x01ff.
        return "\\x" + static_cast<const QByteArray*>(value.constData())->toHex();
    case QMetaType::Bool:
        return value.toBool() ? QByteArrayLiteral("true") : QByteArrayLiteral("false");
    case QMetaType::Double:
        return doubleAsText(value.toDouble());
    case QMetaType::QDateTime:
        return value.toDateTime().toUTC().toString(Qt::ISODateWithMs).toUtf8();
    default:
        return value.toString().toUtf8();
    }
}

// Only integer QVariants go in binary to an int4 or int8 parameter; a string or a double bound to
// one goes as text for the server to parse.
bool isInteger(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return true;
    default:
        return false;
    }
}

} // namespace

void PostgresLink::finishReading()
{
    if (reading)
        reading->stopReading();
}

void PostgresLink::execute(const char* sql)
{
    if (!connection)
        refused(QStringLiteral("no connection to the database"));
    finishReading();
    PGresult* result = PQexec(connection, sql);
    failOn(connection, result);
    // failOn returned, so this is a success result and it is still this function's to free.
    PQclear(result);
}

// As QtSql's driver numbers them: the statements here hold no comments,
// dollar quotes or backslash escapes, which this does not skip.
QByteArray PostgresStatement::numberPlaceholders(const QString& sql)
{
    // Work is done on the UTF-8 bytes: multibyte sequences hold no byte below 0x80, so a quote or
    // `?` byte here is always that character. For example, "b = ? AND c = '?'" becomes "b = $1 AND
    // c = '?'".
    const QByteArray text = sql.toUtf8();
    QByteArray numbered;
    numbered.reserve(text.size() + text.size() / 4);
    char quote = 0;
    int place = 0;
    for (const char c : text) {
        if (quote) {
            if (c == quote)
                quote = 0; // a doubled quote closes and opens again
            numbered += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            numbered += c;
        } else if (c == '?') {
            numbered += '$' + QByteArray::number(++place);
        } else {
            numbered += c;
        }
    }
    return numbered;
}

PostgresStatement::PostgresStatement(PostgresLink& link, const QString& sql) : m_link(link)
{
    if (!m_link.connection)
        refused(QStringLiteral("no connection to the database"));
    // PQprepare is a new command, so another statement's unread rows are dropped first.
    m_link.finishReading();
    // The link's counter keeps names distinct on one connection; the third statement prepared on a
    // link ends in _3.
    m_name = "tamarel_" + QByteArray::number(++m_link.prepared);
    PGresult* prepared =
        PQprepare(m_link.connection, m_name.constData(), numberPlaceholders(sql).constData(), 0, nullptr);
    failOn(m_link.connection, prepared);
    PQclear(prepared);
    describe();
}

PostgresStatement::~PostgresStatement()
{
    // Besides freeing the row, this clears the link's reading pointer if it points here, so the
    // link never keeps a destroyed statement.
    finish();
}

// The parameters' types as the server took them, so that bytes and
// integers can go in their binary forms, and the columns', so that rows
// come back in theirs where each has one.
void PostgresStatement::describe()
{
    PGresult* description = PQdescribePrepared(m_link.connection, m_name.constData());
    failOn(m_link.connection, description);
    for (int i = 0; i < PQnparams(description); ++i)
        m_parameterTypes << PQparamtype(description, i);
    // A single column without a binary reader here sends the whole result as text.
    m_binaryRows = true;
    for (int i = 0; i < PQnfields(description); ++i) {
        m_columnTypes << PQftype(description, i);
        m_binaryRows = m_binaryRows && readsBinary(m_columnTypes.back());
    }
    PQclear(description);
    // The slots are sized once. bind() overwrites them on every exec(), and m_buffers keeps
    // converted bytes alive until the statement is sent.
    const size_t count = size_t(m_parameterTypes.size());
    m_values.resize(count);
    m_lengths.resize(count);
    m_formats.resize(count);
    m_buffers.resize(count);
}

void PostgresStatement::bind(int place, const QVariant& value)
{
    const auto at = size_t(place);
    const auto take = [this, at](const char* data, qsizetype length, int format) {
        m_values[at] = data;
        m_lengths[at] = int(length);
        m_formats[at] = format;
    };
    // libpq takes a null value pointer as SQL NULL, whatever the length and format.
    if (isNullValue(value))
        return take(nullptr, 0, 0);
    const unsigned type = m_parameterTypes[place];
    if (type == ByteaOid && value.typeId() == QMetaType::QByteArray) {
        // The bytes as they are: no copy, no hex for the server to undo.
        const auto* bytes = static_cast<const QByteArray*>(value.constData());
        // The pointer points into the QVariant held by exec()'s list, which lives until
        // PQsendQueryPrepared has taken the bytes.
        return take(bytes->constData(), bytes->size(), 1);
    }
    if (type == BoolOid && value.typeId() == QMetaType::Bool)
        return take(value.toBool() ? BinaryTrue : BinaryFalse, 1, 1);
    QByteArray& buffer = m_buffers[at];
    const qlonglong number = value.toLongLong();
    if (type == Int8Oid && isInteger(value)) {
        buffer.resize(8);
        qToBigEndian<qint64>(number, buffer.data());
        return take(buffer.constData(), buffer.size(), 1);
    }
    // An int4 value out of 32-bit range, such as 3000000000, falls to text. The server then parses
    // it and refuses it, rather than a truncated binary value going through.
    if (type == Int4Oid && isInteger(value) && number >= std::numeric_limits<qint32>::min() &&
        number <= std::numeric_limits<qint32>::max()) {
        buffer.resize(4);
        qToBigEndian<qint32>(qint32(number), buffer.data());
        return take(buffer.constData(), buffer.size(), 1);
    }
    // Anything else goes as text, held in this slot's buffer until the send.
    buffer = asText(value);
    take(buffer.constData(), buffer.size(), 0);
}

void PostgresStatement::exec(const QVariantList& values)
{
    // This ends the previous run of this statement and any other statement still reading before
    // the new command goes out.
    finish();
    m_link.finishReading();
    if (values.size() != m_parameterTypes.size())
        refused(QStringLiteral("the statement takes %1 values, not %2")
                    .arg(m_parameterTypes.size())
                    .arg(values.size()));
    for (qsizetype i = 0; i < values.size(); ++i)
        bind(int(i), values[i]);
    m_affected = 0;
    // Result format 1 (binary) is asked for only when describe() found every column readable in
    // binary.
    if (!PQsendQueryPrepared(m_link.connection, m_name.constData(), int(values.size()), m_values.data(),
                             m_lengths.data(), m_formats.data(), m_binaryRows ? 1 : 0))
        refused(said(PQerrorMessage(m_link.connection)));
    // Single-row mode must be set right after sending and before any result is read. It is used
    // only for statements that return columns.
    if (!m_columnTypes.isEmpty() && !PQsetSingleRowMode(m_link.connection)) {
        drain(m_link.connection);
        refused(QStringLiteral("cannot read the statement's rows one by one"));
    }
    // The first result is either a row, kept until next() hands it out, or the end: a command
    // result, an empty TUPLES_OK when no row matched, or a failure.
    PGresult* first = PQgetResult(m_link.connection);
    if (first && PQresultStatus(first) == PGRES_SINGLE_TUPLE) {
        m_row = first;
        m_firstRowWaiting = true;
        // From here on the connection belongs to this statement until its rows end or stopReading
        // drops them.
        m_link.reading = this;
        return;
    }
    // Draining comes before failOn so that the connection is free again even when failOn throws.
    drain(m_link.connection);
    failOn(m_link.connection, first);
    ended(first);
}

// The statement's last result: how many rows it changed.
void PostgresStatement::ended(PGresult* last)
{
    // PQcmdTuples gives the count as text, empty for commands that report none, which reads as 0;
    // an UPDATE of 3 rows gives 3.
    m_affected = last ? QByteArray(PQcmdTuples(last)).toInt() : 0;
    PQclear(last);
}

bool PostgresStatement::next()
{
    if (m_firstRowWaiting) {
        m_firstRowWaiting = false;
        m_onRow = true;
        return true;
    }
    PQclear(m_row);
    m_row = nullptr;
    m_onRow = false;
    // The rows ended, another statement stopped them, or no exec() ran: there is nothing more to
    // read.
    if (m_link.reading != this)
        return false;
    PGresult* result = PQgetResult(m_link.connection);
    if (result && PQresultStatus(result) == PGRES_SINGLE_TUPLE) {
        m_row = result;
        m_onRow = true;
        return true;
    }
    // The rows' end, or a failure while reading them: an error, so that a
    // list cut short is never taken for the whole.
    m_link.reading = nullptr;
    drain(m_link.connection);
    failOn(m_link.connection, result);
    ended(result);
    return false;
}

QVariant PostgresStatement::value(int column) const
{
    if (!m_onRow || column < 0 || column >= m_columnTypes.size())
        return QVariant();
    const unsigned type = m_columnTypes[column];
    // Each single-row result holds exactly one row, row 0.
    if (PQgetisnull(m_row, 0, column))
        return QVariant(qtTypeOf(type));
    const char* data = PQgetvalue(m_row, 0, column);
    const int length = PQgetlength(m_row, 0, column);
    return m_binaryRows ? fromBinary(type, data, length) : fromText(type, data, length);
}

void PostgresStatement::finish()
{
    // Unlike stopReading, finish() keeps nothing: the row in hand is freed as well.
    PQclear(m_row);
    m_row = nullptr;
    m_firstRowWaiting = m_onRow = false;
    stopReading();
}

// The row in hand stays readable; the next ones are dropped.
void PostgresStatement::stopReading()
{
    // Only the statement that holds the link drains it; another statement's rows are left alone.
    if (m_link.reading != this)
        return;
    m_link.reading = nullptr;
    drain(m_link.connection);
}

} // namespace msgserver
