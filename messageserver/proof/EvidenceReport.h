#pragma once

#include "messageserver/storage/Database.h"
#include "messageserver/storage/JournalChain.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace msgserver {

class ServerKey;

// What an evidence report covers: one message, or a mailbox's entries in a
// span of time.
struct EvidenceRequest {
    std::optional<int> message;
    QString mailbox;
    QDateTime from;  // at or after; invalid: from the start
    QDateTime until; // before; invalid: to the end
};

struct EvidenceMessage {
    int number = 0;
    QString subject;
    QDateTime published;
    QString documentName; // empty without a document
    QByteArray documentSha256;
    bool sha256Recorded = false; // recorded at publication, else computed for the report
};

// An entry's content hash, for the chain's links between a listed entry and
// its checkpoint: other members' entries are not shown.
struct ChainLink {
    qint64 seq = 0;
    QByteArray contentHash;
};

// Everything a report says, and the data that proves its entries: each
// entry's content and hashes, the links from it to the next signed
// checkpoint, the checkpoints and the server's public key. Its JSON form is
// attached to the PDF and is what `evidence --check` reads.
struct Evidence {
    QDateTime made;
    EvidenceRequest request;
    int community = 0;
    QString communityName;
    QString mailbox;
    QString owner;
    QList<EvidenceMessage> messages;
    QList<JournalEntry> entries; // in chain order
    QList<ChainLink> links;
    QList<Checkpoint> checkpoints;
    QByteArray publicKey;
    qint64 migratedThrough = 0; // entries up to here were stored before the chain
    QDateTime migratedAt;
    qint64 pagesLength = 0; // the PDF's own bytes before the data was attached
    QByteArray pagesSha256;

    QJsonObject toJson() const;
    // Throws remote::Error when the object is not a report's data.
    static Evidence fromJson(const QJsonObject& object);
};

// Gathers a report's data. An entry that no checkpoint covers yet gets one,
// signed now with the key; without a key that is an error. Throws
// remote::Error.
Evidence gatherEvidence(Database& db, const EvidenceRequest& request, const ServerKey* key);

// Checks the data alone: each entry's hash from its content, the links from
// each entry to its checkpoint, and each checkpoint's signature with the
// report's key. Returns the problems found, none when the data holds.
QStringList checkEvidence(const Evidence& evidence);

// The meaning of a journal reason, in Spanish.
QString reasonMeaning(qint64 reason);

} // namespace msgserver
