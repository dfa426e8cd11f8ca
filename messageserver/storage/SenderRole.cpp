/*
 * Decides which server sends the notices by a non-blocking exclusive lock. On PostgreSQL this is a
 * session advisory lock tried on the given connection. Otherwise it is flock on a file opened
 * beside the database path and kept open while the role lasts. take() tries once and records the
 * outcome; on PostgreSQL held() checks pg_locks again, because a reconnected session has lost the
 * lock. release() gives the lock back and closes the file, and the destructor calls it.
 */
#include "messageserver/storage/SenderRole.h"

#include "messageserver/storage/StorageConnection.h"
#include "wire/Error.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace msgserver {

namespace {

// The advisory lock's key: "Tamarel" and 1, as one 64-bit number, which
// PostgreSQL shows as its high and low halves.
const char* const takeLock = "SELECT pg_try_advisory_lock(6080261237225384961)";
const char* const lockHeld = "SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND granted "
                             "AND pid = pg_backend_pid() AND classid = 1415671137 AND objid = 1919249409 "
                             "AND objsubid = 1";
const char* const releaseLock = "SELECT pg_advisory_unlock(6080261237225384961)";

} // namespace

SenderRole::SenderRole(StorageConnection& connection) : m_connection(connection) {}

SenderRole::~SenderRole()
{
    // A destructor must not throw, so a release that fails is swallowed.
    try {
        release();
    } catch (const remote::Error&) {
        // The connection is gone, and the lock with it.
    }
}

bool SenderRole::take()
{
    if (m_connection.isPostgres()) {
        auto q = m_connection.run(QString::fromLatin1(takeLock));
        m_held = q.next() && q.value(0).toBool();
        return m_held;
    }
    // The file is opened once and kept, so a take() after a failed one reuses it.
    if (m_lockFile < 0) {
        const QByteArray path = QFile::encodeName(m_connection.path() + QStringLiteral(".notices-lock"));
        m_lockFile = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_lockFile < 0)
            throw remote::Error(QStringLiteral("Cannot open %1: %2")
                                    .arg(QFile::decodeName(path), QString::fromLocal8Bit(strerror(errno))));
    }
    // With LOCK_NB, flock returns failure at once when another process holds the lock.
    m_held = ::flock(m_lockFile, LOCK_EX | LOCK_NB) == 0;
    return m_held;
}

bool SenderRole::held()
{
    if (!m_held)
        return false;
    if (m_connection.isPostgres()) {
        auto q = m_connection.run(QString::fromLatin1(lockHeld));
        m_held = q.next() && q.value(0).toInt() == 1;
    }
    return m_held;
}

void SenderRole::release()
{
    // Only a lock this session took is unlocked; the flag is cleared either way.
    if (m_connection.isPostgres() && m_held)
        m_connection.run(QString::fromLatin1(releaseLock));
    if (m_lockFile >= 0)
        ::close(m_lockFile);
    m_lockFile = -1;
    m_held = false;
}

} // namespace msgserver
