#pragma once

#include <QList>
#include <QString>
#include <QTemporaryDir>

namespace bench {

// PostgreSQL's own rate for the journal's durable work, the peer that an
// operator would compare our journal with: pgbench's clients each insert one
// row into a table shaped like the journal, one transaction (committed to
// disk) per row, on a database of its own in the test cluster
// (TAMAREL_TEST_PG, see scripts/postgres.sh). Without a cluster it measures
// nothing and says so.
class PgbenchPeer {
public:
    explicit PgbenchPeer(int clients);
    ~PgbenchPeer();
    PgbenchPeer(const PgbenchPeer&) = delete;
    PgbenchPeer& operator=(const PgbenchPeer&) = delete;

    bool available() const { return !m_database.isEmpty(); }

    // One run of `seconds`: its transactions per second and 99th percentile
    // of latency (ms) are added to the rounds' figures.
    void round(int seconds);

    // pgbench's figures over the rounds: median, min and max.
    void print() const;
    // Ours against them, round by round: the ratio of the rates (median, min,
    // max) and the medians of the p99s.
    void compare(const char* what, const QList<double>& rates, const QList<double>& p99s) const;

private:
    void createDatabase();
    QStringList connectionArguments() const;

    int m_clients;
    QString m_cluster; // as TAMAREL_TEST_PG gives it
    QString m_database;
    QTemporaryDir m_dir;
    QList<double> m_rates;
    QList<double> m_p99s;
};

} // namespace bench
