#pragma once

#include "messageserver/storage/CommunityStore.h"
#include "messageserver/storage/JournalHistory.h"
#include "messageserver/storage/JournalStore.h"
#include "messageserver/storage/MessageStore.h"
#include "messageserver/storage/NoticeStore.h"
#include "messageserver/storage/SessionStore.h"
#include "messageserver/storage/StorageConnection.h"

namespace msgserver {

// The server's storage as its users see it: one connection, brought to the
// current schema when opened, with the queries of every concern over it
// (CommunityStore, MessageStore, SessionStore, JournalStore, JournalHistory, NoticeStore).
// The SQL is the same for SQLite and PostgreSQL; a Dialect says what
// differs. One object is one connection, for one thread at a time.
class Database : public StorageConnection,
                 public CommunityStore,
                 public MessageStore,
                 public SessionStore,
                 public JournalStore,
                 public JournalHistory,
                 public NoticeStore {
public:
    explicit Database(const QString& location, Start start = Start::OpenAndMigrate);

private:
    void recordPublication(int number, const QString& mailbox, const Publication& publication) override;
};

} // namespace msgserver
