/*
 * Wraps one prepared SQLite statement behind the Statement interface: exec() binds positional
 * values and steps once, next() hands out that first row before stepping any further, and value()
 * converts columns the way QtSql's SQLite driver does. The three flags record whether a row is
 * waiting, whether the statement is on a row, and whether it has ended; finish() resets all three
 * and the statement. Every SQLite failure becomes a DatabaseError carrying SQLite's last message.
 */
#include "messageserver/storage/SqliteStatement.h"

#include "messageserver/storage/DatabaseError.h"

#include <QDateTime>

#include <sqlite3.h>

namespace msgserver {

namespace {

int bindText(sqlite3_stmt* statement, int place, const QString& text)
{
    // The length is given in bytes of UTF-16, and SQLITE_TRANSIENT makes SQLite copy the text,
    // since the QString may be temporary.
    return sqlite3_bind_text16(statement, place, text.utf16(), int(text.size() * sizeof(char16_t)),
                               SQLITE_TRANSIENT);
}

} // namespace

void failOnSqlite(sqlite3* handle, const QString& what)
{
    throw DatabaseError(
        QStringLiteral("Storage error: %1: %2").arg(what, QString::fromUtf8(sqlite3_errmsg(handle))));
}

SqliteStatement::SqliteStatement(sqlite3* handle, const QString& sql) : m_handle(handle)
{
    const QByteArray text = sql.toUtf8();
    const char* rest = nullptr;
    // The length counts the terminating zero, so rest points just past the first statement, or at
    // the end of the text.
    if (sqlite3_prepare_v3(m_handle, text.constData(), int(text.size() + 1), SQLITE_PREPARE_PERSISTENT,
                           &m_statement, &rest) != SQLITE_OK)
        failOnSqlite(m_handle, QStringLiteral("cannot prepare the statement"));
    // A null statement means the text held no SQL at all; anything after the first statement means
    // there were several. Both are refused, and the statement is finalized first.
    if (!m_statement || !QByteArray(rest).trimmed().isEmpty()) {
        sqlite3_finalize(m_statement);
        throw DatabaseError(QStringLiteral("Storage error: not one statement: %1").arg(sql));
    }
}

SqliteStatement::~SqliteStatement()
{
    sqlite3_finalize(m_statement);
}

void SqliteStatement::bind(int place, const QVariant& value)
{
    int result = SQLITE_OK;
    // Null in the sense isNullValue uses, so a null QString or an invalid QDateTime is stored as
    // NULL.
    if (isNullValue(value)) {
        result = sqlite3_bind_null(m_statement, place);
    } else {
        switch (value.typeId()) {
        case QMetaType::QByteArray: {
            const auto* bytes = static_cast<const QByteArray*>(value.constData());
            result = sqlite3_bind_blob(m_statement, place, bytes->constData(), int(bytes->size()),
                                       SQLITE_TRANSIENT);
            break;
        }
        case QMetaType::Int:
        // Bool is stored as the integer 0 or 1.
        case QMetaType::Bool:
            result = sqlite3_bind_int(m_statement, place, value.toInt());
            break;
        // UInt goes to 64 bits, since values above INT_MAX don't fit a 32-bit bind.
        case QMetaType::UInt:
        case QMetaType::LongLong:
            result = sqlite3_bind_int64(m_statement, place, value.toLongLong());
            break;
        case QMetaType::Double:
            result = sqlite3_bind_double(m_statement, place, value.toDouble());
            break;
        case QMetaType::QDateTime:
            // Times are stored as ISO 8601 text with milliseconds.
            result = bindText(m_statement, place, value.toDateTime().toString(Qt::ISODateWithMs));
            break;
        case QMetaType::QString:
            result = bindText(m_statement, place, *static_cast<const QString*>(value.constData()));
            break;
        default:
            // Any other type is stored as its text form.
            result = bindText(m_statement, place, value.toString());
            break;
        }
    }
    if (result != SQLITE_OK)
        failOnSqlite(m_handle, QStringLiteral("cannot bind value %1").arg(place));
}

void SqliteStatement::exec(const QVariantList& values)
{
    // Resets any earlier run first, so a statement left mid-rows is reused cleanly.
    finish();
    // Clearing the bindings first leaves no value from the last run in a place.
    sqlite3_clear_bindings(m_statement);
    // A count mismatch is refused before anything is bound.
    if (sqlite3_bind_parameter_count(m_statement) != values.size())
        throw DatabaseError(QStringLiteral("Storage error: the statement takes %1 values, not %2")
                                .arg(sqlite3_bind_parameter_count(m_statement))
                                .arg(values.size()));
    for (qsizetype i = 0; i < values.size(); ++i)
        bind(int(i + 1), values[i]);
    const int step = sqlite3_step(m_statement);
    if (step == SQLITE_ROW) {
        // The first row has already been stepped onto; next() returns it without stepping.
        m_firstRowWaiting = true;
        m_done = false;
        return;
    }
    // A statement without rows leaves m_done true, as finish() set it, so next() returns false.
    if (step == SQLITE_DONE)
        return;
    sqlite3_reset(m_statement); // keeps the step's error as SQLite's last word
    failOnSqlite(m_handle, QStringLiteral("running the statement"));
}

bool SqliteStatement::next()
{
    if (m_firstRowWaiting) {
        m_firstRowWaiting = false;
        m_onRow = true;
        return true;
    }
    // After the end the statement is not stepped again.
    if (m_done)
        return m_onRow = false;
    const int step = sqlite3_step(m_statement);
    m_onRow = step == SQLITE_ROW;
    m_done = !m_onRow;
    if (step == SQLITE_ROW || step == SQLITE_DONE)
        return m_onRow;
    // A failure while reading the rows: an error, so that a list cut short
    // is never taken for the whole.
    sqlite3_reset(m_statement);
    failOnSqlite(m_handle, QStringLiteral("reading the rows"));
}

QVariant SqliteStatement::value(int column) const
{
    // No row or a column out of range gives an invalid QVariant.
    if (!m_onRow || column < 0 || column >= sqlite3_column_count(m_statement))
        return QVariant();
    switch (sqlite3_column_type(m_statement, column)) {
    case SQLITE_INTEGER:
        return QVariant(qlonglong(sqlite3_column_int64(m_statement, column)));
    case SQLITE_FLOAT:
        return QVariant(sqlite3_column_double(m_statement, column));
    case SQLITE_BLOB:
        return QVariant(QByteArray(static_cast<const char*>(sqlite3_column_blob(m_statement, column)),
                                   sqlite3_column_bytes(m_statement, column)));
    case SQLITE_NULL:
        // NULL comes back as a null QVariant of type QString, as QtSql's SQLite driver gives it.
        return QVariant(QMetaType::fromType<QString>());
    default:
        // Text is read as UTF-16; the byte count halved is the number of QChars.
        return QVariant(QString(reinterpret_cast<const QChar*>(sqlite3_column_text16(m_statement, column)),
                                sqlite3_column_bytes16(m_statement, column) / qsizetype(sizeof(QChar))));
    }
}

int SqliteStatement::numRowsAffected() const
{
    // Counts the rows changed by the last statement that finished on this handle, not only this
    // statement's.
    return sqlite3_changes(m_handle);
}

void SqliteStatement::finish()
{
    sqlite3_reset(m_statement);
    m_firstRowWaiting = m_onRow = false;
    m_done = true;
}

} // namespace msgserver
