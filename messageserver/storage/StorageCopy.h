#pragma once

#include <QString>
#include <QStringList>
#include <functional>

namespace msgserver {

class StorageConnection;

// Copies everything one database holds into another that holds nothing yet:
// communities, mailboxes, messages with their documents, the journal and the
// sessions, each row with its own numbers, so that the journal and the
// message numbers read the same afterwards. The source is read on one
// consistent view (a server may go on using it); the target is written in
// one transaction, so that a failure leaves it as empty as it was. Either
// may be a SQLite file or a PostgreSQL database.
class StorageCopy {
public:
    StorageCopy(StorageConnection& from, StorageConnection& to) : m_from(from), m_to(to) {}

    // Told the rows of each table once it is copied. Throws remote::Error,
    // with the target untouched.
    void run(const std::function<void(const QString& table, qint64 rows)>& copied = {});

    // A table in an order that the references allow, with its key, by which
    // it is read in pages, the rows of a page, and the column whose numbers
    // the engine hands out, if any. A table that every database starts
    // with a row in (the journal chain's head) has that row replaced: the
    // target counts as empty while its other tables are.
    struct Table {
        const char* name;
        QStringList key;
        int pageRows;
        const char* numbered;
        bool startsWithRows = false;
    };

private:
    void checkTablesKnown();
    void checkTargetEmpty();
    qint64 copyTable(const Table& table);

    StorageConnection& m_from;
    StorageConnection& m_to;
};

} // namespace msgserver
