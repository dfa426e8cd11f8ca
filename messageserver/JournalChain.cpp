/*
 * Builds the byte strings that the access journal hashes and signs. An entry's fields are written
 * as a tag, fixed-width big-endian integers and length-prefixed UTF-8 text, then hashed with
 * libsodium's SHA-256 into a content hash. `link` joins that with the previous entry's hash, so
 * each entry's hash depends on every entry before it. The checkpoint and receipt messages are
 * returned unhashed, as the bytes that callers sign.
 */
#include "messageserver/JournalChain.h"

#include <QtEndian>
#include <sodium.h>

namespace msgserver::JournalChain {

namespace {

// Each kind of message starts with its own tag, so the bytes of an entry, a link, a checkpoint and
// a receipt can never coincide.
const char EntryTag[] = "tamarel journal entry 1";
const char LinkTag[] = "tamarel journal link 1";
const char CheckpointTag[] = "tamarel journal checkpoint 1";
const char ReceiptTag[] = "tamarel journal receipt 1";

// The tag with its terminating zero byte, so that no tag is a prefix of
// another's message.
void appendTag(QByteArray& out, const char* tag)
{
    out.append(tag, qstrlen(tag) + 1);
}

// Eight bytes whatever the value, high byte first, so the bytes do not depend on the host; 5
// becomes seven zero bytes and then 05.
void appendInteger(QByteArray& out, qint64 value)
{
    char bytes[8];
    qToBigEndian(value, bytes);
    out.append(bytes, sizeof bytes);
}

// The 4-byte length says where the text ends, so mailbox "ab" with peer "c" never hashes like
// mailbox "a" with peer "bc".
void appendText(QByteArray& out, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    char length[4];
    qToBigEndian(quint32(utf8.size()), length);
    out.append(length, sizeof length);
    out.append(utf8);
}

} // namespace

QByteArray sha256(const QByteArray& bytes)
{
    QByteArray digest(crypto_hash_sha256_BYTES, Qt::Uninitialized);
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()),
                       reinterpret_cast<const unsigned char*>(bytes.constData()),
                       static_cast<unsigned long long>(bytes.size()));
    return digest;
}

QByteArray startHash()
{
    return QByteArray(HashSize, '\0');
}

QByteArray contentHash(const JournalEntry& entry)
{
    QByteArray content;
    content.reserve(128);
    appendTag(content, EntryTag);
    appendInteger(content, entry.seq);
    // Stored as milliseconds, so an entry read back must carry the same millisecond to hash the
    // same; finer precision is not hashed.
    appendInteger(content, entry.at.toMSecsSinceEpoch());
    appendInteger(content, entry.reason);
    appendInteger(content, entry.message);
    appendText(content, entry.mailbox);
    appendText(content, entry.peer);
    return sha256(content);
}

// Changing any earlier entry changes its hash and therefore every link after it.
QByteArray link(const QByteArray& previousHash, const QByteArray& contentHash)
{
    QByteArray joined;
    joined.reserve(sizeof LinkTag + 2 * HashSize);
    appendTag(joined, LinkTag);
    joined.append(previousHash);
    joined.append(contentHash);
    return sha256(joined);
}

QByteArray hashOf(const JournalEntry& entry)
{
    return link(entry.previousHash, contentHash(entry));
}

// The signature is left out because it is computed over these bytes.
QByteArray checkpointMessage(const Checkpoint& checkpoint)
{
    QByteArray message;
    appendTag(message, CheckpointTag);
    appendInteger(message, checkpoint.seq);
    message.append(checkpoint.hash);
    appendInteger(message, checkpoint.atMs);
    return message;
}

QByteArray receiptMessage(qint64 seq, const QByteArray& hash)
{
    QByteArray message;
    appendTag(message, ReceiptTag);
    appendInteger(message, seq);
    message.append(hash);
    return message;
}

} // namespace msgserver::JournalChain
