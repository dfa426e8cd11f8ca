#include "messageserver/Database.h"

#include "remote/Error.h"

#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

// The migrations live in the static library's resources, which must be
// registered by hand.
static void registerMigrations()
{
    Q_INIT_RESOURCE(messageserver);
}

using remote::DataType;
using remote::protocol::FieldDescriptor;
using remote::protocol::RowSet;

namespace msgserver {

namespace {

[[noreturn]] void fail(const QString& what, const QSqlError& error)
{
    throw remote::Error(QStringLiteral("%1: %2").arg(what, error.text()));
}

// Prepares and runs a statement with positional values.
QSqlQuery run(QSqlDatabase& db, const QString& sql, const QVariantList& values = {})
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(sql))
        fail(QStringLiteral("Storage error"), query.lastError());
    for (const QVariant& v : values)
        query.addBindValue(v);
    if (!query.exec())
        fail(QStringLiteral("Storage error"), query.lastError());
    return query;
}

qint64 toStored(const QDateTime& time)
{
    return time.toMSecsSinceEpoch();
}

QDateTime fromStored(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
}

// A null QString would be stored as NULL.
QString notNull(const QString& text)
{
    return text.isNull() ? QStringLiteral("") : text;
}

QCborValue textOrNull(const QVariant& v)
{
    return v.isNull() ? QCborValue(nullptr) : QCborValue(v.toString());
}

QCborValue bytesOrNull(const QVariant& v)
{
    return v.isNull() ? QCborValue(nullptr) : QCborValue(v.toByteArray());
}

const QList<FieldDescriptor>& messageFields()
{
    static const QList<FieldDescriptor> fields = {
        {QStringLiteral("Cod_Mensaje"), DataType::Integer, 0, true, false},
        {QStringLiteral("Buzon"), DataType::String, 10, false, false},
        {QStringLiteral("Asunto"), DataType::String, 100, true, false},
        {QStringLiteral("Mensaje"), DataType::WideMemo, 0, false, false},
        {QStringLiteral("Generado"), DataType::Timestamp, 0, true, false},
        {QStringLiteral("TipoDoc"), DataType::WideString, 25, false, false},
        {QStringLiteral("Finca"), DataType::String, 40, false, false},
        {QStringLiteral("Empleado"), DataType::String, 40, true, false},
        {QStringLiteral("Documento"), DataType::String, 90, false, false},
        {QStringLiteral("Leido"), DataType::Boolean, 0, true, false},
        {QStringLiteral("NumAccesos"), DataType::LargeInt, 0, false, true},
    };
    return fields;
}

QList<FieldDescriptor> recordFields(const QString& codeName, const QString& nameName)
{
    return {
        {codeName, DataType::Integer, 0, true, false},
        {nameName, DataType::String, 60, true, false},
        {QStringLiteral("Informacion"), DataType::WideMemo, 0, false, false},
        {QStringLiteral("LogoMini"), DataType::Blob, 0, false, false},
        {QStringLiteral("LogoGrande"), DataType::Blob, 0, false, false},
    };
}

// One file per schema version, applied in order.
const QStringList migrationFiles = {QStringLiteral("001_initial.sql")};

} // namespace

Database::Database(const QString& path)
    : m_connectionName(QStringLiteral("tamarel-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    registerMigrations();
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    m_db.setDatabaseName(path);
    if (!m_db.open())
        fail(QStringLiteral("Cannot open the database %1").arg(path), m_db.lastError());
    run(m_db, QStringLiteral("PRAGMA journal_mode=WAL"));
    run(m_db, QStringLiteral("PRAGMA synchronous=FULL"));
    run(m_db, QStringLiteral("PRAGMA foreign_keys=ON"));
    run(m_db, QStringLiteral("PRAGMA busy_timeout=5000"));
    migrate();
}

Database::~Database()
{
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connectionName);
}

