#pragma once

#include "messageserver/storage/Database.h"
#include "messageserver/storage/JournalChain.h"
#include "wire/TransparencyLog.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace msgserver {

class JournalNotary;

// What an evidence report covers: one message, or a mailbox's entries in a
// span of time.
struct EvidenceRequest {
    std::optional<int> message;
    QString mailbox;
    QDateTime from;  // at or after; invalid: from the start
    QDateTime until; // before; invalid: to the end
};

// A message as its publication entry records it.
struct EvidenceMessage {
    int number = 0;
    qint64 seq = 0;     // the publication entry's place
    QDateTime recorded; // and time
    Publication publication;
};

// Everything a report says, and what proves it: the entries it shows, each
// with its inclusion proof under one signed head of the log, and the key.
// The message details, community and owner are those of the publication
// entries among them. Its JSON form is attached to the PDF and is what
// `evidence --check` reads; the whole file is made from it alone.
struct Evidence {
    // The form of the data and of the file made from it
    // ("tamarel-evidence-3"). Layout 2 was drawn by Qt: its data is still
    // read, but its pages cannot be made again.
    static constexpr int CurrentLayout = 3;
    static constexpr int EarlierLayout = 2;
    int layout = CurrentLayout;

    QDateTime made;
    QString timeZone; // the IANA name of the zone the times are shown in
    EvidenceRequest request;
    QString mailbox;
    QList<JournalEntry> entries; // in the order of their places
    QList<QList<QByteArray>> proofs;
    remote::tlog::TreeHead head;
    QByteArray publicKey;

    QJsonObject toJson() const;
    // Throws remote::Error when the object is not a report's data.
    static Evidence fromJson(const QJsonObject& object);

    // The publications among the entries, in the order of their messages.
    QList<EvidenceMessage> messages() const;
    // The last publication among the entries, which names the mailbox's
    // owner and community.
    std::optional<Publication> latestPublication() const;
};

// Gathers a report's data under the last stored head; when that does not
// cover the entries yet, the notary signs one now (without it, that is an
// error). Throws remote::Error.
Evidence gatherEvidence(Database& db, const EvidenceRequest& request, JournalNotary* notary);

// Checks the data alone: the head's signature with the report's key, each
// entry's proof, and that every entry belongs to what the report covers.
// Returns the problems found, none when the data holds.
QStringList checkEvidence(const Evidence& evidence);

// The meaning of a journal reason, in Spanish.
QString reasonMeaning(qint64 reason);

} // namespace msgserver
