#pragma once

#include "messageserver/storage/Statement.h"

#include <QByteArray>
#include <QList>
#include <vector>

struct pg_conn;
struct pg_result;

namespace msgserver {

class PostgresStatement;

// One connection to PostgreSQL as its statements share it: a statement
// whose rows are still being read holds the connection until they end or
// it is finished, which the next statement or command on the connection
// does first.
struct PostgresLink {
    pg_conn* connection = nullptr;
    PostgresStatement* reading = nullptr;
    int prepared = 0; // names the connection's statements

    void finishReading();
    // Runs a statement without values or rows: transactions and savepoints.
    // Throws DatabaseError.
    void execute(const char* sql);
};

// A statement on libpq's own interface, prepared once on the server. Values
// go in and come out as QtSql's PostgreSQL driver has them (the stores read
// rows the same either way), but as parameters rather than as text spliced
// into an EXECUTE, which both ends would format and parse again at every
// run; bytes and integers travel in their binary form. Rows are read one by
// one as they arrive, so a document's pieces are never all in memory.
class PostgresStatement : public Statement {
public:
    // Throws DatabaseError when the server refuses the statement.
    PostgresStatement(PostgresLink& link, const QString& sql);
    ~PostgresStatement() override;
    PostgresStatement(const PostgresStatement&) = delete;
    PostgresStatement& operator=(const PostgresStatement&) = delete;

    void exec(const QVariantList& values) override;
    bool next() override;
    QVariant value(int column) const override;
    int numRowsAffected() const override { return m_affected; }
    void finish() override;
    // Another statement takes the connection: the rows not yet read end,
    // the one in hand stays.
    void stopReading();

    // The statement with `?` placeholders numbered as PostgreSQL's `$1`,
    // `$2`..., outside quoted texts and names.
    static QByteArray numberPlaceholders(const QString& sql);

private:
    void describe();
    void bind(int place, const QVariant& value);
    void ended(pg_result* last);

    PostgresLink& m_link;
    QByteArray m_name;
    QList<unsigned> m_parameterTypes;
    QList<unsigned> m_columnTypes;
    bool m_binaryRows = false; // every column has a binary form read here
    // One run's values as libpq takes them; the buffers hold converted ones.
    std::vector<const char*> m_values;
    std::vector<int> m_lengths;
    std::vector<int> m_formats;
    std::vector<QByteArray> m_buffers;
    pg_result* m_row = nullptr;
    bool m_firstRowWaiting = false; // exec() read it
    bool m_onRow = false;
    int m_affected = 0;
};

} // namespace msgserver
