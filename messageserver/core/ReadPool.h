#pragma once

#include <QString>
#include <QThreadPool>
#include <functional>

namespace msgserver {

class Database;

// Worker threads for the server's reads and the encoding of answers. Each
// thread opens its own connection to the database on first use (a SQL
// connection belongs to one thread) and keeps it while it lives.
class ReadPool {
public:
    ReadPool(const QString& databasePath, int threads);
    ~ReadPool();

    // Runs the work on a worker with that worker's connection. The work must
    // not throw.
    void run(std::function<void(Database&)> work);

    // Waits until every queued job has run.
    void waitForDone() { m_pool.waitForDone(); }

private:
    QString m_path;
    QThreadPool m_pool;
};

} // namespace msgserver
