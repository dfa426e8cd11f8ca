// The member's witness of the server's journal, fed what a hostile server
// and a damaged disk could give it: its own file, the receipts file, and the
// server's answer to `head`. The input is three parts, each after a 2-byte
// big-endian length: the witness's file, the receipts file, the answer's
// CBOR payload. The first byte's low bit says whether the answer's head is
// signed anew with the harness's key (so that the proofs, not the
// signature, decide), the next bit whether the kept head is too.
//
// Properties: nothing throws or crashes; the kept head moves only to the
// answer's head, and only along a consistency proof that holds under the key
// it had; sizes read back exactly; the same answer checked again tells the
// member nothing new.

#include "FuzzSupport.h"
#include "server/TestigoDiario.h"
#include "wire/Error.h"
#include "wire/Frame.h"
#include "wire/Protocol.h"
#include "wire/TransparencyLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtEndian>

#include <sodium.h>

using namespace FuzzSupport;
namespace tlog = remote::tlog;

namespace {

const QString Server = QStringLiteral("host:9087");

// Each check writes its file; memory-backed /dev/shm keeps that quick.
QString temporaryFolder()
{
    const QFileInfo shm(QStringLiteral("/dev/shm"));
    const QString parent = shm.isDir() && shm.isWritable() ? shm.filePath() : QDir::tempPath();
    return parent + QStringLiteral("/tamarel-fuzz-XXXXXX");
}

const QTemporaryDir& folder()
{
    static QTemporaryDir dir(temporaryFolder());
    return dir;
}

void write(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    require(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "a file cannot be written");
    file.write(bytes);
}

QByteArray read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct Key {
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];

    Key()
    {
        unsigned char seed[crypto_sign_SEEDBYTES] = {7};
        crypto_sign_seed_keypair(publicKey, secretKey, seed);
    }
    QByteArray publicBytes() const
    {
        return QByteArray(reinterpret_cast<const char*>(publicKey), sizeof publicKey);
    }
    QByteArray sign(const tlog::TreeHead& head) const
    {
        const QByteArray message = tlog::headMessage(head);
        QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
        crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(message.constData()),
                             quint64(message.size()), secretKey);
        return signature;
    }
};

const Key& key()
{
    static const Key k;
    return k;
}

// The next part of the input: its 2-byte length, then its bytes.
QByteArray part(const QByteArray& input, qsizetype& at)
{
    if (at + 2 > input.size())
        return QByteArray();
    const qsizetype size = qFromBigEndian<quint16>(input.constData() + at);
    at += 2;
    const QByteArray bytes = input.mid(at, size);
    at += bytes.size();
    return bytes;
}

QJsonObject keptHead(const QByteArray& file)
{
    return QJsonDocument::fromJson(file)
        .object()
        .value(Server)
        .toObject()
        .value(QStringLiteral("comprobada"))
        .toObject();
}

// The kept head signed anew by the harness's key, so that a later answer
// can extend it.
QByteArray signKept(const QByteArray& file)
{
    QJsonObject all = QJsonDocument::fromJson(file).object();
    QJsonObject mine = all.value(Server).toObject();
    QJsonObject kept = mine.value(QStringLiteral("comprobada")).toObject();
    if (kept.isEmpty())
        return file;
    tlog::TreeHead head{
        kept.value(QStringLiteral("tamano")).toInteger(), kept.value(QStringLiteral("hora")).toInteger(),
        QByteArray::fromHex(kept.value(QStringLiteral("raiz")).toString().toLatin1()), QByteArray()};
    kept.insert(QStringLiteral("clave"), QString::fromLatin1(key().publicBytes().toHex()));
    kept.insert(QStringLiteral("firma"), QString::fromLatin1(key().sign(head).toHex()));
    mine.insert(QStringLiteral("comprobada"), kept);
    all.insert(Server, mine);
    return QJsonDocument(all).toJson();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || sodium_init() < 0)
        return 0;
    const QByteArray input = bytesOf(data, size);
    const bool signAnswer = input[0] & 1;
    const bool signKeptHead = input[0] & 2;
    qsizetype at = 1;
    QByteArray witness = part(input, at);
    const QByteArray receipts = part(input, at);
    const QByteArray payload = part(input, at);
    if (signKeptHead)
        witness = signKept(witness);

    remote::protocol::HeadAnswer answer;
    try {
        answer = remote::protocol::decodeHeadAnswer(remote::decodePayload(payload));
    } catch (const remote::Error&) {
        return 0;
    }
    if (signAnswer && answer.present) {
        answer.publicKey = key().publicBytes();
        answer.head.signature = key().sign(answer.head);
    }

    const QString witnessFile = folder().filePath(QStringLiteral("tamarel.testigo"));
    const QString receiptsFile = folder().filePath(QStringLiteral("tamarel.recibos"));
    write(witnessFile, witness);
    write(receiptsFile, receipts);
    const QJsonObject before = keptHead(witness);
    const bool readable = witness.isEmpty() || QJsonDocument::fromJson(witness).isObject();

    const TestigoDiario::Peticion asked = TestigoDiario::QuePedir(witnessFile, receiptsFile, Server);
    require(asked.cabeza.from >= 0 && asked.cabeza.receipt >= 0, "a size asked for is negative");
    TestigoDiario::Comprobar(witnessFile, Server, answer, asked.recibo);
    const QByteArray after = read(witnessFile);
    if (!readable) {
        require(after == witness, "a file that is no witness's was changed");
        return 0;
    }
    const QJsonObject kept = keptHead(after);
    if (kept != before && !kept.isEmpty()) {
        // The kept head moved: to the answer's head, signed with the key it
        // names, and along a proof from the one kept before under its key.
        const tlog::TreeHead now{
            kept.value(QStringLiteral("tamano")).toInteger(), kept.value(QStringLiteral("hora")).toInteger(),
            QByteArray::fromHex(kept.value(QStringLiteral("raiz")).toString().toLatin1()),
            QByteArray::fromHex(kept.value(QStringLiteral("firma")).toString().toLatin1())};
        require(answer.present && now == answer.head, "the kept head is not the answer's head");
        require(tlog::headSignedBy(now, answer.publicKey), "the kept head's signature does not hold");
        require(TestigoDiario::TamanoConocido(witnessFile, Server) == answer.head.size,
                "the kept size does not read back exactly");
        if (!before.isEmpty()) {
            const QByteArray oldKey =
                QByteArray::fromHex(before.value(QStringLiteral("clave")).toString().toLatin1());
            const qint64 oldSize = before.value(QStringLiteral("tamano")).toInteger();
            const QByteArray oldRoot =
                QByteArray::fromHex(before.value(QStringLiteral("raiz")).toString().toLatin1());
            require(oldKey == answer.publicKey, "the kept head moved to another key");
            require((oldSize == now.size && oldRoot == now.root) ||
                        tlog::verifyConsistency(oldSize, now.size, oldRoot, now.root, answer.proof),
                    "the kept head moved without a proof that holds");
        }
    }
    // Once told, an event is not told again.
    const TestigoDiario::Comprobacion again = TestigoDiario::Comprobar(
        witnessFile, Server, answer, TestigoDiario::QuePedir(witnessFile, receiptsFile, Server).recibo);
    require(!again.avisar, "the same event was told twice");
    return 0;
}
