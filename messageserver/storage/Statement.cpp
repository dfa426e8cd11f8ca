/*
 * Defines which QVariant values count as SQL NULL, and the generic Statement that runs SQL through
 * QtSql's driver for any engine. QtSqlStatement prepares once, forward-only, and turns a failed
 * prepare or exec into DatabaseError.
 */
#include "messageserver/storage/Statement.h"

#include "messageserver/storage/DatabaseError.h"

#include <QDateTime>
#include <QSqlError>

namespace msgserver {

bool isNullValue(const QVariant& value)
{
    // An empty or null QVariant, or a null string, null bytes or an invalid time; an empty but
    // non-null string is not null.
    if (value.isNull())
        return true;
    switch (value.typeId()) {
    case QMetaType::QString:
        return static_cast<const QString*>(value.constData())->isNull();
    case QMetaType::QByteArray:
        return static_cast<const QByteArray*>(value.constData())->isNull();
    case QMetaType::QDateTime:
        return !static_cast<const QDateTime*>(value.constData())->isValid();
    default:
        return false;
    }
}

QtSqlStatement::QtSqlStatement(QSqlDatabase& db, const QString& sql) : m_query(db)
{
    // Forward-only, so the driver needn't keep rows already read.
    m_query.setForwardOnly(true);
    if (!m_query.prepare(sql))
        throw DatabaseError(QStringLiteral("Storage error: %1").arg(sqlErrorText(m_query.lastError())));
}

void QtSqlStatement::exec(const QVariantList& values)
{
    for (int i = 0; i < values.size(); ++i)
        m_query.bindValue(i, values[i]);
    if (m_query.exec())
        return;
    // The error is taken first, then finish() ends the query's read, so the failed statement holds
    // no snapshot.
    const QSqlError error = m_query.lastError();
    m_query.finish();
    throw DatabaseError(QStringLiteral("Storage error: %1").arg(sqlErrorText(error)));
}

} // namespace msgserver
