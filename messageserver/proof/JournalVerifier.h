#pragma once

#include "messageserver/proof/JournalNotary.h"
#include "messageserver/storage/Database.h"
#include "messageserver/storage/JournalChain.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

namespace msgserver {

// How the journal's chain breaks at an entry.
enum class BreakKind {
    ContentChanged,             // the entry's content no longer gives its hash
    EntryMissing,               // an entry is gone from here
    OrderChanged,               // the entry stands at another entry's place
    EntryInserted,              // the entry was never part of the chain
    CheckpointSignatureInvalid, // the checkpoint at this entry is not signed by the key
    CheckpointMismatch,         // the chain no longer leads to the hash signed here: rewritten before it
};

QString breakKindText(BreakKind kind);

struct ChainBreak {
    qint64 seq = 0;
    BreakKind kind = BreakKind::ContentChanged;
};

// What walking the journal's chain and checkpoints found.
struct Verification {
    qint64 entries = 0;                   // entries read
    qint64 intactThrough = 0;             // entries 1 to this one are intact
    std::optional<Checkpoint> lastSigned; // the last valid checkpoint among them
    std::optional<ChainBreak> broken;     // the first break, if any
    ChainState chain;
    bool intact() const { return !broken; }
};

// Walks every entry in chain order and every checkpoint, checking each
// checkpoint's signature with `publicKey`.
Verification verifyJournal(Database& db, const QByteArray& publicKey);

// One receipt of a member's file, checked against the journal.
struct ReceiptCheck {
    enum Outcome {
        Matches,
        Unreadable,       // the line is no receipt
        SignatureInvalid, // not signed with the key
        NoSuchEntry,      // the journal has no entry at its place
        HashDiffers,      // the journal's entry at its place has another hash
    };
    int line = 0;
    Outcome outcome = Unreadable;
    Receipt receipt;
    QString context; // what the member's client noted with it, for people
};

QString receiptOutcomeText(ReceiptCheck::Outcome outcome);

// Checks every line of a receipts file (JSON lines, each a receipt or an
// object holding one under "receipt").
QList<ReceiptCheck> checkReceipts(Database& db, const QByteArray& publicKey, const QByteArray& lines);

} // namespace msgserver
