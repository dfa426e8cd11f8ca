#pragma once

#include "messageserver/storage/JournalChain.h"
#include "messageserver/storage/StoredValues.h"
#include "wire/Error.h"
#include "wire/TransparencyLog.h"

#include <QByteArray>
#include <QList>

// What the journal's stores share of its rows: how an entry is read, and the
// log's frontier as stored. Storage's own, not for the other rooms.
namespace msgserver::JournalRows {

// The rows of the journal as JournalEntry reads them.
inline const char* const journalColumns =
    "SELECT id, at, motivo, mensaje, mailbox, peer, seq, previous_hash, hash, "
    "detail, leaf_hash, nodes FROM journal ";

// Entries read per statement where the log is walked: a page of them is
// held at once, and no statement stays open while the caller looks at them.
inline constexpr int LogPage = 10000;

template <typename Row> JournalEntry journalEntry(const Row& q)
{
    JournalEntry e{q.value(0).toLongLong(),   stored::toTime(q.value(1).toLongLong()),
                   q.value(2).toLongLong(),   q.value(3).toLongLong(),
                   q.value(4).toString(),     q.value(5).toString(),
                   q.value(6).toLongLong(),   q.value(7).toByteArray(),
                   q.value(8).toByteArray(),  q.value(9).toString(),
                   q.value(10).toByteArray(), q.value(11).toByteArray()};
    return e;
}

inline QList<QByteArray> frontierOf(const QByteArray& joined)
{
    const std::optional<QList<QByteArray>> hashes = remote::tlog::splitHashes(joined);
    if (!hashes)
        throw remote::Error(QStringLiteral("Storage error: a frontier of the journal log is damaged"));
    return *hashes;
}

} // namespace msgserver::JournalRows
