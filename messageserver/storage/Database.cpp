#include "messageserver/storage/Database.h"

#include "messageserver/storage/Migrations.h"

namespace msgserver {

// The stores are given the connection, built before them, as the base it is:
// nothing of the database is called while it is being built.
Database::Database(const QString& location, Start start)
    : StorageConnection(location, start), CommunityStore(static_cast<StorageConnection&>(*this)),
      MessageStore(static_cast<StorageConnection&>(*this)),
      SessionStore(static_cast<StorageConnection&>(*this)),
      JournalStore(static_cast<StorageConnection&>(*this)),
      JournalHistory(static_cast<StorageConnection&>(*this)),
      NoticeStore(static_cast<StorageConnection&>(*this))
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
