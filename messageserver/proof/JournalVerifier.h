#pragma once

#include "messageserver/proof/JournalNotary.h"
#include "messageserver/proof/KeptHead.h"
#include "messageserver/storage/Database.h"
#include "messageserver/storage/JournalChain.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <optional>

namespace msgserver {

// How the journal breaks at an entry.
enum class BreakKind {
    ContentChanged,             // the entry's content no longer gives its leaf hash (or chain hash)
    EntryMissing,               // an entry is gone from here
    OrderChanged,               // the entry stands at another entry's place
    EntryInserted,              // the entry was never part of the log
    HashesRewritten,            // the entries of a subtree no longer give the hash stored over them
    HeadSignatureInvalid,       // a stored head is not signed by the key
    HeadMismatch,               // the log no longer leads to a stored head's root
    KeptHeadMismatch,           // the log no longer leads to the root of the head kept beside the key
    KeptHeadMissing,            // the log is shorter than the head kept beside the key
    RecordMismatch,             // the log's record (size, frontier) is not what its entries give
    CheckpointSignatureInvalid, // a checkpoint of the hash chain is not signed by the key
    CheckpointMismatch,         // the hash chain no longer leads to the hash signed at a checkpoint
};

QString breakKindText(BreakKind kind);

struct ChainBreak {
    qint64 seq = 0;
    BreakKind kind = BreakKind::ContentChanged;
    QString detail; // more words, for some kinds
};

// What walking the journal found.
struct Verification {
    qint64 entries = 0;                   // entries read
    qint64 intactThrough = 0;             // entries 1 to this one are intact
    std::optional<StoredHead> lastSigned; // the last valid stored head among them
    std::optional<ChainBreak> broken;     // the first break, if any
    JournalState state;
    QHash<qint64, QByteArray> roots; // the log's root at each size asked for, where it got that far
    bool intact() const { return !broken; }
};

// Walks every entry in the order of their places, rebuilding the log from
// their contents: each leaf, each stored subtree hash, each stored head
// (checked with `publicKey`), the log's record, the head kept beside the key
// when given, and the hash chain of the entries from before the log.
Verification verifyJournal(Database& db, const QByteArray& publicKey,
                           const std::optional<KeptHead>& kept = std::nullopt,
                           const QSet<qint64>& rootsWanted = {});

// One line of a member's receipts file, checked against the journal.
struct ReceiptCheck {
    enum Outcome {
        Matches,
        Unreadable,       // the line is no receipt, or lacks what the member sent
        SignatureInvalid, // its head is not signed with the key
        ProofInvalid,     // its proof does not lead from its entry to its head
        NoSuchEntry,      // the journal has no entry at its place
        EntryDiffers,     // the journal's entry at its place says something else
        HeadDiffers,      // the journal no longer leads to the head the receipt is under
    };
    int line = 0;
    Outcome outcome = Unreadable;
    qint64 seq = 0;
    QString context; // what the member's client noted with it, for people
    QString detail;  // which field differs
};

QString receiptOutcomeText(ReceiptCheck::Outcome outcome);

// The receipts of a file and the sizes of the heads they are under.
struct ReceiptsFile {
    QByteArray lines;
    QSet<qint64> headSizes() const;
};

// Checks every line of a receipts file (JSON lines: what the member sent,
// and the receipt under "receipt"; docs/server.md) strictly: the receipt's
// own proof with the key, then its entry's every field against the
// journal's, and its head against the log as `verification` rebuilt it.
QList<ReceiptCheck> checkReceipts(Database& db, const QByteArray& publicKey, const ReceiptsFile& file,
                                  const Verification& verification);

} // namespace msgserver
