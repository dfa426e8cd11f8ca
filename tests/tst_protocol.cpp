/*
 * Tests the wire layer and what is built on it: length-prefixed frames and their reassembly,
 * checks on decoded CBOR payloads, the shape of hello and call messages, row sets sent as a
 * header, batches, document chunks and an end count, a document copy that leaves no partial file,
 * the data-type table, value conversion, and the filter language with its depth limit. The helpers
 * at the top build frames by hand, including malformed ones that QCborValue cannot express.
 * readStream pushes bytes through a FrameReader into a RowStreamReader that fills a RowSetSink.
 * Each data-driven slot pairs a `_data` table with a slot that fetches one row at a time.
 */
#include "TestHelpers.h"
#include "remote/Filter.h"
#include "remote/RowStore.h"
#include "wire/DataType.h"
#include "wire/Error.h"
#include "wire/Frame.h"
#include "wire/Protocol.h"
#include "wire/RowStream.h"

#include <QBuffer>
#include <QCborArray>
#include <QCborMap>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QtEndian>

using namespace remote;

namespace {

// Wraps the rows in one batch message and frames it; the rows keep their order, and an empty list
// gives a batch whose "rows" array is empty.
QByteArray batch(const QList<QCborArray>& rows)
{
    QCborArray list;
    for (const QCborArray& row : rows)
        list.append(row);
    return encodeFrame(
        QCborMap{{QStringLiteral("type"), QStringLiteral("batch")}, {QStringLiteral("rows"), list}});
}

// A batch frame holding one row given as CBOR bytes, and bytes after the item.
QByteArray rawBatch(const QByteArray& row, const QByteArray& after = QByteArray())
{
    // Assembled as raw CBOR bytes so that a row no QCborValue could hold (bad UTF-8, an
    // out-of-range integer), or stray bytes after the map, reach the reader as given; only the
    // map's own keys go through QCborValue.
    QByteArray payload = QByteArray::fromHex("a2") + QCborValue(QStringLiteral("type")).toCbor() +
                         QCborValue(QStringLiteral("batch")).toCbor() +
                         QCborValue(QStringLiteral("rows")).toCbor() + QByteArray::fromHex("81") + row +
                         after;
    // Frames the payload in the layout FrameReader reads: a 4-byte big-endian length, then the
    // bytes, so a 30-byte payload is preceded by 00 00 00 1e.
    QByteArray frame(4, Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(payload.size()), frame.data());
    return frame + payload;
}

// An auto-increment column followed by a blob column; the tests put an integer in the first and
// either a streamed announcement or the document's bytes in the second.
QList<protocol::FieldDescriptor> documentFields()
{
    return {{QStringLiteral("Cod_Mensaje"), DataType::AutoInc, 0, false, true},
            {QStringLiteral("DocumentoPDF"), DataType::Blob, 0, false, false}};
}

// Reads an answer's frames; the error, or the empty text and the rows.
QString readStream(const QByteArray& frames, protocol::RowSet* rows)
{
    // Frames are cut by a FrameReader capped at MaxAnswerFrame, each payload goes to the
    // RowStreamReader, and the reader fills the sink.
    protocol::RowSetSink sink;
    protocol::RowStreamReader reader(sink);
    FrameReader input(protocol::MaxAnswerFrame);
    input.append(frames);
    // All bytes are appended before the loop, so next() yields every whole frame; a partial
    // trailing frame is left unread and shows up only as an unfinished reader.
    const QString error = TestHelpers::errorOf([&] {
        while (auto payload = input.next())
            reader.take(*payload);
        // A stream that stops before its end message throws here, so an answer missing its end
        // counts as an error rather than as a short result.
        if (!reader.finished())
            throw Error(QStringLiteral("the answer is not complete"));
    });
    // The rows are copied out even when an error was thrown, so a caller sees whatever arrived
    // before it; malformedRowStreamsAreRefused passes null and looks only at the text.
    if (rows)
        *rows = sink.result;
    return error;
}

// Gives `good` bytes, then fails as a disk that cannot be read.
class FailingDevice : public QIODevice {
public:
    // Opened read-only at construction so it can be handed straight to a copy; `good` is the
    // number of bytes served before reads start failing.
    explicit FailingDevice(qint64 good) : m_good(good) { open(QIODevice::ReadOnly); }

protected:
    qint64 readData(char* data, qint64 max) override
    {
        // Serves at most what is left of the good bytes: with m_good 5 and a request of 8, the
        // first call returns 5 and the next finds n = 0.
        const qint64 n = std::min(max, m_good - m_given);
        // Returning -1 with an error string, not 0, makes the device look failed rather than at
        // its end, which is the case the copy must withstand.
        if (n <= 0) {
            setErrorString(QStringLiteral("Error de entrada/salida"));
            return -1;
        }
        // Only the count of bytes matters to the test, so every byte is 'x', like the buffer used
        // for the successful case.
        std::fill(data, data + n, 'x');
        m_given += n;
        return n;
    }
    // Writes are refused; the device only ever stands as a source.
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    qint64 m_good;
    qint64 m_given = 0;
};

} // namespace

