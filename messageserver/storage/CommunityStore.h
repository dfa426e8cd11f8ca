#pragma once

#include "wire/Protocol.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace msgserver {

class StorageConnection;

struct Mailbox {
    QString code;
    int community = 0;
    QString owner;
    QString language;
    QString passwordHash;
    QString email = {}; // for e-mail notices; empty for none. Never sent to a client.
};

// Communities, the administrator's record and the mailboxes: who is served,
// and who may sign in with what.
class CommunityStore {
public:
    explicit CommunityStore(StorageConnection& connection) : m_connection(connection) {}

    void addCommunity(int number, const QString& name, const QString& information);
    bool hasCommunity(int number);
    QList<int> communities();
    QString communityName(int number);
    void setAdministrator(const QString& name, const QString& information);

    void addMailbox(const Mailbox& mailbox);
    std::optional<Mailbox> mailbox(const QString& code);
    QStringList mailboxesOf(int community);
    void setPasswordHash(const QString& code, const QString& hash);
    // Sets the mailbox's e-mail address, or clears it when empty.
    void setMailboxEmail(const QString& code, const QString& email);
    // The mailboxes of a community, or of all when none is given, by code.
    QList<Mailbox> mailboxList(std::optional<int> community = std::nullopt);

    // What the community's and the administrator's providers deliver.
    remote::protocol::RowSet community(int number);
    remote::protocol::RowSet administrator();

private:
    StorageConnection& m_connection;
};

} // namespace msgserver
