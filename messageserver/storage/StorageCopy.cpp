/*
 * Copies every table in a fixed list, in list order, from one database into another that must
 * start empty. Before anything is read, run refuses when source and target have the same path, and
 * when either database holds a table outside the list. It then opens one read view on the source
 * and, inside it, one transaction on the target. In there it checks that the target is empty and
 * copies each table through copyTable, which reads in key order, one page of rows at a time. After
 * each table the dialect may continue a numbered column, and the optional callback gets the
 * table's row count.
 */
#include "messageserver/storage/StorageCopy.h"

#include "messageserver/storage/StorageConnection.h"
#include "wire/Error.h"

#include <QSet>
#include <QSqlField>
#include <QSqlRecord>

namespace msgserver {

namespace {

// Comma-separated list for SQL text, e.g. {"document", "seq"} gives "document, seq".
QString joined(const QStringList& columns)
{
    return columns.join(QStringLiteral(", "));
}

// One "?" per bound value: 3 gives "?, ?, ?", and 0 gives an empty string.
QString placeholders(qsizetype count)
{
    QStringList marks;
    for (qsizetype i = 0; i < count; ++i)
        marks << QStringLiteral("?");
    return joined(marks);
}

// Pages of document pieces are 4 MiB, whatever a document's size.
const QList<StorageCopy::Table>& tables()
{
    // The list order is the copy order. Each entry gives name, key, pageRows and numbered, and
    // startsWithRows is left at false unless set; here only journal_chain and journal_log set it.
    static const QList<StorageCopy::Table> list = {
        {"communities", {QStringLiteral("number")}, 1000, nullptr},
        {"administrator", {QStringLiteral("cod_admin")}, 1000, nullptr},
        {"mailboxes", {QStringLiteral("code")}, 1000, nullptr},
        {"document_files", {QStringLiteral("id")}, 1000, "id"},
        {"document_chunks", {QStringLiteral("document"), QStringLiteral("seq")}, 16, nullptr},
        {"messages", {QStringLiteral("cod_mensaje")}, 1000, "cod_mensaje"},
        {"notices", {QStringLiteral("id")}, 1000, "id"},
        {"journal", {QStringLiteral("id")}, 1000, "id"},
        {"journal_chain", {QStringLiteral("id")}, 1000, nullptr, true},
        {"journal_checkpoints", {QStringLiteral("seq")}, 1000, nullptr},
        {"journal_log", {QStringLiteral("id")}, 1000, nullptr, true},
        {"journal_heads", {QStringLiteral("size")}, 1000, nullptr},
        {"sessions", {QStringLiteral("token_hash")}, 1000, nullptr},
    };
    return list;
}

} // namespace

void StorageCopy::run(const std::function<void(const QString&, qint64)>& copied)
{
    // Only the two path strings are compared, and the check comes before any database is touched.
    if (m_from.path() == m_to.path())
        throw remote::Error(QStringLiteral("The source and the target are the same database"));
    checkTablesKnown();
    // The target transaction runs inside the source view, so every table is read from the same
    // snapshot; a throw from any step leaves through both lambdas.
    m_from.readView([&] {
        m_to.transaction([&] {
            // Emptiness is checked inside the same transaction that does the writes.
            checkTargetEmpty();
            for (const Table& table : tables()) {
                const qint64 rows = copyTable(table);
                if (table.numbered) {
                    // The dialect may return an empty statement for a table, and then nothing
                    // runs.
                    const QString sql = m_to.dialect().continueNumbering(QString::fromLatin1(table.name),
                                                                         QString::fromLatin1(table.numbered));
                    if (!sql.isEmpty())
                        m_to.run(sql);
                }
                // An empty std::function is the default, so the callback is skipped unless one was
                // given.
                if (copied)
                    copied(QString::fromLatin1(table.name), rows);
            }
        });
    });
}

// A table this copy does not know would be left behind without a word: a
// schema that grew one must grow the list above too.
void StorageCopy::checkTablesKnown()
{
    // schema_version passes the check but is not in tables(), so it is never copied.
    QSet<QString> known = {QStringLiteral("schema_version")};
    for (const Table& table : tables())
        known.insert(QString::fromLatin1(table.name));
    for (StorageConnection* db : {&m_from, &m_to}) {
        for (const QString& name : db->m_db.tables()) {
            // SQLite's own internal tables carry the sqlite_ prefix and are ignored.
            if (!known.contains(name) && !name.startsWith(QStringLiteral("sqlite_")))
                throw remote::Error(
                    QStringLiteral("%1 has a table that copy does not know: %2").arg(db->path(), name));
        }
    }
}

void StorageCopy::checkTargetEmpty()
{
    for (const Table& table : tables()) {
        // These tables are skipped because copyTable empties them itself before filling them.
        if (table.startsWithRows)
            continue;
        // LIMIT 1 means at most one row is read, however large the table.
        if (m_to.run(QStringLiteral("SELECT 1 FROM %1 LIMIT 1").arg(QString::fromLatin1(table.name))).next())
            throw remote::Error(QStringLiteral("%1 is not empty (its table %2 has rows): copy fills only an "
                                               "empty database")
                                    .arg(m_to.path(), QString::fromLatin1(table.name)));
    }
}

// Reads the table page by page in the order of its key, and writes each row
// with the same values, its own numbers included.
qint64 StorageCopy::copyTable(const Table& table)
{
    const QString name = QString::fromLatin1(table.name);
    // Columns are listed in the target's order. The source must have the same number of columns
    // and every one of those names, though it may list them in another order; values are selected
    // by name, so the order does not matter.
    const QSqlRecord target = m_to.m_db.record(name);
    const QSqlRecord source = m_from.m_db.record(name);
    QStringList columns;
    for (int i = 0; i < target.count(); ++i)
        columns << target.fieldName(i);
    if (source.count() != target.count() ||
        !std::all_of(columns.cbegin(), columns.cend(), [&](const QString& c) { return source.contains(c); }))
        throw remote::Error(QStringLiteral("The table %1 has other columns in %2 than in %3")
                                .arg(name, m_from.path(), m_to.path()));

    const QString select = QStringLiteral("SELECT %1 FROM %2").arg(joined(columns), name);
    // For example, a single key id with 1000 rows per page gives " ORDER BY id LIMIT 1000".
    const QString order = QStringLiteral(" ORDER BY %1 LIMIT %2").arg(joined(table.key)).arg(table.pageRows);
    // A compound key compares row values, e.g. "(document, seq) > (?, ?)", which follows the same
    // order as ORDER BY on those columns.
    const QString after =
        table.key.size() == 1
            ? QStringLiteral(" WHERE %1 > ?").arg(table.key.first())
            : QStringLiteral(" WHERE (%1) > (%2)").arg(joined(table.key), placeholders(table.key.size()));
    const QString insert = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                               .arg(name, joined(columns), placeholders(columns.size()));
    // Positions of the key columns within the selected columns, used to pick the last key out of a
    // page.
    QList<int> keyColumns;
    for (const QString& k : table.key)
        keyColumns << int(columns.indexOf(k));
    // The row a fresh database starts with is removed, so the copied one can take its place.
    if (table.startsWithRows)
        m_to.run(QStringLiteral("DELETE FROM %1").arg(name));

    qint64 rows = 0;
    QVariantList lastKey;
    for (;;) {
        QList<QVariantList> page;
        {
            // The first page has no WHERE clause and no bound values, because lastKey is still
            // empty.
            auto q = m_from.run(select + (lastKey.isEmpty() ? QString() : after) + order, lastKey);
            while (q.next()) {
                QVariantList values;
                for (int i = 0; i < columns.size(); ++i)
                    values << q.value(i);
                page << values;
            }
        }
        // The whole page is read first, and the source query goes out of scope at the closing
        // brace, before any insert runs.
        for (const QVariantList& values : page)
            m_to.run(insert, values);
        rows += page.size();
        // A short page ends the loop. With 2000 rows and pages of 1000, the pages hold 1000, 1000
        // and then 0 rows, and 2000 is returned.
        if (page.size() < table.pageRows)
            return rows;
        // The next page starts after the key of this page's last row.
        lastKey.clear();
        for (int i : keyColumns)
            lastKey << page.last().at(i);
    }
}

} // namespace msgserver
