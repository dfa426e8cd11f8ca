/*
 * Stores communities, the administrator record and mailboxes through StorageConnection. Each
 * method runs one parameterised SQL statement and turns its rows into plain values, Mailbox
 * structs or RowSets. The RowSets' field descriptors carry names that differ from the SQL columns,
 * so each record query must select its columns in the order recordFields lists them. Empty e-mail
 * addresses are stored as null.
 */
#include "messageserver/storage/CommunityStore.h"

#include "messageserver/storage/StorageConnection.h"
#include "messageserver/storage/StoredValues.h"

using remote::DataType;
using remote::protocol::FieldDescriptor;
using remote::protocol::RowSet;

namespace msgserver {

namespace {

QList<FieldDescriptor> recordFields(const QString& codeName, const QString& nameName)
{
    // Five descriptors, in the order recordSet reads the query's columns: code, name, information,
    // small logo and large logo. The name has length 60.
    return {
        {codeName, DataType::Integer, 0, true, false},
        {nameName, DataType::String, 60, true, false},
        {QStringLiteral("Informacion"), DataType::WideMemo, 0, false, false},
        {QStringLiteral("LogoMini"), DataType::Blob, 0, false, false},
        {QStringLiteral("LogoGrande"), DataType::Blob, 0, false, false},
    };
}

// A community's or the administrator's record, from a query of its five
// columns.
RowSet recordSet(StorageConnection::Query& q, const QString& codeName, const QString& nameName)
{
    RowSet set;
    set.fields = recordFields(codeName, nameName);
    while (q.next()) {
        // One CBOR array per row, in the fields' order. The code and name are read directly; the
        // last three columns go through the stored:: helpers.
        set.rows.append(QCborArray{q.value(0).toInt(), q.value(1).toString(), stored::textOrNull(q.value(2)),
                                   stored::bytesOrNull(q.value(3)), stored::bytesOrNull(q.value(4))});
    }
    return set;
}

// The trailing space lets a WHERE or ORDER BY clause follow. The column order is what mailboxOf
// reads by index.
const char* const mailboxColumns =
    "SELECT code, community, owner, language, password_hash, email FROM mailboxes ";

Mailbox mailboxOf(StorageConnection::Query& q)
{
    // Built positionally, so Mailbox's member order must match the column list.
    return Mailbox{q.value(0).toString(), q.value(1).toInt(),    q.value(2).toString(),
                   q.value(3).toString(), q.value(4).toString(), q.value(5).toString()};
}

// No address is stored as none, so that the notices' queries need not tell
// an empty one from a missing one.
QVariant emailOrNull(const QString& email)
{
    // A null QVariant of string type, bound as SQL NULL.
    return email.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(email);
}

} // namespace

void CommunityStore::addCommunity(int number, const QString& name, const QString& information)
{
    m_connection.run(QStringLiteral("INSERT INTO communities (number, name, information) VALUES (?, ?, ?)"),
                     {number, stored::notNull(name), stored::notNull(information)});
}

bool CommunityStore::hasCommunity(int number)
{
    // True when at least one row matches.
    return m_connection.run(QStringLiteral("SELECT 1 FROM communities WHERE number = ?"), {number}).next();
}

QList<int> CommunityStore::communities()
{
    QList<int> numbers;
    auto q = m_connection.run(QStringLiteral("SELECT number FROM communities ORDER BY number"));
    while (q.next())
        numbers.append(q.value(0).toInt());
    return numbers;
}

QString CommunityStore::communityName(int number)
{
    auto q = m_connection.run(QStringLiteral("SELECT name FROM communities WHERE number = ?"), {number});
    // An unknown number gives an empty QString.
    return q.next() ? q.value(0).toString() : QString();
}

void CommunityStore::setAdministrator(const QString& name, const QString& information)
{
    // Always key 1, so repeated calls update that one row. Only the name and the information
    // change; the logo columns keep their values.
    m_connection.run(
        QStringLiteral(
            "INSERT INTO administrator (cod_admin, name, information) VALUES (1, ?, ?) "
            "ON CONFLICT(cod_admin) DO UPDATE SET name = excluded.name, information = excluded.information"),
        {stored::notNull(name), stored::notNull(information)});
}

void CommunityStore::addMailbox(const Mailbox& m)
{
    m_connection.run(
        QStringLiteral("INSERT INTO mailboxes (code, community, owner, language, password_hash, email) "
                       "VALUES (?, ?, ?, ?, ?, ?)"),
        {m.code, m.community, m.owner, m.language, m.passwordHash, emailOrNull(m.email)});
}

std::optional<Mailbox> CommunityStore::mailbox(const QString& code)
{
    auto q = m_connection.run(QString::fromLatin1(mailboxColumns) + QStringLiteral("WHERE code = ?"), {code});
    // No row for the code gives nullopt.
    if (!q.next())
        return std::nullopt;
    return mailboxOf(q);
}

QList<Mailbox> CommunityStore::mailboxList(std::optional<int> community)
{
    // mailboxList(3) runs "… WHERE community = ? ORDER BY code" bound to 3. nullopt lists every
    // mailbox, ordered by code.
    const QString sql = QString::fromLatin1(mailboxColumns) +
                        (community ? QStringLiteral("WHERE community = ? ") : QString()) +
                        QStringLiteral("ORDER BY code");
    auto q = m_connection.run(sql, community ? QVariantList{*community} : QVariantList());
    QList<Mailbox> list;
    while (q.next())
        list.append(mailboxOf(q));
    return list;
}

void CommunityStore::setMailboxEmail(const QString& code, const QString& email)
{
    // Passing an empty address stores null, clearing it.
    m_connection.run(QStringLiteral("UPDATE mailboxes SET email = ? WHERE code = ?"),
                     {emailOrNull(email), code});
}

QStringList CommunityStore::mailboxesOf(int community)
{
    QStringList codes;
    auto q = m_connection.run(QStringLiteral("SELECT code FROM mailboxes WHERE community = ? ORDER BY code"),
                              {community});
    while (q.next())
        codes.append(q.value(0).toString());
    return codes;
}

void CommunityStore::setPasswordHash(const QString& code, const QString& hash)
{
    // An unknown code matches no row, and nothing here reports that.
    m_connection.run(QStringLiteral("UPDATE mailboxes SET password_hash = ? WHERE code = ?"), {hash, code});
}

RowSet CommunityStore::community(int number)
{
    auto q = m_connection.run(
        QStringLiteral(
            "SELECT number, name, information, logo_mini, logo_large FROM communities WHERE number = ?"),
        {number});
    // An unknown number gives a RowSet with its fields and no rows.
    return recordSet(q, QStringLiteral("Cod_Comunidad"), QStringLiteral("Nombre_Comunidad"));
}

RowSet CommunityStore::administrator()
{
    auto q = m_connection.run(QStringLiteral("SELECT cod_admin, name, information, logo_mini, logo_large "
                                             "FROM administrator ORDER BY cod_admin"));
    // Same record layout, with the administrator's own field names for code and name.
    return recordSet(q, QStringLiteral("cod_admin"), QStringLiteral("Nombre"));
}

} // namespace msgserver
