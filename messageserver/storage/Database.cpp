#include "messageserver/storage/Database.h"

#include "messageserver/storage/Migrations.h"

namespace msgserver {

// The stores are given the connection, built before them, as the base it is:
// nothing of the database is called while it is being built.
Database::Database(const QString& location, Start start)
    : StorageConnection(location, start), CommunityStore(static_cast<StorageConnection&>(*this)),
      MessageStore(static_cast<StorageConnection&>(*this)),
      SessionStore(static_cast<StorageConnection&>(*this)),
      JournalStore(static_cast<StorageConnection&>(*this))
{
    if (start == Start::OpenAndMigrate)
        Migrations(*this, *this).run();
}

} // namespace msgserver
