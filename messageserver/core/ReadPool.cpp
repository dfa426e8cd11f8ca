#include "messageserver/core/ReadPool.h"

#include "messageserver/storage/Database.h"

#include <QHash>
#include <memory>

namespace msgserver {

namespace {

// Connections of this thread, one per database it has served.
thread_local QHash<QString, std::shared_ptr<Database>> connections;

Database& connectionOf(const QString& path)
{
    std::shared_ptr<Database>& db = connections[path];
    if (!db)
        db = std::make_shared<Database>(path, Database::Start::Worker);
    return *db;
}

} // namespace

ReadPool::ReadPool(const QString& databasePath, int threads) : m_path(databasePath)
{
    m_pool.setMaxThreadCount(threads);
    // Threads and their connections stay for the server's life.
    m_pool.setExpiryTimeout(-1);
}

ReadPool::~ReadPool()
{
    m_pool.waitForDone();
}

void ReadPool::run(std::function<void(Database&)> work)
{
    // A connection that cannot be made now is made at its first statement,
    // inside the work, which answers the failure; nothing may escape a pool
    // thread.
    m_pool.start([path = m_path, work = std::move(work)] {
        try {
            work(connectionOf(path));
        } catch (...) {
            qCritical("A read failed outside its own handling");
        }
    });
}

} // namespace msgserver
