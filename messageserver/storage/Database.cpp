#include "messageserver/storage/Database.h"

#include "messageserver/storage/Migrations.h"

namespace msgserver {

namespace {

// The connection, built before the stores that are given it; taken without
// calling a member of the database, which is not whole yet.
StorageConnection& connectionOf(Database& db)
{
    return db;
}

} // namespace

Database::Database(const QString& location, Start start)
    : StorageConnection(location, start), CommunityStore(connectionOf(*this)),
      MessageStore(connectionOf(*this)), SessionStore(connectionOf(*this)), JournalStore(connectionOf(*this)),
      NoticeStore(connectionOf(*this))
{
    if (start == Start::OpenAndMigrate)
        Migrations(*this, *this).run();
}

} // namespace msgserver
