#pragma once

#include "messageserver/storage/JournalStore.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace msgserver {

// The last tree head the server signed, kept outside the database beside
// its key (KEYFILE.head), so that a database rewritten by someone without
// the key is refused before anything is signed over it. A text file, whole
// or not at all (written aside, then renamed over the old one):
//
//   tamarel-server journal head 1
//   public-key: <64 hex digits>
//   size: <decimal>
//   time: <milliseconds since the epoch, UTC>
//   root: <64 hex digits>
//   signature: <128 hex digits>
//   frontier: <64 hex digits for each frontier hash, separated by spaces>
//
// Several processes sharing a key file take turns (a lock on KEYFILE.head.lock),
// and a head never replaces a larger one.
struct KeptHead {
    QByteArray publicKey;
    StoredHead head;

    LogState log() const { return {head.head.size, head.frontier}; }

    static QString pathFor(const QString& keyPath);
    // The file whose lock the processes sharing a key take in turns to
    // replace the kept head at `path`.
    static QString lockPathFor(const QString& path);
    // Nothing when there is no file; throws remote::Error when it is not such a
    // file, or its head is not signed by its key or has a frontier that does
    // not lead to its root.
    static std::optional<KeptHead> load(const QString& path);
    // Throws remote::Error when it cannot be written. A larger head of the
    // same key is kept, unless the database was restored on purpose.
    void save(const QString& path, bool overALargerOne = false) const;
};

} // namespace msgserver
