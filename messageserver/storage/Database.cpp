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
        Migrations(*this, *this, *this).run();
}

// Who the mailbox's owner is and which community it belongs to go into the
// publication entry, so that a report's every word about the message is the
// journal's.
void Database::recordPublication(int number, const QString& mailbox, const Publication& publication)
{
    Publication recorded = publication;
    if (const std::optional<Mailbox> box = this->mailbox(mailbox)) {
        recorded.owner = box->owner;
        recorded.community = box->community;
        recorded.communityName = communityName(box->community);
    }
    addJournalEntry(int(JournalReason::Published), number, mailbox, QString(), recorded.toDetail());
}

} // namespace msgserver
