#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

namespace msgserver {

// What QtSql stores as NULL: an empty variant, or a null text, bytes or time.
bool isNullValue(const QVariant& value);

// A statement prepared once on a connection and run many times with
// positional values. exec() runs it up to its first row and throws
// DatabaseError when the database refuses it; next() throws it when a
// failure ends the rows early.
class Statement {
public:
    virtual ~Statement() = default;
    virtual void exec(const QVariantList& values) = 0;
    virtual bool next() = 0;
    virtual QVariant value(int column) const = 0;
    virtual int numRowsAffected() const = 0;
    // Done with the rows: the statement's read of the database ends.
    virtual void finish() = 0;
};

// Through QtSql's driver: any engine.
class QtSqlStatement : public Statement {
public:
    QtSqlStatement(QSqlDatabase& db, const QString& sql);
    void exec(const QVariantList& values) override;
    bool next() override { return m_query.next(); }
    QVariant value(int column) const override { return m_query.value(column); }
    int numRowsAffected() const override { return m_query.numRowsAffected(); }
    void finish() override { m_query.finish(); }

private:
    QSqlQuery m_query;
};

} // namespace msgserver
