#pragma once

#include "messageserver/storage/JournalStore.h"

#include <QByteArray>
#include <optional>

namespace msgserver {

class Database;
class JournalNotary;

// A member's access may carry a name of the client's own (the call's
// `request`, docs/protocol.md). A client that gave up waiting for the answer
// asks at its next call what became of it (ResultadoAcceso): it was
// recorded, and the member gets its receipt now; or it was not, and from then
// on it never will be.
namespace AccessOutcome {

constexpr int RequestSize = 16;
// What one session may ask: each question scans the journal since the
// session began, in the writer's turn.
constexpr int MaxQuestions = 16;

struct Settled {
    bool recorded = false;
    QByteArray receipt; // when recorded and the server has a key
    // The head the receipt proves against, to keep beside the key once the
    // transaction has committed.
    std::optional<StoredHead> head;
};

// On the writer, in its transaction, which has its turn on the journal (the
// log locked): an access of the same request is written before or after it,
// never beside it. The receipt proves the entry under the log as the
// transaction holds it, signed now as the head over a batch is. Throws
// remote::ServerError when the session has asked too often, remote::Error
// otherwise.
Settled settle(Database& w, const QByteArray& tokenHash, const QByteArray& request, JournalNotary* notary);

} // namespace AccessOutcome

} // namespace msgserver
