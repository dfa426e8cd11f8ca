#include "messageserver/storage/StorageLocation.h"

#include "wire/Error.h"

#include <QUrl>
#include <QUrlQuery>

namespace msgserver {

namespace {

// libpq settings that may come in the URI's query, beside host, port, user
// and dbname. Anything else (a password above all) is refused.
const QStringList passedOn = {QStringLiteral("sslmode"),          QStringLiteral("sslrootcert"),
                              QStringLiteral("sslcert"),          QStringLiteral("sslkey"),
                              QStringLiteral("sslcrl"),           QStringLiteral("connect_timeout"),
                              QStringLiteral("application_name"), QStringLiteral("target_session_attrs"),
                              QStringLiteral("keepalives"),       QStringLiteral("keepalives_idle")};

// Every refusal gets the same hint about the expected form and about where the password goes; the
// function never returns.
[[noreturn]] void refuse(const QString& why)
{
    throw remote::Error(QStringLiteral("%1. A PostgreSQL database is given as "
                                       "postgresql://user@host:port/dbname, with the password in PGPASSWORD "
                                       "or ~/.pgpass")
                            .arg(why));
}

// What stands before the '@' of the URI's authority, or nothing.
QString userInfo(const QString& uri)
{
    const qsizetype start = uri.indexOf(QStringLiteral("://")) + 3;
    qsizetype end = start;
    while (end < uri.size() && uri[end] != u'/' && uri[end] != u'?')
        ++end;
    const QString authority = uri.mid(start, end - start);
    const qsizetype at = authority.lastIndexOf(u'@');
    return at < 0 ? QString() : authority.left(at);
}

} // namespace

StorageLocation StorageLocation::parse(const QString& text)
{
    StorageLocation location;
    if (!text.startsWith(QStringLiteral("postgresql://")) &&
        !text.startsWith(QStringLiteral("postgres://"))) {
        // An empty text names neither a file nor a URI.
        if (text.isEmpty())
            throw remote::Error(QStringLiteral("No database given"));
        // Any other text is kept unchanged as the file path.
        location.file = text;
        return location;
    }
    location.kind = Kind::Postgres;
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        refuse(QStringLiteral("'%1' is not a valid PostgreSQL URI: %2").arg(text, url.errorString()));
    // The raw check also catches "user:@host", where the colon is there but QUrl reports an empty
    // password.
    if (!url.password().isEmpty() || userInfo(text).contains(u':'))
        refuse(QStringLiteral("The database URI holds a password, which must not be on the command line"));
    if (!url.fragment().isEmpty())
        refuse(QStringLiteral("'%1' is not a valid PostgreSQL URI: it has a fragment").arg(text));
    location.user = url.userName(QUrl::FullyDecoded);
    location.host = url.host(QUrl::FullyDecoded);
    // port(0) gives 0 when the URI has no port, which leaves the choice to libpq.
    location.port = url.port(0);
    QString path = url.path(QUrl::FullyDecoded);
    // "/db" becomes "db", while "/a/b" still holds a slash and is refused.
    if (path.startsWith(u'/'))
        path.remove(0, 1);
    if (path.contains(u'/'))
        refuse(
            QStringLiteral("'%1' is not a valid PostgreSQL URI: one database name after the host").arg(text));
    location.database = path;
    const QUrlQuery query(url);
    // Items are taken in order, so a later item overrides both an earlier one and the matching
    // part of the URI; e.g. "?host=/tmp" replaces the host with a socket folder.
    for (const auto& [name, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (name == u"password")
            refuse(
                QStringLiteral("The database URI holds a password, which must not be on the command line"));
        if (name == u"host")
            location.host = value;
        else if (name == u"port") {
            bool ok = false;
            location.port = value.toInt(&ok);
            // Only 1 through 65535 pass; "abc" fails toInt, and "0" fails the range.
            if (!ok || location.port <= 0 || location.port > 65535)
                refuse(QStringLiteral("'%1' is not a valid port").arg(value));
        } else if (name == u"user")
            location.user = value;
        else if (name == u"dbname")
            location.database = value;
        else if (passedOn.contains(name))
            location.options.insert(name, value);
        else
            refuse(
                QStringLiteral("The database URI sets '%1', which this server does not pass on").arg(name));
    }
    // The name may come from the path or from dbname, but one of them must give it.
    if (location.database.isEmpty())
        refuse(QStringLiteral("'%1' names no database").arg(text));
    return location;
}

QString StorageLocation::describe() const
{
    // A SQLite location describes itself by its file path as given.
    if (!isPostgres())
        return file;
    // A socket folder goes in the query, as libpq writes it.
    if (host.startsWith(u'/')) {
        return QStringLiteral("postgresql://%1@/%2?host=%3%4")
            .arg(user, database, host, port ? QStringLiteral("&port=%1").arg(port) : QString());
    }
    return QStringLiteral("postgresql://%1@%2%3/%4")
        .arg(user, host, port ? QStringLiteral(":%1").arg(port) : QString(), database);
}

QString StorageLocation::key() const
{
    QStringList parts = {describe()};
    for (auto it = options.cbegin(); it != options.cend(); ++it)
        parts << it.key() + u'=' + it.value();
    return parts.join(u';');
}

} // namespace msgserver
