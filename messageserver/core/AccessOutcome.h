#pragma once

#include <QByteArray>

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

struct Settled {
    bool recorded = false;
    QByteArray receipt; // when recorded and the server has a key
};

// On the writer, in its transaction, which has its turn on the journal (the
// log locked): an access of the same request is written before or after it,
// never beside it. The receipt proves the entry under the first stored head
// that covers it, or under one signed and stored now. Throws remote::Error.
Settled settle(Database& w, const QByteArray& tokenHash, const QByteArray& request, JournalNotary* notary);

} // namespace AccessOutcome

} // namespace msgserver
