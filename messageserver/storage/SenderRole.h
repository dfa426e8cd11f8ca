#pragma once

#include <QString>

namespace msgserver {

class StorageConnection;

// Which of the servers on one database sends the e-mail notices: the one
// that holds this role, a lock that the engine lets go when its holder ends,
// however it ends. On PostgreSQL it is an advisory lock of the connection
// given, which must stay for the role's sake alone: a connection lost and
// opened again has let it go, and `held` says so. On SQLite it is a lock on a
// file beside the database's, which only one machine's processes use.
class SenderRole {
public:
    explicit SenderRole(StorageConnection& connection);
    ~SenderRole();
    SenderRole(const SenderRole&) = delete;
    SenderRole& operator=(const SenderRole&) = delete;

    // Takes the role when no one holds it; says whether this holds it now.
    bool take();
    bool held();
    void release();

private:
    StorageConnection& m_connection;
    int m_lockFile = -1; // SQLite: the locked file, while held
    bool m_held = false;
};

} // namespace msgserver