using namespace TestHelpers;

class TestProtocol : public QObject {
    Q_OBJECT

private slots:
    // Three frames, one of them 70000 bytes, are joined and fed in slices: sizes 1, 3 and 5 cut
    // through the 4-byte length prefix, 4 lands exactly on it, and the whole stream at once checks
    // several frames coming out of a single append.
    void framesSurviveAnySplit()
    {
        const QByteArray stream = encodeFrame(QCborMap{{QStringLiteral("a"), 1}}) +
                                  encodeFrame(QCborValue(QByteArray(70000, 'x'))) +
                                  encodeFrame(QCborValue(7));
        // Fed in pieces of every size from 1 byte up, the same three items come out.
        for (int piece : {1, 3, 4, 5, 1000, int(stream.size())}) {
            // A limit of 1 << 20 = 1048576 bytes leaves room for the 70000-byte frame.
            FrameReader reader(1 << 20);
            QList<QCborValue> items;
            for (qsizetype at = 0; at < stream.size(); at += piece) {
                reader.append(stream.mid(at, piece));
                // Drained after every append, since one slice may complete zero, one or several
                // frames.
                while (auto payload = reader.next())
                    items.append(decodePayload(*payload));
            }
            QCOMPARE(items.size(), 3);
            QCOMPARE(items[1].toByteArray().size(), 70000);
            QCOMPARE(items[2].toInteger(), 7);
            // After the last slice no bytes are left half-read, so the reader consumed exactly the
            // three frames.
            QVERIFY(!reader.hasPartial());
        }
    }

