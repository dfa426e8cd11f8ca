#include "messageserver/storage/Database.h"

#include "messageserver/storage/Migrations.h"

namespace msgserver {

Database::Database(const QString& location, Start start)
    : StorageConnection(location, start), CommunityStore(connection()), MessageStore(connection()),
      SessionStore(connection()), JournalStore(connection()), NoticeStore(connection())
{
    if (start == Start::OpenAndMigrate)
        Migrations(*this, *this).run();
}

} // namespace msgserver
