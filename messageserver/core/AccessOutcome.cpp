/*
 * Settles what became of a client-named access request on the writer. It caps how often a session
 * may ask, writes any held batch entries, and asks the database whether the request was recorded.
 * When it was, and a notary is given, it builds a receipt that proves the entry under a freshly
 * signed head.
 */
#include "messageserver/core/AccessOutcome.h"

#include "messageserver/proof/JournalNotary.h"
#include "messageserver/proof/LogProofs.h"
#include "messageserver/storage/Database.h"
#include "wire/Error.h"

#include <QDateTime>

namespace msgserver::AccessOutcome {

Settled settle(Database& w, const QByteArray& tokenHash, const QByteArray& request, JournalNotary* notary)
{
    if (w.abandonedRequests(tokenHash) >= MaxQuestions)
        throw remote::ServerError(
            QStringLiteral("This session has asked what became of %1 accesses already").arg(MaxQuestions));
    // The entry may be among the batch's, held for writing until its end.
    w.writeHeldEntries();
    const std::optional<qint64> seq = w.settleAccessRequest(tokenHash, request);
    if (!seq)
        return {};
    // A recorded request gets neither a receipt nor a head when its sequence is zero or less, or
    // when no notary is given.
    if (*seq <= 0 || !notary)
        return {true, QByteArray(), std::nullopt};
    const std::optional<JournalEntry> entry = w.entryAt(*seq);
    if (!entry)
        throw remote::Error(QStringLiteral("The journal has no entry %1").arg(*seq));
    notary->checkExtends(w);
    const LogState log = w.lockLog();
    const StoredHead head = notary->sign(log, QDateTime::currentMSecsSinceEpoch());
    Receipt receipt;
    receipt.seq = *seq;
    receipt.atMs = entry->at.toMSecsSinceEpoch();
    receipt.peer = entry->peer;
    receipt.head = head.head;
    receipt.path = LogProofs::inclusion(w, *seq, log);
    return {true, receipt.toBytes(), head};
}

} // namespace msgserver::AccessOutcome