void Database::transaction(const std::function<void()>& work)
{
    // Nested calls join the outermost transaction.
    if (m_transactionDepth > 0) {
        ++m_transactionDepth;
        try {
            work();
        } catch (...) {
            --m_transactionDepth;
            throw;
        }
        --m_transactionDepth;
        return;
    }
    if (!m_db.transaction())
        fail(QStringLiteral("Cannot start a transaction"), m_db.lastError());
    m_transactionDepth = 1;
    try {
        work();
    } catch (...) {
        m_transactionDepth = 0;
        m_db.rollback();
        throw;
    }
    m_transactionDepth = 0;
    if (!m_db.commit())
        fail(QStringLiteral("Cannot commit"), m_db.lastError());
}

void Database::migrate()
{
    run(m_db, QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"));
    QSqlQuery q = run(m_db, QStringLiteral("SELECT MAX(version) FROM schema_version"));
    const int current = q.next() ? q.value(0).toInt() : 0;
    if (current > SchemaVersion)
        throw remote::Error(QStringLiteral("The database has schema version %1; this server knows up to %2")
                                .arg(current)
                                .arg(SchemaVersion));
    for (int version = current + 1; version <= SchemaVersion; ++version) {
        QFile file(QStringLiteral(":/messageserver/sql/") + migrationFiles[version - 1]);
        if (!file.open(QIODevice::ReadOnly))
            throw remote::Error(QStringLiteral("Migration %1 is missing").arg(version));
        const QString script = QString::fromUtf8(file.readAll());
        transaction([&] {
            for (const QString& statement : script.split(u';')) {
                QString sql;
                for (const QString& line : statement.split(u'\n')) {
                    if (!line.trimmed().startsWith(QStringLiteral("--")))
                        sql += line + u'\n';
                }
                if (!sql.trimmed().isEmpty())
                    run(m_db, sql);
            }
            run(m_db, QStringLiteral("INSERT INTO schema_version (version) VALUES (?)"), {version});
        });
    }
}

void Database::addCommunity(int number, const QString& name, const QString& information)
{
    run(m_db, QStringLiteral("INSERT INTO communities (number, name, information) VALUES (?, ?, ?)"),
        {number, notNull(name), notNull(information)});
}

bool Database::hasCommunity(int number)
{
    return run(m_db, QStringLiteral("SELECT 1 FROM communities WHERE number = ?"), {number}).next();
}

QList<int> Database::communities()
{
    QList<int> numbers;
    QSqlQuery q = run(m_db, QStringLiteral("SELECT number FROM communities ORDER BY number"));
    while (q.next())
        numbers.append(q.value(0).toInt());
    return numbers;
}

void Database::setAdministrator(const QString& name, const QString& information)
{
    run(m_db,
        QStringLiteral(
            "INSERT INTO administrator (cod_admin, name, information) VALUES (1, ?, ?) "
            "ON CONFLICT(cod_admin) DO UPDATE SET name = excluded.name, information = excluded.information"),
        {notNull(name), notNull(information)});
}

void Database::addMailbox(const Mailbox& m)
{
    run(m_db,
        QStringLiteral(
            "INSERT INTO mailboxes (code, community, owner, language, password_hash) VALUES (?, ?, ?, ?, ?)"),
        {m.code, m.community, m.owner, m.language, m.passwordHash});
}

std::optional<Mailbox> Database::mailbox(const QString& code)
{
    QSqlQuery q =
        run(m_db,
            QStringLiteral(
                "SELECT code, community, owner, language, password_hash FROM mailboxes WHERE code = ?"),
            {code});
    if (!q.next())
        return std::nullopt;
    return Mailbox{q.value(0).toString(), q.value(1).toInt(), q.value(2).toString(), q.value(3).toString(),
                   q.value(4).toString()};
}

QStringList Database::mailboxesOf(int community)
{
    QStringList codes;
    QSqlQuery q = run(m_db, QStringLiteral("SELECT code FROM mailboxes WHERE community = ? ORDER BY code"),
                      {community});
    while (q.next())
        codes.append(q.value(0).toString());
    return codes;
}

void Database::setPasswordHash(const QString& code, const QString& hash)
{
    run(m_db, QStringLiteral("UPDATE mailboxes SET password_hash = ? WHERE code = ?"), {hash, code});
}

QList<int> Database::publish(const QStringList& mailboxes, const NewMessage& m, const QString& documentName,
                             const QByteArray& pdf)
{
    QList<int> numbers;
    transaction([&] {
        for (const QString& code : mailboxes) {
            QSqlQuery q =
                run(m_db,
                    QStringLiteral("INSERT INTO messages (mailbox, subject, body, generated, tipo_doc, "
                                   "finca, employee) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                    {code, notNull(m.subject), notNull(m.body), toStored(m.generated), notNull(m.type),
                     notNull(m.property), notNull(m.employee)});
            const int number = q.lastInsertId().toInt();
            numbers.append(number);
            if (documentName.isEmpty())
                continue;
            // The message number makes the name unique on the server, since
            // clients reuse any local file of the same name.
            const QString unique = (QString::number(number) + u'_' + documentName).left(90);
            run(m_db, QStringLiteral("UPDATE messages SET documento = ? WHERE cod_mensaje = ?"),
                {unique, number});
            run(m_db, QStringLiteral("INSERT INTO documents (cod_mensaje, pdf) VALUES (?, ?)"),
                {number, pdf});
        }
    });
    return numbers;
}

bool Database::messageBelongsTo(int message, const QString& mailbox)
{
    return run(m_db, QStringLiteral("SELECT 1 FROM messages WHERE cod_mensaje = ? AND mailbox = ?"),
               {message, mailbox})
        .next();
}

void Database::addJournalEntry(int reason, int message, const QString& mailbox, const QString& peer)
{
    run(m_db,
        QStringLiteral("INSERT INTO journal (at, motivo, mensaje, mailbox, peer) VALUES (?, ?, ?, ?, ?)"),
        {toStored(QDateTime::currentDateTimeUtc()), reason, message, mailbox, notNull(peer)});
}

QList<JournalEntry> Database::journal(const JournalFilter& filter)
{
    QString sql = QStringLiteral("SELECT id, at, motivo, mensaje, mailbox, peer FROM journal WHERE 1 = 1");
    QVariantList values;
    if (!filter.mailbox.isEmpty()) {
        sql += QStringLiteral(" AND mailbox = ?");
        values << filter.mailbox;
    }
    if (filter.message) {
        sql += QStringLiteral(" AND mensaje = ?");
        values << *filter.message;
    }
    if (filter.reason) {
        sql += QStringLiteral(" AND motivo = ?");
        values << *filter.reason;
    }
    QSqlQuery q = run(m_db, sql + QStringLiteral(" ORDER BY id"), values);
    QList<JournalEntry> entries;
    while (q.next()) {
        entries.append({q.value(0).toLongLong(), fromStored(q.value(1).toLongLong()), q.value(2).toInt(),
                        q.value(3).toInt(), q.value(4).toString(), q.value(5).toString()});
    }
    return entries;
}

void Database::saveSession(const StoredSession& s)
{
    run(m_db,
        QStringLiteral("INSERT INTO sessions (token_hash, mailbox, community, selections, expires_at) "
                       "VALUES (?, ?, ?, ?, ?) ON CONFLICT(token_hash) DO UPDATE SET "
                       "selections = excluded.selections, expires_at = excluded.expires_at"),
        {s.tokenHash, s.mailbox, s.community, QString::fromLatin1(s.selections.toBase64()), s.expiresAt});
}

std::optional<StoredSession> Database::session(const QByteArray& tokenHash, qint64 now)
{
    QSqlQuery q = run(m_db,
                      QStringLiteral("SELECT mailbox, community, selections, expires_at FROM sessions "
                                     "WHERE token_hash = ? AND expires_at > ?"),
                      {tokenHash, now});
    if (!q.next())
        return std::nullopt;
    return StoredSession{tokenHash, q.value(0).toString(), q.value(1).toInt(),
                         QByteArray::fromBase64(q.value(2).toString().toLatin1()), q.value(3).toLongLong()};
}

void Database::deleteSession(const QByteArray& tokenHash)
{
    run(m_db, QStringLiteral("DELETE FROM sessions WHERE token_hash = ?"), {tokenHash});
}

void Database::deleteOtherSessions(const QString& mailbox, const QByteArray& keepTokenHash)
{
    run(m_db, QStringLiteral("DELETE FROM sessions WHERE mailbox = ? AND token_hash <> ?"),
        {mailbox, keepTokenHash});
}

void Database::purgeExpiredSessions(qint64 now)
{
    run(m_db, QStringLiteral("DELETE FROM sessions WHERE expires_at <= ?"), {now});
}

RowSet Database::messages(const QString& mailbox, bool unreadOnly)
{
    RowSet set;
    set.fields = messageFields();
    QString sql = QStringLiteral(
        "SELECT m.cod_mensaje, m.mailbox, m.subject, m.body, m.generated, m.tipo_doc, m.finca, m.employee, "
        "m.documento, (SELECT COUNT(*) FROM journal j WHERE j.mensaje = m.cod_mensaje) AS accesses "
        "FROM messages m WHERE m.mailbox = ?");
    if (unreadOnly)
        sql += QStringLiteral(" AND NOT EXISTS (SELECT 1 FROM journal j WHERE j.mensaje = m.cod_mensaje)");
    QSqlQuery q =
        run(m_db, sql + QStringLiteral(" ORDER BY m.generated DESC, m.cod_mensaje DESC"), {mailbox});
    while (q.next()) {
        const qint64 accesses = q.value(9).toLongLong();
        set.rows.append(QCborArray{
            q.value(0).toInt(), q.value(1).toString(), q.value(2).toString(), q.value(3).toString(),
            remote::timestampToWire(fromStored(q.value(4).toLongLong())), q.value(5).toString(),
            q.value(6).toString(), q.value(7).toString(), q.value(8).toString(), accesses > 0, accesses});
    }
    return set;
}

RowSet Database::document(int message)
{
    RowSet set;
    set.fields = {{QStringLiteral("Cod_Mensaje"), DataType::AutoInc, 0, false, true},
                  {QStringLiteral("DocumentoPDF"), DataType::Blob, 0, false, false}};
    QSqlQuery q =
        run(m_db, QStringLiteral("SELECT cod_mensaje, pdf FROM documents WHERE cod_mensaje = ?"), {message});
    while (q.next())
        set.rows.append(QCborArray{q.value(0).toInt(), bytesOrNull(q.value(1))});
    return set;
}

RowSet Database::community(int number)
{
    RowSet set;
    set.fields = recordFields(QStringLiteral("Cod_Comunidad"), QStringLiteral("Nombre_Comunidad"));
    QSqlQuery q =
        run(m_db,
            QStringLiteral(
                "SELECT number, name, information, logo_mini, logo_large FROM communities WHERE number = ?"),
            {number});
    while (q.next()) {
        set.rows.append(QCborArray{q.value(0).toInt(), q.value(1).toString(), textOrNull(q.value(2)),
                                   bytesOrNull(q.value(3)), bytesOrNull(q.value(4))});
    }
    return set;
}

RowSet Database::administrator()
{
    RowSet set;
    set.fields = recordFields(QStringLiteral("cod_admin"), QStringLiteral("Nombre"));
    QSqlQuery q = run(m_db, QStringLiteral("SELECT cod_admin, name, information, logo_mini, logo_large "
                                           "FROM administrator ORDER BY cod_admin"));
    while (q.next()) {
        set.rows.append(QCborArray{q.value(0).toInt(), q.value(1).toString(), textOrNull(q.value(2)),
                                   bytesOrNull(q.value(3)), bytesOrNull(q.value(4))});
    }
    return set;
}

} // namespace msgserver
