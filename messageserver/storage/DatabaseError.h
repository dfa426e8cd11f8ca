#pragma once

#include "wire/Error.h"

#include <QSqlError>

namespace msgserver {

// A failure that the database or its driver reported. Its text may name
// tables, constraints or the database server's address: it is for the
// administrator (the command's output, the server's log), while a peer hears
// only that the server could not use its database.
class DatabaseError : public remote::Error {
public:
    using remote::Error::Error;
};

// What the database or its driver said, or, when it said nothing (a driver
// whose connection is gone may not), what kind of failure it was.
inline QString sqlErrorText(const QSqlError& error)
{
    const QString text = error.text().trimmed();
    if (!text.isEmpty())
        return text;
    const QString code = error.nativeErrorCode().isEmpty()
                             ? QString()
                             : QStringLiteral(" (code %1)").arg(error.nativeErrorCode());
    switch (error.type()) {
    case QSqlError::ConnectionError:
        return QStringLiteral("the connection to the database failed, and the driver gave no reason") + code;
    case QSqlError::StatementError:
        return QStringLiteral("the database refused the statement, and the driver gave no reason") + code;
    case QSqlError::TransactionError:
        return QStringLiteral("the transaction failed, and the driver gave no reason") + code;
    default:
        return QStringLiteral("the driver gave no reason (the connection to the database may be lost)") +
               code;
    }
}

} // namespace msgserver