    // Each row is a payload that decodePayload must refuse, paired with the prefix its error must
    // start with.
    void badFramesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("error");
        QTest::newRow("truncated item")
            << QCborValue(QStringLiteral("hello")).toCbor().left(3) << "Malformed message";
        QTest::newRow("not cbor") << QByteArray("\xff\xff\xff", 3) << "Malformed message";
        QTest::newRow("trailing bytes")
            << QCborValue(1).toCbor() + QCborValue(2).toCbor() << "Malformed message: bytes after the item";
        // Wrapping the integer 20 times gives 21 levels of nesting, more than the decoder accepts.
        QCborValue deep(1);
        for (int i = 0; i < 20; ++i)
            deep = QCborArray{deep};
        QTest::newRow("nested too deep") << deep.toCbor() << "Malformed message: nested too deep";
    }

    void badFramesAreRefused()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QString, error);
        // startsWith lets the decoder add detail after the expected prefix.
        QVERIFY(errorOf([&] { decodePayload(payload); }).startsWith(error));
    }

    // Only the four length bytes are given: the frame is refused from its announced size alone,
    // before any of its 1001 payload bytes arrive, so an oversized message never has to be
    // buffered.
    void oversizedFrameIsRefusedBeforeItArrives()
    {
        FrameReader reader(1000);
        reader.append(QByteArray::fromHex("000003e9")); // 1001 bytes announced
        QCOMPARE(errorOf([&] { reader.next(); }),
                 QStringLiteral("A message of 1001 bytes is over the limit of 1000 bytes"));
    }

    // Each side's hello carries its own keys only: the client its version and
    // the session to continue, the server its version and whether it does.
    void eachSidesHelloCarriesItsOwnKeys_data()
    {
        QTest::addColumn<QCborMap>("hello");
        QTest::addColumn<QStringList>("keys");
        // resumed is set on a client's Hello to show that encode leaves it out; decoding that
        // hello then reads resumed as false.
        protocol::Hello fresh;
        fresh.resumed = true; // the server's word: never sent by a client
        // The copy differs only in carrying a 32-byte token, which adds the "session" key.
        protocol::Hello continuing = fresh;
        continuing.sessionToken = QByteArray(32, 't');
        QTest::newRow("a client's, new") << protocol::encode(fresh) << QStringList{"type", "version"};
        QTest::newRow("a client's, continuing")
            << protocol::encode(continuing) << QStringList{"session", "type", "version"};
        QTest::newRow("the server's")
            << protocol::encodeServerHello(true) << QStringList{"resumed", "type", "version"};
    }

    void eachSidesHelloCarriesItsOwnKeys()
    {
        QFETCH(QCborMap, hello);
        QFETCH(QStringList, keys);
        QStringList sent;
        // Keys are sorted before comparing because the map's order is not what is tested.
        for (const QCborValue& key : hello.keys())
            sent << key.toString();
        sent.sort();
        QCOMPARE(sent, keys);
        const protocol::Hello read = protocol::decodeHello(hello);
        QCOMPARE(read.version, protocol::Version);
        // resumed reads true only from the server's hello, the one row whose expected keys include
        // it.
        QCOMPARE(read.resumed, keys.contains(QStringLiteral("resumed")));
    }

    void messagesOfTheWrongShapeAreRefused_data()
    {
        // Each message is wrong in one way; kindOf and decodeCall run in turn and the first to
        // throw ends the check.
        QTest::addColumn<QCborValue>("message");
        QTest::newRow("not a map") << QCborValue(QCborArray{1});
        QTest::newRow("unknown type")
            << QCborValue(QCborMap{{QStringLiteral("type"), QStringLiteral("zap")}});
        QTest::newRow("params not an array")
            << QCborValue(QCborMap{{QStringLiteral("type"), QStringLiteral("call")},
                                   {QStringLiteral("method"), QStringLiteral("X")},
                                   {QStringLiteral("params"), 3}});
        // The integer parameter carries the text "12": a value must already be of its declared
        // kind, text is not converted here.
        QTest::newRow("value of the wrong kind")
            << QCborValue(QCborMap{{QStringLiteral("type"), QStringLiteral("call")},
                                   {QStringLiteral("method"), QStringLiteral("X")},
                                   {QStringLiteral("params"),
                                    QCborArray{QCborMap{{QStringLiteral("name"), QStringLiteral("n")},
                                                        {QStringLiteral("type"), QStringLiteral("integer")},
                                                        {QStringLiteral("dir"), QStringLiteral("in")},
                                                        {QStringLiteral("value"), QStringLiteral("12")}}}}});
    }

    void messagesOfTheWrongShapeAreRefused()
    {
        QFETCH(QCborValue, message);
        // Only that some error occurs is checked, not its wording.
        QVERIFY(!errorOf([&] {
                     protocol::kindOf(message);
                     protocol::decodeCall(message);
                 }).isEmpty());
    }

    // The first part round-trips a plain row set with a null text and a null timestamp; the second
    // builds a stream by hand to send a document in chunks.
    void rowsTravelAsAStream()
    {
        protocol::RowSet set;
        set.fields = {{QStringLiteral("n"), DataType::Integer, 0, true, false},
                      {QStringLiteral("t"), DataType::String, 10, false, false},
                      {QStringLiteral("when"), DataType::Timestamp, 0, false, false}};
        // The timestamp travels as an integer here; the second row's nulls check that null
        // survives in an integer-keyed row for text and time columns alike.
        set.rows = QCborArray{QCborArray{1, QStringLiteral("uno"), qint64(1700000000000)},
                              QCborArray{2, nullptr, nullptr}};
        protocol::RowSet back;
        QCOMPARE(readStream(protocol::encodeRowSet(set), &back), QString());
        QCOMPARE(back.fields.size(), 3);
        // The string column's declared size of 10 comes back, as it is what text lengths are
        // checked against.
        QCOMPARE(back.fields[1].size, 10);
        QCOMPARE(back.rows, set.rows);

        // A document travels in chunks after the row that announces it.
        QByteArray frames = encodeFrame(protocol::encodeRowsHeader(documentFields()));
        // The map {"streamed": 5} stands in the blob column to say that 5 bytes follow as chunks.
        frames += batch({QCborArray{7, QCborMap{{QStringLiteral("streamed"), 5}}}});
        // 2 + 3 chunk bytes make up the announced 5; the reader joins them and puts the bytes
        // "abcde" where the map was.
        protocol::appendChunk(frames, "ab");
        protocol::appendChunk(frames, "cde");
        // The end counts one row: the document belongs to that row and is not a row of its own.
        frames += encodeFrame(protocol::encodeEnd(1));
        QCOMPARE(readStream(frames, &back), QString());
        const QCborArray expected{QCborArray{7, QByteArray("abcde")}};
        QCOMPARE(back.rows, expected);
    }

    // Each answer breaks one rule; the reader refuses it with the reason.
    void malformedRowStreamsAreRefused_data()
    {
        QTest::addColumn<QByteArray>("frames");
        QTest::addColumn<QString>("error");
        // The shared header declares an integer column and a string column of size 2; each row
        // below breaks one rule against it and ends with a count of one, so only the broken rule
        // can explain the error.
        const QByteArray header = encodeFrame(
            protocol::encodeRowsHeader({{QStringLiteral("n"), DataType::Integer, 0, true, false},
                                        {QStringLiteral("t"), DataType::String, 2, false, false}}));
        const QByteArray end1 = encodeFrame(protocol::encodeEnd(1));
        // The integer column receives the text "1".
        QTest::newRow("wrong type") << header +
                                           batch({QCborArray{QStringLiteral("1"), QStringLiteral("a")}}) +
                                           end1
                                    << "not an integer";
        QTest::newRow("row too short") << header + batch({QCborArray{1}}) + end1 << "one value per field";
        // With a declared size of 2 the reader's message names a limit of 6 bytes, so the 7-byte
        // "abcdefg" is refused.
        QTest::newRow("text over its size")
            << header + batch({QCborArray{1, QStringLiteral("abcdefg")}}) + end1
            << "a string of more than 6 bytes";
        // 1 << 31 is 2147483648, one past the largest 32-bit signed value 2147483647, so it does
        // not fit an Integer column.
        QTest::newRow("integer beyond 32 bits")
            << header + batch({QCborArray{qint64(1) << 31, nullptr}}) + end1 << "out of range";
        // -2^64: the magnitude does not fit 64 bits and wraps to 0.
        QTest::newRow("minus two to the 64") << header +
                                                    rawBatch(QByteArray::fromHex("82"
                                                                                 "3bffffffffffffffff"
                                                                                 "f6")) +
                                                    end1
                                             << "out of range";
        QTest::newRow("text not UTF-8")
            << header + rawBatch(QByteArray::fromHex("820162fffe")) + end1 << "not UTF-8";
        QTest::newRow("overlong UTF-8")
            << header + rawBatch(QByteArray::fromHex("820162c0af")) + end1 << "not UTF-8";
        QTest::newRow("trailing bytes")
            << header + rawBatch(QByteArray::fromHex("8201f6"), QByteArray::fromHex("00")) + end1
            << "bytes after the item";
        // One row arrives but the end claims two; the reader compares its own count with the
        // end's.
        QTest::newRow("count differs")
            << header + batch({QCborArray{1, nullptr}}) + encodeFrame(protocol::encodeEnd(2))
            << "the end counts 2 rows, 1 came";
        // A batch with no header before it is refused, since there are no fields to check it
        // against.
        QTest::newRow("batch before header") << batch({QCborArray{1, nullptr}}) << "rows were expected";
        QTest::newRow("after the end")
            << header + end1.left(0) + encodeFrame(protocol::encodeEnd(0)) + batch({QCborArray{1, nullptr}})
            << "after the end";
        // For the document rows the header comes from documentFields, whose blob column may be
        // announced as streamed.
        const QByteArray document = encodeFrame(protocol::encodeRowsHeader(documentFields()));
        const auto announce = [](int size) {
            return batch({QCborArray{7, QCborMap{{QStringLiteral("streamed"), size}}}});
        };
        // Announces 3 bytes, then sends 5 in one chunk, which overruns the announcement.
        QByteArray longer = document + announce(3);
        protocol::appendChunk(longer, "abcde");
        QTest::newRow("document longer than announced") << longer << "longer than its announced size";
        // Announces 5, sends 3, then the end: the document is incomplete when the end comes.
        QByteArray shorter = document + announce(5);
        protocol::appendChunk(shorter, "abc");
        QTest::newRow("document shorter than announced")
            << shorter + end1 << "a document ended before its announced size";
        // A streamed document must be the last row of its batch, since its chunks follow the
        // batch; the row holding 8 after it is refused.
        QTest::newRow("row after a streamed document")
            << document +
                   batch({QCborArray{7, QCborMap{{QStringLiteral("streamed"), 1}}}, QCborArray{8, nullptr}})
            << "a row after one with a streamed document";
        // A batch map with an extra key is refused, not ignored.
        QTest::newRow("unknown key") << header + encodeFrame(QCborMap{
                                                     {QStringLiteral("type"), QStringLiteral("batch")},
                                                     {QStringLiteral("rows"), QCborArray{}},
                                                     {QStringLiteral("more"), 1}})
                                     << "unknown key 'more'";
        // An error message arriving after the header ends the read with the server's own text.
        QTest::newRow("server error")
            << header +
                   encodeFrame(protocol::encodeError(ErrorCode::ServerFailure, QStringLiteral("disk gone")))
            << "disk gone";
    }

    void malformedRowStreamsAreRefused()
    {
        QFETCH(QByteArray, frames);
        QFETCH(QString, error);
        const QString got = readStream(frames, nullptr);
        // contains, not equality, so the reader may put context around the reason; the text is
        // printed when it is missing.
        QVERIFY2(got.contains(error), qPrintable(got));
    }

    // Integers beyond 64-bit signed range, and values the protocol has no use
    // for, are refused before anything is built from them.
    void payloadValuesAreChecked_data()
    {
        QTest::addColumn<QByteArray>("cbor");
        QTest::addColumn<bool>("accepted");
        // The rows around each bound check both sides of the 64-bit signed range: -2^63 and 2^63 -
        // 1 pass, one step beyond either fails, as does -2^64.
        QTest::newRow("-2^63") << QByteArray::fromHex("3b7fffffffffffffff") << true;
        QTest::newRow("-2^63 - 1") << QByteArray::fromHex("3b8000000000000000") << false;
        QTest::newRow("-2^64") << QByteArray::fromHex("3bffffffffffffffff") << false;
        QTest::newRow("2^63 - 1") << QByteArray::fromHex("1b7fffffffffffffff") << true;
        QTest::newRow("2^63") << QByteArray::fromHex("1b8000000000000000") << false;
        // The date-time tag is the one tag accepted; the other tag below is refused.
        QTest::newRow("date-time text")
            << QByteArray::fromHex("c074323032362d30312d30325430333a30343a30355a") << true;
        QTest::newRow("other tag") << QByteArray::fromHex("c11a5f000000") << false;
        // Floats and simple values are refused outright.
        QTest::newRow("float") << QByteArray::fromHex("f93c00") << false;
        QTest::newRow("simple value") << QByteArray::fromHex("f0") << false;
        // An indefinite-length text made of proper chunks is accepted; the broken one further down
        // is refused.
        QTest::newRow("indefinite text") << QByteArray::fromHex("7f6161ff") << true;
        // Qt's own decoder crashed on a map holding such a text (found by fuzzing).
        QTest::newRow("text not UTF-8") << QByteArray::fromHex("a16474797065647291"
                                                               "8d73")
                                        << false;
        QTest::newRow("key not UTF-8") << QByteArray::fromHex("a162c0af01") << false;
        // A string announcing more bytes than the payload holds is refused rather than read past
        // its end.
        QTest::newRow("string longer than the message") << QByteArray::fromHex("5a7fffffff00") << false;
        QTest::newRow("broken indefinite text") << QByteArray::fromHex("7f6161"
                                                                       "00"
                                                                       "ff")
                                                << false;
    }

    void payloadValuesAreChecked()
    {
        QFETCH(QByteArray, cbor);
        QFETCH(bool, accepted);
        // Accepted means validatePayload throws nothing.
        QCOMPARE(errorOf([&] { validatePayload(cbor); }).isEmpty(), accepted);
    }

    // The message type is read in place, passing over the values of other
    // keys. A value behind a chain of tags is refused, and the chain is not
    // followed by recursion: a million of them, on a thread with a small stack.
    void kindIsReadPastOtherValues_data()
    {
        // Each value sits under the key "x" ahead of "type", so kindOfPayload must step over it to
        // reach the message type.
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("error");
        QTest::newRow("date-time") << QByteArray::fromHex("c074323032362d30312d30325430333a30343a30355a")
                                   << QString();
        QTest::newRow("other tag") << QByteArray::fromHex("c11a5f000000") << "an unknown tag";
        // The date-time tag must wrap a text; here it wraps a number.
        QTest::newRow("tag on a number") << QByteArray::fromHex("c000") << "a date-time that is not a text";
        // 1 << 20 = 1048576 tag bytes end in a one-character text; read with one frame of
        // recursion per tag, they would overrun the 256 KiB stack set below.
        QTest::newRow("a million tags")
            << QByteArray(1 << 20, '\xc0') + QByteArray::fromHex("6130") << "a date-time that is not a text";
    }

    void kindIsReadPastOtherValues()
    {
        QFETCH(QByteArray, value);
        QFETCH(QString, error);
        // A two-entry map: "x" with the value under test, then "type": "ping".
        const QByteArray payload = QByteArray::fromHex("a2") + QCborValue(QStringLiteral("x")).toCbor() +
                                   value + QCborValue(QStringLiteral("type")).toCbor() +
                                   QCborValue(QStringLiteral("ping")).toCbor();
        QString got;
        // Starts as Error, so Ping afterwards can only have come from kindOfPayload.
        protocol::Kind kind = protocol::Kind::Error;
        // The read runs on its own thread because only a new thread lets the test choose the stack
        // size.
        QThread* reader = QThread::create(
            [&] { got = TestHelpers::errorOf([&] { kind = protocol::kindOfPayload(payload); }); });
        // 256 KiB is small enough that one frame per tag over the million-tag input would run out
        // of stack.
        reader->setStackSize(256 * 1024);
        reader->start();
        // Waits up to 60 s; a failed wait fails the test instead of hanging it.
        QVERIFY(reader->wait(60000));
        // The thread has finished, so it can be deleted here; got and kind were written before it
        // ended.
        delete reader;
        QVERIFY2(got.contains(error), qPrintable(got));
        // Only a successful read has a kind to check.
        if (error.isEmpty())
            QCOMPARE(kind, protocol::Kind::Ping);
    }

    // A document copied to another file system appears whole or not at all:
    // a read that fails part way leaves the target as it was.
    void documentCopyIsWholeOrNothing_data()
    {
        QTest::addColumn<bool>("readFails");
        QTest::addColumn<bool>("targetExisted");
        QTest::newRow("read fails, no file before") << true << false;
        QTest::newRow("read fails, an older file") << true << true;
        QTest::newRow("read whole") << false << false;
    }

    void documentCopyIsWholeOrNothing()
    {
        QFETCH(bool, readFails);
        QFETCH(bool, targetExisted);
        // A fresh temporary directory, so the file listing below sees only what the copy left.
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("acta.pdf"));
        if (targetExisted)
            TestHelpers::setContents(target, "older");
        // 3 << 20 = 3145728 bytes; the failing device serves half of it, 1572864, before its read
        // error.
        const qint64 size = 3 << 20;
        QByteArray bytes(size, 'x');
        QBuffer whole(&bytes);
        whole.open(QIODevice::ReadOnly);
        FailingDevice failing(size / 2);
        // The cast gives both branches of the conditional the common type QIODevice&.
        QIODevice& source = readFails ? static_cast<QIODevice&>(failing) : whole;

        const QString error = TestHelpers::errorOf([&] { copyWhole(source, target); });
        QCOMPARE(error.isEmpty(), !readFails);
        // A failed read must be reported in the copy's error, not swallowed.
        if (readFails)
            QVERIFY2(error.contains(QStringLiteral("No se puede leer")), qPrintable(error));
        // The listing checks that no temporary or partial file is left beside the target: after a
        // failed read the directory holds acta.pdf only if it existed before, and after a good
        // copy it holds acta.pdf alone.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files),
                 targetExisted || !readFails ? QStringList{QStringLiteral("acta.pdf")} : QStringList());
        // A failed copy leaves the older content in place.
        if (targetExisted && readFails)
            QCOMPARE(TestHelpers::contents(target), QByteArray("older"));
        // A good copy has every one of the 3145728 bytes.
        if (!readFails)
            QCOMPARE(QFileInfo(target).size(), size);
    }

    void tooManyValuesAreRefused()
    {
        QCborArray many;
        // An array of exactly MaxItems zeros is already refused, and the error must say "more
        // than".
        for (int i = 0; i < MaxItems; ++i)
            many.append(0);
        QVERIFY(errorOf([&] { validatePayload(QCborValue(many).toCbor()); }).contains("more than"));
    }

    void compatibilityTable()
    {
        // isCompatible is not symmetric: LargeInt with Integer passes while Integer with LargeInt
        // fails, and the memo and string types pair only in the orders checked.
        QVERIFY(isCompatible(DataType::LargeInt, DataType::Integer));
        QVERIFY(isCompatible(DataType::Integer, DataType::AutoInc));
        QVERIFY(isCompatible(DataType::String, DataType::WideString));
        QVERIFY(isCompatible(DataType::WideMemo, DataType::String));
        QVERIFY(!isCompatible(DataType::Integer, DataType::LargeInt));
        QVERIFY(!isCompatible(DataType::Integer, DataType::WideString));
        QVERIFY(!isCompatible(DataType::Blob, DataType::WideMemo));
        QVERIFY(!isCompatible(DataType::Timestamp, DataType::WideString));
        // typeName and typeFromName are inverses for these types: each type's name reads back as
        // the same type.
        for (DataType t : {DataType::String, DataType::Blob, DataType::Boolean, DataType::Timestamp})
            QCOMPARE(typeFromName(typeName(t)), std::optional<DataType>(t));
    }

    void valuesTravelAsTheirType()
    {
        const QDateTime when(QDate(2026, 3, 1), QTime(10, 30), Qt::UTC);
        // A UTC timestamp survives toWire then fromWire unchanged.
        QCOMPARE(fromWire(DataType::Timestamp, toWire(DataType::Timestamp, when)).toDateTime(), when);
        // toWire converts the text "42" for an Integer column, and fromWire gives back a qint32
        // rather than a wider integer.
        QCOMPARE(fromWire(DataType::Integer, toWire(DataType::Integer, QStringLiteral("42"))),
                 QVariant(qint32(42)));
        // A null blob stays null across the round trip.
        QVERIFY(fromWire(DataType::Blob, toWire(DataType::Blob, QVariant())).isNull());
        // Text that is not an integer is refused with this exact message.
        QCOMPARE(errorOf([] { toWire(DataType::Integer, QStringLiteral("x1")); }),
                 QStringLiteral("'x1' no es un valor entero válido"));
        // 1 << 40 does not fit 32 bits, so fromWire refuses it for an Integer column.
        QVERIFY(!errorOf([] { fromWire(DataType::Integer, QCborValue(qint64(1) << 40)); }).isEmpty());
    }

    // The filter language over a row of (TipoDoc, NumAccesos, Asunto).
    void filterLanguage_data()
    {
        // Each text is compiled once and run against the three rows built in filterLanguage;
        // matches[i] is the expected result for row i.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<bool>>("matches"); // for the three rows below
        QTest::newRow("type") << " TipoDoc = 'C'" << QList<bool>{true, false, false};
        QTest::newRow("read") << " NumAccesos > 0 " << QList<bool>{true, false, false};
        QTest::newRow("unread") << " NumAccesos = 0 " << QList<bool>{false, true, false};
        QTest::newRow("combined, two spaces")
            << " TipoDoc = 'R' AND  NumAccesos = 0 " << QList<bool>{false, true, false};
        QTest::newRow("or") << "TipoDoc='C' or TipoDoc='A'" << QList<bool>{true, false, true};
        // Row 3 shows null under NOT: its null NumAccesos makes "NumAccesos >= 1" false, the OR is
        // false, and NOT turns it true.
        QTest::newRow("not and parentheses")
            << "NOT (TipoDoc = 'C' OR NumAccesos >= 1)" << QList<bool>{false, true, true};
        QTest::newRow("not equal") << "TipoDoc <> 'R'" << QList<bool>{true, false, true};
        QTest::newRow("less or equal") << "NumAccesos <= 0" << QList<bool>{false, true, false};
        QTest::newRow("case-sensitive values") << "TipoDoc = 'c'" << QList<bool>{false, false, false};
        QTest::newRow("quote in string") << "Asunto = 'it''s'" << QList<bool>{false, false, true};
        QTest::newRow("field names in any case") << "tipodoc = 'A'" << QList<bool>{false, false, true};
        // 2 < 5 and 0 < 5 hold; row 3's null count fails the comparison.
        QTest::newRow("null never matches") << "NumAccesos < 5" << QList<bool>{true, true, false};
    }

    void filterLanguage()
    {
        QFETCH(QString, text);
        QFETCH(QList<bool>, matches);
        const QStringList names = {QStringLiteral("TipoDoc"), QStringLiteral("NumAccesos"),
                                   QStringLiteral("Asunto")};
        // The resolver maps a field name to its column index, ignoring case, and gives -1 for a
        // name it does not know.
        const Filter filter = Filter::compile(text, [&](const QString& n) {
            for (int i = 0; i < names.size(); ++i) {
                if (names[i].compare(n, Qt::CaseInsensitive) == 0)
                    return i;
            }
            return -1;
        });
        // Row 3 has a null NumAccesos and the text "it's", the value the doubled '' in a literal
        // stands for.
        const QList<QVector<QVariant>> rows = {
            {QStringLiteral("C"), qint64(2), QStringLiteral("a")},
            {QStringLiteral("R"), qint64(0), QStringLiteral("b")},
            {QStringLiteral("A"), QVariant(), QStringLiteral("it's")},
        };
        for (int i = 0; i < rows.size(); ++i)
            QCOMPARE(filter.matches(rows[i]), matches[i]);
    }

    void malformedFiltersRaise_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("dangling and") << "TipoDoc = 'C' AND";
        QTest::newRow("no operator") << "TipoDoc 'C'";
        // The resolver here knows only TipoDoc, so Nada gets -1 and compile must fail.
        QTest::newRow("unknown field") << "Nada = 1";
        QTest::newRow("unterminated string") << "TipoDoc = 'C";
        QTest::newRow("unbalanced") << "(TipoDoc = 'C'";
        QTest::newRow("stray character") << "TipoDoc = 'C' ;";
    }

    void malformedFiltersRaise()
    {
        QFETCH(QString, text);
        const QString error = TestHelpers::errorOf([&] {
            // compare is zero on a match, so TipoDoc maps to column 0 and every other name to -1.
            Filter::compile(
                text, [](const QString& n) { return n.compare(u"TipoDoc", Qt::CaseInsensitive) ? -1 : 0; });
        });
        // Every compile failure starts with "Invalid filter".
        QVERIFY2(error.startsWith(QStringLiteral("Invalid filter")), qPrintable(error));
    }

    // Parsing and evaluating recurse, so depth is bounded: up to the limit an
    // expression works, beyond it it is refused with a clear error (deep
    // enough, it used to exhaust the stack).
    void filterDepthIsBounded_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        const QString leaf = QStringLiteral("TipoDoc = 'C'");
        // Wraps the leaf in n pairs of parentheses.
        const auto parentheses = [&](int n) {
            return QString(n, u'(') + leaf + QString(n, u')');
        };
        // Always an even count of NOTs, 2n, so the leaf's result is unchanged whenever the filter
        // compiles.
        const auto negations = [&](int n) {
            return QStringLiteral("NOT ").repeated(2 * n) + leaf;
        };
        // n copies of the leaf joined by the operator: n leaves and n - 1 operators.
        const auto chain = [&](int n, const char* op) {
            return QStringList(n, leaf).join(QLatin1String(op));
        };
        const int limit = Filter::MaxDepth;
        // Parentheses nest up to MaxDepth and are refused at one more.
        QTest::newRow("parentheses at the limit") << parentheses(limit) << true;
        QTest::newRow("parentheses over the limit") << parentheses(limit + 1) << false;
        QTest::newRow("5,000 parentheses") << parentheses(5000) << false;
        // Unclosed parentheses fail on depth before the missing ')' is reached, since the expected
        // error is the depth message.
        QTest::newRow("5,000 unclosed parentheses") << QString(5000, u'(') << false;
        // limit / 2 doubled gives MaxDepth NOTs when MaxDepth is even; one more NOT is refused.
        QTest::newRow("NOTs at the limit") << negations(limit / 2) << true;
        QTest::newRow("NOTs over the limit") << QStringLiteral("NOT ") + negations(limit / 2) << false;
        QTest::newRow("5,000 NOTs") << negations(2500) << false;
        // limit + 1 leaves means MaxDepth ANDs, accepted; one leaf more is refused, so each
        // operator in a chain counts as a level.
        QTest::newRow("AND chain at the limit") << chain(limit + 1, " AND ") << true;
        QTest::newRow("AND chain over the limit") << chain(limit + 2, " AND ") << false;
        QTest::newRow("5,000 ORs") << chain(5001, " OR ") << false;
        QTest::newRow("100,000 parentheses") << parentheses(100000) << false;
        QTest::newRow("100,000 NOTs") << negations(50000) << false;
        QTest::newRow("100,000 ANDs") << chain(100001, " AND ") << false;
        // Nesting and chaining add up: limit / 2 parentheses around limit / 2 ANDs reach the limit
        // and are still accepted.
        QTest::newRow("nested parentheses and chains")
            << QStringLiteral("(").repeated(limit / 2) + chain(limit / 2 + 1, " AND ") +
                   QStringLiteral(")").repeated(limit / 2)
            << true;
    }

    void filterDepthIsBounded()
    {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        const auto tipoDoc = [](const QString& n) {
            return n.compare(u"TipoDoc", Qt::CaseInsensitive) ? -1 : 0;
        };
        // An optional, because the Filter exists only once compile has succeeded.
        std::optional<Filter> filter;
        const QString error = errorOf([&] { filter = Filter::compile(text, tipoDoc); });
        // A refused text must fail with the depth message naming MaxDepth, not with any other
        // parse error.
        if (!accepted) {
            const QString tooDeep =
                QStringLiteral("Invalid filter: the expression is more than %1 levels deep")
                    .arg(Filter::MaxDepth);
            QVERIFY2(error.startsWith(tooDeep), qPrintable(error));
            return;
        }
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // A row of one column, since TipoDoc is index 0; "C" matches and "R" does not, whatever
        // the depth.
        QVERIFY(filter->matches({QStringLiteral("C")}));
        QVERIFY(!filter->matches({QStringLiteral("R")}));
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestProtocol)
#include "tst_protocol.moc"
