/*
 * Tests the server's journal as a signed, append-only log. initTestCase records a base journal
 * once through the client, with a head every four entries, and keeps copies of its database, key,
 * kept head and receipts. Each tamper slot works on a fresh copy from copyOfBase, edits it through
 * RawDatabase as someone with access to the database would, and judges the result by the server's
 * "journal --verify" output. The PDF helpers forge or edit reports made by the "evidence" command
 * and check them with "evidence --check", qpdf and poppler's tools. Other slots cover receipts
 * kept by the client, the witness that compares heads across sign-ins, RFC 9162 proofs against
 * MemoryLog, key files, older schemas and the writer's batches, on SQLite or PostgreSQL as
 * TestServer::onPostgres() says.
 */
#include "ClientFixture.h"
#include "Member.h"
#include "TestHelpers.h"
#include "WriterBatch.h"

#include "app/AppPaths.h"
#include "app/ClientMain.h"
#include "login/PantClave.h"
#include "mainwindow/ClickableLabel.h"
#include "mainwindow/PantPrincipal.h"
#include "messageserver/admin/DemoData.h"
#include "messageserver/core/WriteQueue.h"
#include "messageserver/proof/CanonicalJson.h"
#include "messageserver/proof/EvidencePdf.h"
#include "messageserver/proof/EvidenceReport.h"
#include "messageserver/proof/JournalNotary.h"
#include "messageserver/proof/JournalVerifier.h"
#include "messageserver/proof/KeptHead.h"
#include "messageserver/proof/LogProofs.h"
#include "messageserver/proof/ServerKey.h"
#include "messageserver/storage/Database.h"
#include "messageserver/storage/JournalChain.h"
#include "messageserver/storage/StorageLocation.h"
#include "server/Recibos.h"
#include "server/TestigoDiario.h"
#include "wire/TransparencyLog.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>
#include <QUuid>

#include <atomic>
#include <cmath>
#include <csignal>
#include <functional>
#include <future>
#include <thread>

using namespace TestHelpers;
using namespace WriterBatch;
namespace tlog = remote::tlog;

namespace {

// The address of the server that records the base journal in initTestCase.
const QString Address = TestServer::uniqueAddress();
// The mailbox whose accesses fill the base journal; entryOf and several slots write their entries
// for it too.
const QString Code = QStringLiteral("A0870001");
const QString Password = QStringLiteral("secreto1");
// In the suite's journal, the three publications are entries 1 to 3, the
// accesses 4 to 13.
constexpr int Published = 3;

// What a write's error says, or that there was none.
using Output = TestServer::CommandOutput;

// A connection of the test's own to a database (a SQLite file or a
// PostgreSQL database), for what an intruder with access to it would do.
class RawDatabase {
public:
    // A fresh UUID names the connection, so several RawDatabase objects and the test's other
    // connections never share one. The location string is parsed as StorageLocation reads it, so
    // the same code opens a SQLite file or a PostgreSQL database.
    explicit RawDatabase(const QString& location) : m_name(QUuid::createUuid().toString())
    {
        TestServer::openDatabase(msgserver::StorageLocation::parse(location), m_name);
    }
    // The connection is removed when the object goes. Slots open it in its own braces so that it
    // is closed before a server command opens the same database.
    ~RawDatabase() { QSqlDatabase::removeDatabase(m_name); }

    QSqlDatabase db() const { return QSqlDatabase::database(m_name); }

    // Values are bound by position, in list order. A failed prepare or exec records a failure on
    // the running test and returns from exec; it does not stop the caller.
    void exec(const QString& sql, const QVariantList& values = {})
    {
        QSqlQuery q(db());
        QVERIFY2(q.prepare(sql), qPrintable(q.lastError().text()));
        for (int i = 0; i < values.size(); ++i)
            q.bindValue(i, values[i]);
        QVERIFY2(q.exec(), qPrintable(sql + u' ' + q.lastError().text()));
    }

    // Gives the first column of the first row. A query that finds no row and one that fails both
    // give an invalid QVariant.
    QVariant value(const QString& sql, const QVariantList& values = {})
    {
        QSqlQuery q(db());
        q.prepare(sql);
        for (int i = 0; i < values.size(); ++i)
            q.bindValue(i, values[i]);
        q.exec();
        return q.next() ? q.value(0) : QVariant();
    }

    // Reads one stored row back into a JournalEntry: motivo becomes reason, mensaje becomes
    // message, and at is read as milliseconds since the epoch in UTC. A missing place gives a
    // default-constructed entry.
    msgserver::JournalEntry entry(qint64 seq)
    {
        QSqlQuery q(db());
        q.prepare(
            QStringLiteral("SELECT id, at, motivo, mensaje, mailbox, peer, seq, detail, leaf_hash, nodes "
                           "FROM journal WHERE seq = ?"));
        q.bindValue(0, seq);
        q.exec();
        msgserver::JournalEntry e;
        if (!q.next())
            return e;
        e.id = q.value(0).toLongLong();
        e.at = QDateTime::fromMSecsSinceEpoch(q.value(1).toLongLong(), Qt::UTC);
        e.reason = q.value(2).toLongLong();
        e.message = q.value(3).toLongLong();
        e.mailbox = q.value(4).toString();
        e.peer = q.value(5).toString();
        e.seq = q.value(6).toLongLong();
        e.detail = q.value(7).toString();
        e.leafHash = q.value(8).toByteArray();
        e.nodes = q.value(9).toByteArray();
        return e;
    }

    // The highest place in the journal; on an empty table MAX is NULL, which gives 0.
    qint64 size() { return value(QStringLiteral("SELECT MAX(seq) FROM journal")).toLongLong(); }

    // An intruder who follows docs/server.md: every leaf hash from `seq` on
    // and every subtree hash computed anew from the entries' contents, and
    // the log's record moved; with the key, every stored head signed anew
    // as well (and the head kept beside it, at `kept`).
    void rebuildFrom(qint64 seq, const msgserver::ServerKey* key = nullptr, const QString& kept = QString())
    {
        // Every place from 1 is read, even when seq is later, because the frontier has to be built
        // from the first leaf. Places before seq keep their stored leaf hash.
        const qint64 last = size();
        QList<QByteArray> frontier;
        QHash<qint64, QList<QByteArray>> frontiers; // size -> frontier
        for (qint64 place = 1; place <= last; ++place) {
            msgserver::JournalEntry e = entry(place);
            if (place >= seq)
                e.leafHash = msgserver::JournalLeaf::hash(e);
            // appendLeaf folds the leaf into the frontier in place and returns the subtree hashes
            // it completes; joined, they become the row's nodes column.
            const QByteArray nodes = tlog::joinHashes(tlog::appendLeaf(frontier, place - 1, e.leafHash));
            exec(QStringLiteral("UPDATE journal SET leaf_hash = ?, nodes = ? WHERE seq = ?"),
                 {e.leafHash, nodes, place});
            // The frontier after `place` leaves, kept so that a stored head of that size can be
            // given a root and signature that match the rebuilt log.
            frontiers.insert(place, frontier);
        }
        // The log's own record, the single row with id 1, now states the rebuilt size and final
        // frontier.
        exec(QStringLiteral("UPDATE journal_log SET size = ?, frontier = ? WHERE id = 1"),
             {last, tlog::joinHashes(frontier)});
        // Without a key the stored heads stay as they were signed, which is what the "log rehashed
        // but not re-signed" row relies on.
        if (!key)
            return;
        QSqlQuery q(db());
        // Read in size order, so the last head in the list is the largest.
        q.exec(QStringLiteral("SELECT size, at FROM journal_heads ORDER BY size"));
        QList<msgserver::StoredHead> heads;
        while (q.next())
            heads.append(
                msgserver::StoredHead{{q.value(0).toLongLong(), q.value(1).toLongLong(), {}, {}}, {}});
        // Ends the SELECT before the updates below run on the same connection.
        q.finish();
        for (msgserver::StoredHead& h : heads) {
            // A head of size n gets the frontier recorded after n leaves, so its root is the
            // rebuilt log's root at that size.
            h.frontier = frontiers.value(h.head.size);
            h.head.root = tlog::rootOf(h.frontier);
            // Signed over headMessage of the new size, time and root, as the server signs a head.
            h.head.signature = key->sign(tlog::headMessage(h.head));
            exec(QStringLiteral(
                     "UPDATE journal_heads SET root = ?, signature = ?, frontier = ? WHERE size = ?"),
                 {h.head.root, h.head.signature, tlog::joinHashes(h.frontier), h.head.size});
        }
        // The largest head becomes the head kept beside the key, so the rebuilt journal also
        // extends the kept head.
        if (!kept.isEmpty() && !heads.isEmpty())
            msgserver::KeptHead{key->publicKey(), heads.last()}.save(kept);
    }

private:
    QString m_name;
};

// A consistent copy of a live database (its WAL included).
void copyDatabase(const QString& from, const QString& to)
{
    // SQLite's VACUUM INTO refuses a target that already exists, so any earlier copy is removed
    // first.
    QFile::remove(to);
    RawDatabase source(from);
    source.exec(QStringLiteral("VACUUM INTO ?"), {to});
}

QString pdfText(const QString& path)
{
    // -layout keeps columns in place, and "-" sends the text to standard output.
    QProcess pdftotext;
    pdftotext.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), path, QStringLiteral("-")});
    // A timeout or an error gives a marker that no expected text contains, so a search fails and
    // shows the tool's error.
    if (!pdftotext.waitForFinished(60000) || pdftotext.exitCode() != 0)
        return QStringLiteral("<pdftotext failed: %1>")
            .arg(QString::fromUtf8(pdftotext.readAllStandardError()));
    // The font draws "fi" as one ligature.
    return QString::fromUtf8(pdftotext.readAllStandardOutput()).normalized(QString::NormalizationForm_KC);
}

// A program's exit code and output, as for the server's commands.
Output run(const QString& program, const QStringList& arguments)
{
    // Runs the program directly, without a shell, and waits up to a minute.
    QProcess process;
    process.start(program, arguments);
    // A program still running after a minute reports -1 with empty output.
    if (!process.waitForFinished(60000))
        return {-1, QString(), QStringLiteral("%1 did not finish").arg(program)};
    // A crash also reports -1, so it never passes as exit code 0.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

// The text of the last object `number` in a PDF, between "obj" and "endobj".
QByteArray objectText(const QByteArray& pdf, int number)
{
    // The leading newline keeps "3 0 obj" from matching inside "13 0 obj". lastIndexOf finds the
    // newest definition, the one an incremental update added.
    const QByteArray start = '\n' + QByteArray::number(number) + " 0 obj\n";
    const qsizetype at = pdf.lastIndexOf(start);
    if (at < 0)
        return QByteArray();
    const qsizetype end = pdf.indexOf("\nendobj", at);
    // From just after the "N 0 obj" line up to the newline before endobj.
    return pdf.mid(at + start.size(), end - at - start.size());
}

int trailerNumber(const QByteArray& pdf, const char* key)
{
    // Searches only from the last "trailer" keyword, the newest section; for "/Size 14" the result
    // is 14, and a missing key gives 0.
    const QRegularExpression pattern(QStringLiteral("/%1 (\\d+)").arg(QLatin1String(key)));
    const QByteArray trailer = pdf.mid(pdf.lastIndexOf("trailer"));
    return pattern.match(QString::fromLatin1(trailer)).captured(1).toInt();
}

// The PDF with these objects added or replaced by an incremental update, as
// a PDF editor saves a change: every byte before stays as it was.
QByteArray incrementalUpdate(const QByteArray& pdf, const QMap<int, QByteArray>& objects)
{
    // The newest startxref; the offset after its 10-byte keyword line is the previous
    // cross-reference table, which the new trailer names as /Prev.
    const qsizetype startxref = pdf.lastIndexOf("startxref\n");
    const QByteArray previous = pdf.mid(startxref + 10).split('\n').first();
    // The leading newline makes each appended object start on a line of its own after the old
    // %%EOF.
    QByteArray update = "\n";
    // A cross-reference section must begin with object 0, the free entry.
    QByteArray xref = "xref\n0 1\n0000000000 65535 f \n";
    for (auto o = objects.cbegin(); o != objects.cend(); ++o) {
        // Each object gets its own subsection "N 1" with a 20-byte entry: ten digits of offset, a
        // space, the generation, " n" and a line end. The offset is the old file's size plus the
        // update so far, which is where "N 0 obj" will start.
        xref += QByteArray::number(o.key()) + " 1\n" +
                QByteArray::number(pdf.size() + update.size()).rightJustified(10, '0') + " 00000 n \n";
        update += QByteArray::number(o.key()) + " 0 obj\n" + o.value() + "\nendobj\n";
    }
    // QMap keeps its keys in order, so lastKey is the highest new number; /Size must exceed every
    // object number used.
    const int size = std::max(trailerNumber(pdf, "Size"), objects.lastKey() + 1);
    const qsizetype xrefAt = pdf.size() + update.size();
    // /Prev chains the new section to the old, so readers still find every object the update
    // leaves alone.
    return pdf + update + xref + "trailer\n<< /Size " + QByteArray::number(size) + " /Root " +
           QByteArray::number(trailerNumber(pdf, "Root")) + " 0 R /Prev " + previous + " >>\nstartxref\n" +
           QByteArray::number(xrefAt) + "\n%%EOF\n";
}

// A report with other data in the place of its own, its lengths and
// cross-references set right: what a forger makes from two reports made by
// this program's own writer.
QByteArray withData(const QByteArray& pdf, const QByteArray& data)
{
    // The attached data's stream header as the report writer makes it; it lies within the file's
    // first 300 bytes.
    const QRegularExpression header(QStringLiteral("/Size (\\d+) >> /Length (\\d+) >>\nstream\n"));
    const QRegularExpressionMatch m = header.match(QString::fromLatin1(pdf.left(300)));
    const QByteArray size = QByteArray::number(data.size());
    const qsizetype dataAt = m.capturedEnd(0);
    // Keeps everything before the header, writes the new size and length, then the new data, then
    // everything after the old data, skipped by its old /Length.
    QByteArray forged = pdf.left(m.capturedStart(0)) + "/Size " + size + " >> /Length " + size +
                        " >>\nstream\n" + data + pdf.mid(dataAt + m.captured(2).toLongLong());
    // The offset of the "xref" keyword itself, one past the newline found.
    const qsizetype xref = forged.lastIndexOf("\nxref\n0 ") + 1;
    const int count = trailerNumber(forged, "Size");
    // The end of the "0 N" line, plus one, starts the entries; adding 20 skips object 0's.
    qsizetype entry = forged.indexOf('\n', xref + 5) + 1 + 20; // past object 0's entry
    for (int number = 1; number < count; ++number, entry += 20) {
        // Each object's new offset; "\nN 0 obj\n" cannot match inside a longer number, and the
        // writer defines each object once.
        const qsizetype at = forged.indexOf('\n' + QByteArray::number(number) + " 0 obj\n") + 1;
        // Overwrites only the 10-digit offset at the start of the entry, so each entry keeps its
        // 20 bytes.
        forged.replace(entry, 10, QByteArray::number(at).rightJustified(10, '0'));
    }
    // The number after startxref now points at the moved table.
    const qsizetype startxref = forged.lastIndexOf("startxref\n") + 10;
    forged.replace(startxref, forged.indexOf('\n', startxref) - startxref, QByteArray::number(xref));
    return forged;
}

// Runs `work` with these environment variables set, as the commands it
// runs inherit them; then sets them back.
template <typename Work>
auto withEnvironment(const QList<std::pair<const char*, const char*>>& variables, Work&& work)
{
    // Remembers whether each variable was set at all, so one that was unset is unset again
    // afterwards, not left set to an empty value.
    QList<std::pair<const char*, std::optional<QByteArray>>> saved;
    for (const auto& [name, value] : variables) {
        saved.append({name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt});
        qputenv(name, value);
    }
    // The guard restores the variables even when work throws, and only after work's result has
    // been computed.
    const auto restore = qScopeGuard([&saved] {
        for (const auto& [name, value] : saved) {
            if (value)
                qputenv(name, *value);
            else
                qunsetenv(name);
        }
    });
    return work();
}

// The pages of a PDF, as poppler counts them.
int pageCount(const QString& pdf)
{
    // Reads the "Pages:" line of pdfinfo's output; a missing line gives 0.
    const QRegularExpression pages(QStringLiteral("\nPages: +(\\d+)\n"));
    return pages.match(run(QStringLiteral("pdfinfo"), {pdf}).out).captured(1).toInt();
}

// Objects that change a PDF, given it and the first free object number.
using Change = std::function<QMap<int, QByteArray>(const QByteArray& pdf, int next)>;

// A report's first page: its object's number and its content's.
std::pair<int, QByteArray> firstPage(const QByteArray& pdf)
{
    // Matches the writer's own form of a page object, whose parent is object 3, the page tree. The
    // first match in the file is the first page. The content's number is returned as text, ready
    // to be spliced into new objects.
    const QRegularExpressionMatch m =
        QRegularExpression(
            QStringLiteral("\\n(\\d+) 0 obj\\n<< /Type /Page /Parent 3 0 R /Contents (\\d+) 0 R"))
            .match(QString::fromLatin1(pdf));
    return {m.captured(1).toInt(), m.captured(2).toLatin1()};
}

// The dark pixels in the upper third of a word's box on the first page, as
// poppler renders it at 144 dpi in grey: above small letters, where their
// accents are drawn. -1 when the word is not there.
qint64 inkAboveLetters(const QString& pdf, const QString& word)
{
    // -bbox lists each word of page 1 with its box in points.
    const Output boxes = run(QStringLiteral("pdftotext"),
                             {QStringLiteral("-bbox"), QStringLiteral("-f"), QStringLiteral("1"),
                              QStringLiteral("-l"), QStringLiteral("1"), pdf, QStringLiteral("-")});
    const QRegularExpressionMatch box =
        QRegularExpression(QStringLiteral("<word xMin=\"([\\d.]+)\" yMin=\"([\\d.]+)\" xMax=\"([\\d.]+)\" "
                                          "yMax=\"([\\d.]+)\">%1</word>")
                               .arg(QRegularExpression::escape(word)))
            .match(boxes.out);
    if (!box.hasMatch())
        return -1;
    // At 144 dpi a point is two pixels. The start is rounded down and the end up, so the crop
    // holds the whole word.
    const int x = int(std::floor(box.captured(1).toDouble() * 2));
    const int y = int(std::floor(box.captured(2).toDouble() * 2));
    const int width = int(std::ceil(box.captured(3).toDouble() * 2)) - x;
    // Only the top third of the box. For yMin 100.3 and yMax 110.6, y is 200, the bottom is
    // ceil(221.2) = 222, and the height is 22 / 3 = 7 pixels.
    const int height = (int(std::ceil(box.captured(4).toDouble() * 2)) - y) / 3;
    QTemporaryDir dir;
    const QString prefix = dir.filePath(QStringLiteral("word"));
    // Renders only that crop, in grey, into prefix.pgm.
    const Output rendered =
        run(QStringLiteral("pdftoppm"),
            {QStringLiteral("-r"), QStringLiteral("144"), QStringLiteral("-gray"),
             QStringLiteral("-singlefile"), QStringLiteral("-f"), QStringLiteral("1"), QStringLiteral("-x"),
             QString::number(x), QStringLiteral("-y"), QString::number(y), QStringLiteral("-W"),
             QString::number(width), QStringLiteral("-H"), QString::number(height), pdf, prefix});
    const QByteArray image = contents(prefix + QStringLiteral(".pgm"));
    // "P5\nW H\n255\n", then a byte for each pixel.
    const qsizetype pixels = qsizetype(width) * height;
    // A failed render, or a file too short to hold the pixels, counts as the word not being there.
    if (rendered.exitCode != 0 || image.size() < pixels)
        return -1;
    // The pixels are the last width * height bytes, which skips the header; a byte under 128
    // counts as dark.
    return std::count_if(image.cend() - pixels, image.cend(), [](char p) { return quint8(p) < 128; });
}

// The receipts file's lines as JSON objects.
QList<QJsonObject> receiptLines(const QString& path)
{
    // Empty lines, such as the one after the final newline, are skipped; a line that is not a JSON
    // object becomes an empty object.
    QList<QJsonObject> lines;
    for (const QByteArray& line : contents(path).split('\n')) {
        if (!line.isEmpty())
            lines << QJsonDocument::fromJson(line).object();
    }
    return lines;
}

void stopGracefully(TestServer& s)
{
    // SIGTERM lets the server shut down in its own way, which stores the head for the entries
    // since the last one; the test then waits up to 20 seconds for the process to end.
    s.signal(SIGTERM);
    QTRY_VERIFY_WITH_TIMEOUT(!s.running(), 20000);
}

// An entry of a mailbox at a place, as a test writes it down.
msgserver::JournalEntry entryOf(qint64 place, qint64 reason, const QString& peer = QString())
{
    // The time grows with the place, so entries at different places always differ, and so do their
    // leaf hashes.
    msgserver::JournalEntry e;
    e.seq = place;
    e.at = QDateTime::fromMSecsSinceEpoch(1700000000000 + place, Qt::UTC);
    e.reason = reason;
    e.mailbox = Code;
    e.peer = peer;
    // Hashed after every field is set; a field changed later leaves this hash stale.
    e.leafHash = msgserver::JournalLeaf::hash(e);
    return e;
}

// A log held in memory, leaf by leaf: its frontier at every size and every
// complete subtree's hash, as the rows of the journal keep them.
struct MemoryLog {
    // frontiers[n] is the frontier after n leaves; the empty frontier comes first, for size 0.
    explicit MemoryLog(const QList<QByteArray>& leaves)
    {
        frontiers << QList<QByteArray>();
        QList<QByteArray> frontier;
        for (qsizetype i = 0; i < leaves.size(); ++i) {
            // Each leaf is a subtree of level 0, ending at leaf i + 1.
            subtrees.insert({i + 1, 0}, leaves[i]);
            const QList<QByteArray> completed = tlog::appendLeaf(frontier, i, leaves[i]);
            // Each subtree that appending leaf i completes is stored under the leaf count where it
            // ends and its level, the same pair a Range gives with end and level().
            for (int level = 0; level < completed.size(); ++level)
                subtrees.insert({i + 1, level + 1}, completed[level]);
            frontiers << frontier;
        }
    }
    // A tree of any size up to the leaf count, from the frontier kept for that size.
    msgserver::LogState tree(qint64 size) const { return {size, frontiers[size]}; }
    QList<QByteArray> proof(const QList<tlog::Range>& ranges, qint64 size) const
    {
        // LogProofs::resolve asks for the hashes of the complete subtrees that the ranges need;
        // they are looked up in subtrees, and one not there gives an empty hash.
        return msgserver::LogProofs::resolve(ranges, tree(size), [this](const QList<tlog::Range>& complete) {
            QList<QByteArray> hashes;
            for (const tlog::Range& r : complete)
                hashes << subtrees.value({r.end, r.level()});
            return hashes;
        });
    }

    // One frontier per size, from 0 to the number of leaves.
    QList<QList<QByteArray>> frontiers;
    QHash<QPair<qint64, int>, QByteArray> subtrees; // (end, level) -> hash
};

} // namespace

// Each slot that tampers starts from a copy of the journal recorded once by initTestCase, so no
// slot's changes reach another's.
class TestJournalProof : public QObject {
    Q_OBJECT

private:
    // A real journal: ten entries recorded by the client through the
    // server, checkpoints every four, then a shut-down; kept as a copy.
    QTemporaryDir m_base;
    // The ids of the three messages prepareServer published for the base journal, in publication
    // order.
    QList<int> m_messages;
    // The scratch folder for copies, keys, receipts files and reports, kept for the whole run;
    // files reused by name are removed before they are written again.
    QTemporaryDir m_work;
    QByteArray m_pdf; // the first message's document; also a PDF without report data

    // The base's SQLite file, the key beside it under the ".journal-key" name keyOf assumes for a
    // file, and the receipts the client wrote.
    QString baseDb() const { return m_base.filePath(QStringLiteral("journal.db")); }
    QString baseKey() const { return m_base.filePath(QStringLiteral("journal.db.journal-key")); }
    QString baseReceipts() const { return m_base.filePath(QStringLiteral("tamarel.recibos")); }

    // Held so that each PostgreSQL database made for a copy lives until the end of the run.
    std::vector<std::unique_ptr<TestServer>> m_copies; // PostgreSQL databases made for copies
    // Filled only for PostgreSQL copies, whose key has no file beside it; a SQLite copy's key is
    // found by its name.
    QHash<QString, QString> m_keys;                    // their key files

    // A fresh copy of the real journal to tamper with, on the engine the
    // suite runs on: a file copied, or the file copied into a new PostgreSQL
    // database with the server's own copy command. Each copy has a copy of
    // the key and of the head kept beside it: beside a SQLite file, in a
    // file of its own for PostgreSQL.
    QString copyOfBase(const QString& name)
    {
        // On SQLite the copy is a file in m_work named after the slot.
        QString location = m_work.filePath(name + QStringLiteral(".db"));
        if (TestServer::onPostgres()) {
            // A new TestServer gives an empty PostgreSQL database to copy into.
            m_copies.push_back(
                std::make_unique<TestServer>(TestServer::uniqueAddress(2), TestServer::Engine::Postgres));
            location = m_copies.back()->databasePath();
            // The server's own copy command moves the SQLite base into PostgreSQL; a failure is
            // only warned about, and the slot then fails on the copy.
            const Output copied = TestServer::command({QStringLiteral("copy"), QStringLiteral("--from"),
                                                       baseDb(), QStringLiteral("--to"), location});
            if (copied.exitCode != 0)
                qWarning("copy failed: %s", qPrintable(copied.out + copied.err));
            m_keys.insert(location, m_work.filePath(name + QStringLiteral(".journal-key")));
        } else {
            // QFile::copy does not overwrite, so an earlier copy of the same name is removed
            // first.
            QFile::remove(location);
            QFile::copy(baseDb(), location);
        }
        const QString key = keyOf(location).last();
        // An earlier copy's key and kept head are removed, for the same reason, before the base's
        // are copied beside the new database.
        for (const QString& file : {key, msgserver::KeptHead::pathFor(key)})
            QFile::remove(file);
        QFile::copy(baseKey(), key);
        QFile::copy(msgserver::KeptHead::pathFor(baseKey()), msgserver::KeptHead::pathFor(key));
        return location;
    }

    // The key file for a copy of the journal, as the commands take it.
    QStringList keyOf(const QString& db) const
    {
        // Returned as the "--key" option and its file, to be appended to a command; .last() alone
        // gives the path.
        return {QStringLiteral("--key"), m_keys.value(db, db + QStringLiteral(".journal-key"))};
    }

    Output verify(const QString& db, const QString& key, const QStringList& more = {})
    {
        // Any extra options, such as --receipts FILE, go after the database and key.
        return TestServer::command(QStringList{QStringLiteral("journal"), QStringLiteral("--verify"),
                                               QStringLiteral("--db"), db, QStringLiteral("--key"), key} +
                                   more);
    }

    void prepareServer(TestServer& s, QList<int>& messages)
    {
        // The community, a second mailbox for other members' accesses, and three publications to
        // Code. The first carries m_pdf as its document, so its entry records that document's
        // hash.
        s.addCommunity(87, QStringLiteral("Residencial Los Almendros"));
        s.addMailbox(Code, Password, QStringLiteral("María López García"));
        s.addMailbox(QStringLiteral("A0870002"), QStringLiteral("secreto2"), QStringLiteral("José Martín"));
        messages.clear();
        messages << s.publish(Code, QStringLiteral("Convocatoria de junta ordinaria"), QStringLiteral("A"),
                              QStringLiteral("convocatoria.pdf"), m_pdf);
        messages << s.publish(Code, QStringLiteral("Recibo de noviembre"), QStringLiteral("R"));
        messages << s.publish(Code, QStringLiteral("Corte de agua"), QStringLiteral("N"));
    }

private slots:
    void initTestCase()
    {
        // Made before prepareServer, which attaches it to the first publication.
        m_pdf = msgserver::makePdf(QStringLiteral("Convocatoria"), {QStringLiteral("Junta ordinaria")});
        ClientFixture client(Address);
        TestServer& s = client.server();
        prepareServer(s, m_messages);
        // A head is stored every four entries, which gives the base its heads at 3, 7, 11 and 13.
        s.start({QStringLiteral("--checkpoint-entries"), QStringLiteral("4")});
        client.signIn(Code, Password);
        TClientModule1& m = client.module();
        const int first = m_messages[0];
        // Ten accesses as (reason, message) pairs, entries 4 to 13 in this order. The first
        // message appears with reason 1 at entries 5 and 12, reason 2 at 6 and reason 3 at 7, 9
        // and 11, which the report slot counts.
        for (auto [reason, message] : QList<QPair<int, int>>{{4, 0},
                                                             {1, first},
                                                             {2, first},
                                                             {3, first},
                                                             {1, m_messages[1]},
                                                             {3, first},
                                                             {1, m_messages[2]},
                                                             {3, first},
                                                             {1, first},
                                                             {5, 0}})
            m.PonerAcceso(reason, message);
        // Shut down before copying, so the last head is stored and the database file is complete.
        stopGracefully(s);
        // The base is a SQLite file either way; from PostgreSQL it is
        // the server's own copy.
        if (TestServer::onPostgres()) {
            const Output copied = TestServer::command({QStringLiteral("copy"), QStringLiteral("--from"),
                                                       s.databasePath(), QStringLiteral("--to"), baseDb()});
            QVERIFY2(copied.exitCode == 0, qPrintable(copied.out + copied.err));
        } else {
            // VACUUM INTO takes a consistent copy while the WAL may still hold pages.
            copyDatabase(s.databasePath(), baseDb());
        }
        // The key, the head kept beside it and the client's receipts are all kept with the base.
        QVERIFY(QFile::copy(s.keyPath(), baseKey()));
        QVERIFY(
            QFile::copy(msgserver::KeptHead::pathFor(s.keyPath()), msgserver::KeptHead::pathFor(baseKey())));
        QVERIFY(QFile::copy(AppPaths::receiptsFile(), baseReceipts()));
    }

    // A head stored when the server starts, one every four entries on the
    // writer, and one at shut-down for the rest; a receipt for each access,
    // under the head of its own batch, kept beside the key last.
    void theServerSignsAndHandsOutReceipts()
    {
        msgserver::Database db(baseDb());
        QList<qint64> sizes;
        // The sizes of the stored heads, in the order the call gives them.
        for (const msgserver::StoredHead& h : db.heads(0, 100))
            sizes << h.head.size;
        // 3 when the server started, with the publications already there, 7 and 11 every four
        // entries, and 13 at shut-down.
        QCOMPARE(sizes, (QList<qint64>{3, 7, 11, 13}));
        const auto kept = msgserver::KeptHead::load(msgserver::KeptHead::pathFor(baseKey()));
        QVERIFY(kept);
        QCOMPARE(kept->head.head.size, 13);
        // The receipts the client kept for the base, one line per access.
        const QList<QJsonObject> receipts = receiptLines(baseReceipts());
        QCOMPARE(receipts.size(), 10);
        QCOMPARE(receipts[1].value(QStringLiteral("reason")).toInt(), 1);
        QCOMPARE(receipts[1].value(QStringLiteral("message")).toInt(), m_messages[0]);
        QCOMPARE(receipts[1].value(QStringLiteral("mailbox")).toString(), Code);
        // The second access, entry 5.
        const auto receipt =
            msgserver::Receipt::fromJson(receipts[1].value(QStringLiteral("receipt")).toObject());
        QVERIFY(receipt);
        QCOMPARE(receipt->seq, Published + 2);
        // Each entry was its own batch, the client waiting for each answer.
        QCOMPARE(receipt->head.size, Published + 2);
        // The entry rebuilt from the receipt and the reason, message and mailbox of its line has
        // the stored leaf hash.
        const msgserver::JournalEntry claimed = receipt->entry(1, m_messages[0], Code);
        QCOMPARE(claimed.leafHash, db.entryAt(Published + 2)->leafHash);
        // The receipt proves that leaf under a head signed with the base's key.
        QVERIFY(receipt->proves(claimed.leafHash, msgserver::ServerKey::load(baseKey()).publicKey()));
        // Publications are entries of the log, and no access of a member.
        const msgserver::JournalEntry publication = *db.entryAt(1);
        QCOMPARE(publication.reason, 6);
        const auto published = msgserver::Publication::fromDetail(publication.detail);
        QVERIFY(published);
        QCOMPARE(published->subject, QStringLiteral("Convocatoria de junta ordinaria"));
        QCOMPARE(published->owner, QStringLiteral("María López García"));
        QCOMPARE(published->documentSha256, tlog::sha256(m_pdf));
        // The document's recorded name is the message id, an underscore and the file name given
        // when publishing.
        QCOMPARE(published->document, QStringLiteral("%1_convocatoria.pdf").arg(m_messages[0]));
    }

    void untouchedJournalVerifies()
    {
        const QString db = copyOfBase(QStringLiteral("untouched"));
        // With the base's receipts, against a copy with its own copy of the key.
        const Output o = verify(db, keyOf(db).last(), {QStringLiteral("--receipts"), baseReceipts()});
        QVERIFY2(o.exitCode == 0, qPrintable(o.out + o.err));
        QVERIFY2(o.out.contains(QStringLiteral("Intact up to entry 13, last signed head at entry 13 (")),
                 qPrintable(o.out));
        QVERIFY(o.out.contains(QStringLiteral("Receipts: 10 of 10 match the journal.")));
        QVERIFY(o.out.contains(QStringLiteral("entries/s")));
        // Every head, the receipts and the timing line are reported.
        QVERIFY(o.out.contains(QStringLiteral(": 13 entries, signed ")));
    }

    // The attacks of one who can write the database but holds no key: each
    // is found, and where.
    void tamperingIsFoundWhereItHappened_data()
    {
        using Tamper = std::function<void(RawDatabase&, QString & key)>;
        // Each row edits the copy through RawDatabase and may point the key path at another file;
        // then comes the entry where the break must be reported, and what kind of break.
        QTest::addColumn<Tamper>("tamper");
        QTest::addColumn<int>("entry");
        QTest::addColumn<QString>("kind");
        QTest::newRow("time changed") << Tamper([](RawDatabase& d, QString&) {
            // The time of entry 5 moves back one hour.
            d.exec(QStringLiteral("UPDATE journal SET at = at - 3600000 WHERE seq = 5"));
        }) << 5 << "content changed";
        QTest::newRow("mailbox changed") << Tamper([](RawDatabase& d, QString&) {
            d.exec(QStringLiteral("UPDATE journal SET mailbox = 'A0870002' WHERE seq = 6"));
        }) << 6 << "content changed";
        QTest::newRow("reason changed beyond 32 bits") << Tamper([](RawDatabase& d, QString&) {
            // Adds 2^32 to the reason, so only a leaf hash that covers all 64 bits of the stored
            // reason notices.
            d.exec(QStringLiteral("UPDATE journal SET motivo = motivo + 4294967296 WHERE seq = 4"));
        }) << 4 << "content changed";
        QTest::newRow("a publication's subject changed") << Tamper([](RawDatabase& d, QString&) {
            // Only the letter case of the subject within the publication's detail changes.
            d.exec(QStringLiteral(
                "UPDATE journal SET detail = REPLACE(detail, 'junta', 'Junta') WHERE seq = 1"));
        }) << 1 << "content changed";
        QTest::newRow("entry deleted") << Tamper([](RawDatabase& d, QString&) {
            d.exec(QStringLiteral("DELETE FROM journal WHERE seq = 7"));
        }) << 7 << "entry missing";
        // Entry 6 goes and the later entries close the gap. Negating first means no row takes a
        // place another row still holds during an update; 7 becomes -7 and then 6, and 13 becomes
        // -13 and then 12.
        QTest::newRow("entry deleted, the rest renumbered") << Tamper([](RawDatabase& d, QString&) {
            d.exec(QStringLiteral("DELETE FROM journal WHERE seq = 6"));
            d.exec(QStringLiteral("UPDATE journal SET seq = -seq WHERE seq > 6"));
            d.exec(QStringLiteral("UPDATE journal SET seq = -seq - 1 WHERE seq < 0"));
        }) << 6 << "entry missing";
        QTest::newRow("last entries cut") << Tamper([](RawDatabase& d, QString&) {
            // Entries 11 to 13 go, while the log's record and the heads still speak of 13.
            d.exec(QStringLiteral("DELETE FROM journal WHERE seq > 10"));
        }) << 11 << "entry missing";
        // The tail goes with its heads, and the rest is rehashed; only the head kept beside the
        // key still knows of 13.
        QTest::newRow("truncated with the record and the heads") << Tamper([](RawDatabase& d, QString&) {
            d.exec(QStringLiteral("DELETE FROM journal WHERE seq > 10"));
            d.exec(QStringLiteral("DELETE FROM journal_heads WHERE size > 10"));
            d.rebuildFrom(11);
        }) << 11 << "the head kept beside the key is missing from the database";
        QTest::newRow("entry inserted") << Tamper([](RawDatabase& d, QString&) {
            // A copy of entry 8 one second earlier, with reason 1 and the next message id. The
            // later places move up by one, again through negative numbers, and the forged entry
            // takes place 8 with its own leaf hash.
            msgserver::JournalEntry forged = d.entry(8);
            forged.at = forged.at.addSecs(-1);
            forged.reason = 1;
            forged.message = forged.message + 1;
            d.exec(QStringLiteral("UPDATE journal SET seq = -seq WHERE seq >= 8"));
            d.exec(QStringLiteral("UPDATE journal SET seq = -seq + 1 WHERE seq < 0"));
            forged.seq = 8;
            d.exec(QStringLiteral(
                       "INSERT INTO journal (at, motivo, mensaje, mailbox, peer, seq, detail, leaf_hash) "
                       "VALUES (?, ?, ?, ?, ?, ?, '', ?)"),
                   {forged.at.toMSecsSinceEpoch(), forged.reason, forged.message, forged.mailbox, forged.peer,
                    8, msgserver::JournalLeaf::hash(forged)});
            // The log's record counts the extra entry.
            d.exec(QStringLiteral("UPDATE journal_log SET size = size + 1"));
        }) << 8 << "entry inserted";
        QTest::newRow("entry inserted without a place") << Tamper([](RawDatabase& d, QString&) {
            // A row with no place at all, copied from entry 13 with a later time; it is reported
            // as entry 14.
            d.exec(QStringLiteral("INSERT INTO journal (at, motivo, mensaje, mailbox, peer) "
                                  "SELECT at + 1, 1, mensaje, mailbox, peer FROM journal WHERE seq = 13"));
        }) << 14 << "entry inserted";
        QTest::newRow("two entries swapped") << Tamper([](RawDatabase& d, QString&) {
            // Swapped through the free place -1.
            d.exec(QStringLiteral("UPDATE journal SET seq = -1 WHERE seq = 8"));
            d.exec(QStringLiteral("UPDATE journal SET seq = 8 WHERE seq = 9"));
            d.exec(QStringLiteral("UPDATE journal SET seq = 9 WHERE seq = -1"));
        }) << 8 << "order changed";
        QTest::newRow("an entry and its leaf hash rewritten") << Tamper([](RawDatabase& d, QString&) {
            // Entry 6 is changed together with its leaf hash. The stored subtree hash covering
            // entries 5 and 6 then no longer matches, so the break can only be placed within that
            // pair, and the intact count stops before 5.
            msgserver::JournalEntry e = d.entry(6);
            e.peer = QStringLiteral("10.0.0.9");
            d.exec(QStringLiteral("UPDATE journal SET peer = ?, leaf_hash = ? WHERE seq = 6"),
                   {e.peer, msgserver::JournalLeaf::hash(e)});
        }) << 5 << "entries rewritten with their hashes (within entries 5 to 6)";
        QTest::newRow("signed head's signature changed") << Tamper([](RawDatabase& d, QString&) {
            QByteArray signature =
                d.value(QStringLiteral("SELECT signature FROM journal_heads WHERE size = 7")).toByteArray();
            // One bit of one byte of the signature of head 7 is flipped.
            signature[10] = char(signature[10] ^ 0x01);
            d.exec(QStringLiteral("UPDATE journal_heads SET signature = ? WHERE size = 7"), {signature});
        }) << 7 << "signed head's signature invalid";
        QTest::newRow("key replaced") << Tamper([](RawDatabase&, QString& key) {
            // A new key file of a different name; checking against it, the first head, 3, already
            // fails.
            key = QFileInfo(key).path() + QStringLiteral("/other-") +
                  QUuid::createUuid().toString(QUuid::Id128);
            msgserver::ServerKey::create(key);
        }) << 3 << "signed head's signature invalid";
        QTest::newRow("log rehashed but not re-signed") << Tamper([](RawDatabase& d, QString&) {
            // Entry 9 changes and every hash is made again, but the heads keep their old
            // signatures. Heads 3 and 7 still match, and 11, the first head covering entry 9, does
            // not.
            d.exec(QStringLiteral("UPDATE journal SET at = at + 1 WHERE seq = 9"));
            d.rebuildFrom(9);
        }) << 11 << "signed head does not match the log";
        // The attack that a hash chain let through: a consistent rewrite
        // with the signed heads deleted. The head kept beside the key names
        // it.
        QTest::newRow("consistent rewrite, signed heads deleted") << Tamper([](RawDatabase& d, QString&) {
            // The reason of entry 12 changes, every hash is made again and the heads go; only the
            // head kept beside the key, of 13, is left to disagree.
            d.exec(QStringLiteral("UPDATE journal SET motivo = 3 WHERE seq = 12"));
            d.rebuildFrom(12);
            d.exec(QStringLiteral("DELETE FROM journal_heads"));
        }) << 13 << "the head kept beside the key does not match the log";
    }

    void tamperingIsFoundWhereItHappened()
    {
        QFETCH(std::function<void(RawDatabase&, QString&)>, tamper);
        QFETCH(int, entry);
        QFETCH(QString, kind);
        if (TestServer::onPostgres() &&
            QTest::currentDataTag() == QByteArray("reason changed beyond 32 bits"))
            QSKIP("PostgreSQL's column holds 32 bits; it refuses the change itself");
        // Each row gets its own copy, named after its data tag.
        const QString db = copyOfBase(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'));
        // The row may replace this path with another key's.
        QString key = keyOf(db).last();
        {
            RawDatabase raw(db);
            // The connection closes at the end of the braces, before verify opens the database.
            tamper(raw, key);
        }
        const Output o = verify(db, key);
        QVERIFY2(o.exitCode == 1, qPrintable(o.out + o.err));
        // The break is named where it happened, and everything before it still verifies.
        QVERIFY2(o.out.contains(QStringLiteral("Broken at entry %1: %2").arg(entry).arg(kind)),
                 qPrintable(o.out));
        QVERIFY2(o.out.contains(QStringLiteral("Intact up to entry %1,").arg(entry - 1)), qPrintable(o.out));
    }

    // Before it signs anything, serve checks that the journal extends the
    // head kept beside its key: a rewritten or cut journal is refused,
    // naming where; a backup restored on purpose needs saying so.
    void serveRefusesAJournalThatDoesNotExtendItsHead_data()
    {
        using Tamper = std::function<void(RawDatabase&)>;
        QTest::addColumn<Tamper>("tamper");
        QTest::addColumn<QString>("where");
        // The same consistent rewrite as above; serve reports the entries from 9 to 12 as
        // differing from what the kept head of 13 covers.
        QTest::newRow("consistent rewrite, signed heads deleted") << Tamper([](RawDatabase& d) {
            d.exec(QStringLiteral("UPDATE journal SET motivo = 3 WHERE seq = 12"));
            d.rebuildFrom(12);
            d.exec(QStringLiteral("DELETE FROM journal_heads"));
        }) << "entries 9 to 12 differ";
        // The tail cut together with its heads, with the rest rehashed.
        QTest::newRow("tail cut with its heads") << Tamper([](RawDatabase& d) {
            d.exec(QStringLiteral("DELETE FROM journal WHERE seq > 10"));
            d.exec(QStringLiteral("DELETE FROM journal_heads WHERE size > 10"));
            d.rebuildFrom(11);
        }) << "entries 11 to 13 are missing";
    }

    void serveRefusesAJournalThatDoesNotExtendItsHead()
    {
        QFETCH(std::function<void(RawDatabase&)>, tamper);
        QFETCH(QString, where);
        const QString db = copyOfBase(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'));
        {
            RawDatabase raw(db);
            tamper(raw);
        }
        // keyOf gives the "--key" option and its file, in that order; each run binds an address of
        // its own.
        const QStringList serve{
            QStringLiteral("serve"),      QStringLiteral("--db"), db,          QStringLiteral("--bind"),
            TestServer::uniqueAddress(3), keyOf(db)[0],           keyOf(db)[1]};
        // serve refuses before it starts serving, so the command returns.
        const Output refused = TestServer::command(serve);
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.err.contains(QStringLiteral("does not extend the head kept in")) &&
                     refused.err.contains(where) &&
                     refused.err.contains(QStringLiteral("--accept-restored-journal")),
                 qPrintable(refused.err));
        // Nothing was signed over it.
        QCOMPARE(msgserver::KeptHead::load(msgserver::KeptHead::pathFor(keyOf(db).last()))->head.head.size,
                 13);
        const Output check = verify(db, keyOf(db).last());
        QCOMPARE(check.exitCode, 1);
    }

    // The operator holds the key: a rewrite hashed and signed anew, kept
    // head included, passes the log's own check, but not the receipts that
    // the members hold.
    void consistentRewriteIsCaughtByReceipts()
    {
        const QString db = copyOfBase(QStringLiteral("rewritten"));
        {
            RawDatabase raw(db);
            // The second reading of the first message never happened, says
            // the rewrite: it becomes a document reopened.
            raw.exec(QStringLiteral("UPDATE journal SET motivo = 3 WHERE seq = 12"));
            // Someone holding the key, able to sign anew.
            const msgserver::ServerKey key = msgserver::ServerKey::load(keyOf(db).last());
            // Rebuilt from entry 12, every head signed again, and the kept head replaced with the
            // new one of 13.
            raw.rebuildFrom(12, &key, msgserver::KeptHead::pathFor(keyOf(db).last()));
        }
        const Output alone = verify(db, keyOf(db).last());
        // The journal checked alone passes, since every head is signed with the right key and
        // matches the rebuilt log.
        QVERIFY2(alone.exitCode == 0, qPrintable(alone.out + alone.err));
        QVERIFY(alone.out.contains(QStringLiteral("Intact up to entry 13, last signed head at entry 13")));

        const Output withReceipts =
            verify(db, keyOf(db).last(), {QStringLiteral("--receipts"), baseReceipts()});
        QCOMPARE(withReceipts.exitCode, 1);
        QVERIFY2(withReceipts.out.contains(QStringLiteral("Receipts: 8 of 10 match the journal.")),
                 qPrintable(withReceipts.out));
        QVERIFY2(withReceipts.out.contains(QStringLiteral("Receipt of entry 12 (line 9; time ")) &&
                     withReceipts.out.contains(
                         QStringLiteral("does not match the journal's entry: reason 3 in the "
                                        "journal")),
                 qPrintable(withReceipts.out));
        QVERIFY2(
            withReceipts.out.contains(QStringLiteral("Receipt of entry 13 (line 10; time ")) &&
                withReceipts.out.contains(QStringLiteral("is under a head the journal no longer leads to")),
            qPrintable(withReceipts.out));
        // The receipt of 11 is under the head of 11 entries, which the rewrite from 12 leaves
        // intact.
        QVERIFY(!withReceipts.out.contains(QStringLiteral("Receipt of entry 11 ")));
    }

    // Receipts are compared field by field; a line that is no receipt fails
    // the check as a mismatch does, with the counts.
    void receiptRewritesAreCaught_data()
    {
        using Rewrite = std::function<void(QJsonObject&)>;
        QTest::addColumn<Rewrite>("rewrite");
        QTest::addColumn<QString>("said");
        // Builds a rewrite that sets one top-level field of the line to the given value.
        const auto field = [](const char* name, const QJsonValue& value) {
            return Rewrite([name, value](QJsonObject& line) { line.insert(QLatin1String(name), value); });
        };
        QTest::newRow("mailbox") << field("mailbox", QStringLiteral("A0870002"))
                                 << "does not prove its entry";
        // Message 999 stands for a message the entry does not name.
        QTest::newRow("message") << field("message", 999) << "does not prove its entry";
        QTest::newRow("reason") << field("reason", 5) << "does not prove its entry";
        QTest::newRow("time") << Rewrite([](QJsonObject& line) {
            QJsonObject r = line.value(QStringLiteral("receipt")).toObject();
            // The receipt's time, one millisecond later.
            r.insert(QStringLiteral("at"), r.value(QStringLiteral("at")).toDouble() + 1);
            line.insert(QStringLiteral("receipt"), r);
        }) << "does not prove its entry";
        QTest::newRow("place") << Rewrite([](QJsonObject& line) {
            QJsonObject r = line.value(QStringLiteral("receipt")).toObject();
            // The receipt's place, one earlier.
            r.insert(QStringLiteral("seq"), r.value(QStringLiteral("seq")).toInt() - 1);
            line.insert(QStringLiteral("receipt"), r);
        }) << "does not prove its entry";
        QTest::newRow("mailbox missing")
            << Rewrite([](QJsonObject& line) { line.remove(QStringLiteral("mailbox")); })
            << "is not a receipt";
        QTest::newRow("garbage") << Rewrite([](QJsonObject& line) {
            line = QJsonObject{{QStringLiteral("garbage"), true}};
        }) << "is not a receipt";
    }

    void receiptRewritesAreCaught()
    {
        QFETCH(std::function<void(QJsonObject&)>, rewrite);
        QFETCH(QString, said);
        const QString db = copyOfBase(QStringLiteral("receipts"));
        // The base's file ends with a newline, so the split leaves an empty last item and the join
        // puts the final newline back.
        QList<QByteArray> lines = contents(baseReceipts()).split('\n');
        // The third line, the receipt of entry 6.
        QJsonObject third = QJsonDocument::fromJson(lines[2]).object();
        rewrite(third);
        lines[2] = QJsonDocument(third).toJson(QJsonDocument::Compact);
        const QString file = m_work.filePath(QStringLiteral("rewritten.recibos"));
        setContents(file, lines.join('\n'));
        const Output o = verify(db, keyOf(db).last(), {QStringLiteral("--receipts"), file});
        QCOMPARE(o.exitCode, 1);
        QVERIFY2(o.out.contains(said), qPrintable(o.out));
        // A line that is no receipt is left out of the count, 9 of 9; a receipt that proves
        // nothing is counted, 9 of 10.
        QVERIFY2(o.out.contains(
                     said == QStringLiteral("is not a receipt")
                         ? QStringLiteral("Receipts: 9 of 9 match the journal; 1 line is not a receipt.")
                         : QStringLiteral("Receipts: 9 of 10 match the journal.")),
                 qPrintable(o.out));
    }

    void receiptsFileOfGarbageFails()
    {
        const QString db = copyOfBase(QStringLiteral("garbage"));
        const QString file = m_work.filePath(QStringLiteral("garbage.recibos"));
        // The length is given so the text after the leading NUL is kept. A JSON object without a
        // receipt's fields counts as not a receipt, as the other two lines do.
        setContents(file, QByteArray("\x00\xff garbage\n{\"seq\": 1}\nnot json at all\n", 37));
        const Output o = verify(db, keyOf(db).last(), {QStringLiteral("--receipts"), file});
        QCOMPARE(o.exitCode, 1);
        QVERIFY2(
            o.out.contains(QStringLiteral("Receipts: 0 of 0 match the journal; 3 lines are not a receipt.")),
            qPrintable(o.out));
    }

    void receiptsOfAnotherKeyDoNotMatch()
    {
        const QString db = copyOfBase(QStringLiteral("otherkey"));
        const QList<QByteArray> all = contents(baseReceipts()).split('\n');
        // The first line, the receipt of entry 4.
        QJsonObject line = QJsonDocument::fromJson(all[0]).object();
        msgserver::Receipt forged =
            *msgserver::Receipt::fromJson(line.value(QStringLiteral("receipt")).toObject());
        const msgserver::ServerKey other =
            msgserver::ServerKey::create(m_work.filePath(QUuid::createUuid().toString(QUuid::Id128)));
        // The proof stays as it was; only the head's signature comes from another key.
        forged.head.signature = other.sign(tlog::headMessage(forged.head));
        line.insert(QStringLiteral("receipt"), forged.toJson());
        const QString file = m_work.filePath(QStringLiteral("forged.recibos"));
        // A second line that is no receipt, to count beside the forged one.
        setContents(file, QJsonDocument(line).toJson(QJsonDocument::Compact) + "\nnot a receipt\n");
        const Output o = verify(db, keyOf(db).last(), {QStringLiteral("--receipts"), file});
        QCOMPARE(o.exitCode, 1);
        QVERIFY2(o.out.contains(QStringLiteral("Receipt of entry 4 (line 1; ")) &&
                     o.out.contains(QStringLiteral("is not signed with this server's key.")),
                 qPrintable(o.out));
        QVERIFY(o.out.contains(QStringLiteral("Line 2 of %1 is not a receipt.").arg(file)));
        QVERIFY(
            o.out.contains(QStringLiteral("Receipts: 0 of 1 match the journal; 1 line is not a receipt.")));
    }

    // The login window's login and the main window's reveal, each recorded
    // with a receipt the member keeps.
    void receiptsWrittenByTheRealClient()
    {
        ClientFixture client(TestServer::uniqueAddress(1));
        TestServer& s = client.server();
        QList<int> messages;
        prepareServer(s, messages);
        s.start();
        const QString receipts = AppPaths::receiptsFile();
        QVERIFY(!QFile::exists(receipts));

        // Reset so that the check after the login shows this login set it.
        LoginCorrecto = false;
        {
            TPtClave login;
            // The login window's code reaches the window through this global, so it is set for the
            // window's life and cleared before the window goes.
            PtClave = &login;
            login.show();
            login.EditUsuario->setText(Code);
            login.EditClave->setText(Password);
            // The port the client connects on; the receipt names the server with it.
            client.module().SQLConnection1.params().setValue(QStringLiteral("Port"), QStringLiteral("9087"));
            // The click runs the window's whole login, which records the access and keeps its
            // receipt.
            QTest::mouseClick(login.OKBtn, Qt::LeftButton);
            PtClave = nullptr;
        }
        QVERIFY(LoginCorrecto);
        // One receipt, of the login.
        QCOMPARE(receiptLines(receipts).size(), 1);
        {
            TPtPrincipal window;
            PtPrincipal = &window;
            window.show();
            QVERIFY(window.PanelVisible->isVisible());
            // Clicking the panel hides it and records an access to the newest message.
            QTest::mouseClick(window.PanelVisible, Qt::LeftButton);
            QVERIFY(!window.PanelVisible->isVisible());
            PtPrincipal = nullptr;
        }
        // A box shown anywhere would have its text printed here.
        QVERIFY2(client.boxes().isEmpty(), qPrintable(client.boxes().value(0).text));
        const QList<QJsonObject> lines = receiptLines(receipts);
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0].value(QStringLiteral("reason")).toInt(), 4);
        QCOMPARE(lines[1].value(QStringLiteral("reason")).toInt(), 1);
        QCOMPARE(lines[1].value(QStringLiteral("message")).toInt(), messages[2]); // the newest comes first
        QCOMPARE(lines[1].value(QStringLiteral("server")).toString(), s.address() + QStringLiteral(":9087"));
        // The receipts file is readable by its owner only.
        QCOMPARE(QFile::permissions(receipts) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
        // The sign-in left the witness's head beside the settings, and
        // nothing was shown for it.
        QVERIFY(QFile::exists(AppPaths::witnessFile()));
        // The witness's file is kept private the same way.
        QCOMPARE(QFile::permissions(AppPaths::witnessFile()) & (QFile::ReadGroup | QFile::ReadOther),
                 QFile::Permissions());

        // The live database and its key, with the receipts just written.
        const Output o = verify(s.databasePath(), s.keyPath(), {QStringLiteral("--receipts"), receipts});
        QVERIFY2(o.exitCode == 0, qPrintable(o.out + o.err));
        QVERIFY(o.out.contains(QStringLiteral("Receipts: 2 of 2 match the journal.")));
    }

    // The receipts file is the member's own: whatever it holds, the access
    // is recorded, no box is shown, and a new receipt starts a line of its
    // own; the check counts the damaged line.
    void damagedReceiptsFileNeverStopsTheClient()
    {
        ClientFixture client(TestServer::uniqueAddress(1));
        TestServer& s = client.server();
        QList<int> messages;
        prepareServer(s, messages);
        s.start();
        client.signIn(Code, Password);
        const QString receipts = AppPaths::receiptsFile();
        // A NUL, a byte that is not UTF-8 and a JSON object cut short, with no line end; sizeof
        // counts the terminating NUL, which is dropped.
        const char damaged[] = "\x00\xff{\"seq\": 3, \"hash\": \"cut sho";
        setContents(receipts, QByteArray(damaged, sizeof damaged - 1));
        client.module().PonerAcceso(1, messages[0]);
        QCOMPARE(client.journalCount(1, messages[0]), 1);
        // The new receipt starts a line of its own after the damaged one, which ended without a
        // newline.
        const QList<QByteArray> lines = contents(receipts).split('\n');
        QCOMPARE(lines.size(), 3); // the damaged line, the new one, and the end
        QVERIFY(QJsonDocument::fromJson(lines[1]).isObject());

        const Output o = verify(s.databasePath(), s.keyPath(), {QStringLiteral("--receipts"), receipts});
        // The damaged line alone makes the check fail.
        QVERIFY2(o.exitCode == 1, qPrintable(o.out + o.err));
        QVERIFY2(
            o.out.contains(QStringLiteral("Receipts: 1 of 1 match the journal; 1 line is not a receipt.")),
            qPrintable(o.out));

        // A receipts file that cannot be written loses the receipt only.
        QFile::remove(receipts);
        // A folder at the receipts path, so the receipt cannot be written.
        QDir().mkdir(receipts);
        client.module().PonerAcceso(3, messages[0]);
        QCOMPARE(client.journalCount(3, messages[0]), 1);
        // Losing the receipt shows no box either.
        QVERIFY(client.boxes().isEmpty());
        // Removed so that no later slot finds a folder at the receipts path.
        QDir(receipts).removeRecursively();
    }

private:
    // A receipt under a head of 20 entries, of the fifth of three appended.
    static QByteArray goodReceipt(const msgserver::ServerKey& key)
    {
        // Twenty entries are appended one by one to the frontier. The state after 17 becomes the
        // batch's before, and entries 18 to 20 are the batch.
        msgserver::Appended appended;
        for (qint64 place = 1; place <= 20; ++place) {
            msgserver::JournalEntry e = entryOf(place, 1, QStringLiteral("192.0.2.7"));
            if (place == 18)
                appended.before = {17, appended.after.frontier};
            e.nodes = tlog::joinHashes(tlog::appendLeaf(appended.after.frontier, place - 1, e.leafHash));
            appended.after.size = place;
            if (place >= 18)
                appended.entries.append(e);
        }
        msgserver::JournalNotary notary(key, QString(), {}, 0);
        // One head signed over all 20 entries at a fixed time.
        const msgserver::StoredHead head = notary.sign(appended.after, 1700000001000);
        // The receipt at index 1 of the batch, that of entry 19, in its wire form.
        return msgserver::JournalNotary::receipts(appended, head.head)[1].toBytes();
    }

private slots:

    void malformedReceiptIsNotKept_data()
    {
        using Spoil = std::function<void(QByteArray&)>;
        QTest::addColumn<Spoil>("spoil");
        QTest::newRow("another form") << Spoil([](QByteArray& r) { r[0] = 1; });
        // Only the first 100 bytes are left.
        QTest::newRow("cut short") << Spoil([](QByteArray& r) { r.chop(r.size() - 100); });
        QTest::newRow("a path hash cut") << Spoil([](QByteArray& r) { r.chop(1); });
        QTest::newRow("place zero") << Spoil([](QByteArray& r) { r.replace(1, 8, QByteArray(8, '\0')); });
        QTest::newRow("head smaller than the place") << Spoil([](QByteArray& r) { r[24] = char(2); });
        QTest::newRow("address longer than the rest") << Spoil([](QByteArray& r) { r[129] = char(0x7f); });
        // 129 hashes of 32 bytes are added to the path.
        QTest::newRow("a path too long") << Spoil([](QByteArray& r) { r += QByteArray(129 * 32, 'p'); });
        QTest::newRow("nothing") << Spoil([](QByteArray& r) { r.clear(); });
    }

    void malformedReceiptIsNotKept()
    {
        QFETCH(std::function<void(QByteArray&)>, spoil);
        // A key of its own in a new file.
        const msgserver::ServerKey key =
            msgserver::ServerKey::create(m_work.filePath(QUuid::createUuid().toString(QUuid::Id128)));
        const QByteArray good = goodReceipt(key);
        QByteArray spoilt = good;
        spoil(spoilt);
        const QString file = m_work.filePath(QStringLiteral("malformed.recibos"));
        QFile::remove(file);
        // A spoilt receipt is refused, and no file is made for it.
        QVERIFY(!GuardarRecibo(file, spoilt, Code, 1, 0, QStringLiteral("host:9087")));
        QVERIFY(!QFile::exists(file));
        // The same bytes are refused when read as the server reads them.
        QVERIFY(!msgserver::Receipt::fromBytes(spoilt));
        // The well-formed one is kept as the server's verification reads it.
        QVERIFY(GuardarRecibo(file, good, Code, 1, 0, QStringLiteral("host:9087")));
        const QList<QJsonObject> lines = receiptLines(file);
        QCOMPARE(lines.size(), 1);
        const auto kept = msgserver::Receipt::fromJson(lines[0].value(QStringLiteral("receipt")).toObject());
        QVERIFY(kept);
        // The receipt of entry 19, carrying the peer set in goodReceipt.
        QCOMPARE(kept->seq, 19);
        QCOMPARE(kept->peer, QStringLiteral("192.0.2.7"));
        // The entry rebuilt from the kept receipt gives the very leaf hash that entryOf gives for
        // place 19.
        QVERIFY(kept->proves(kept->entry(1, 0, Code).leafHash, key.publicKey()));
        QCOMPARE(kept->entry(1, 0, Code).leafHash, entryOf(19, 1, QStringLiteral("192.0.2.7")).leafHash);
    }

    // The receipts of a batch share its head: each proves its own entry
    // under it, whatever the batch's size and place, and none proves
    // another's, nor under another size.
    void receiptsOfABatchShareOneHead_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("entries");
        // Each row is a log of `before` entries followed by a batch of `entries`, named as "2
        // after 1023". The sizes include a batch from an empty log, single entries and batches
        // that cross sizes of 8 and 1024.
        for (auto [before, entries] :
             QList<QPair<int, int>>{{0, 1}, {0, 2}, {1, 1}, {3, 5}, {7, 8}, {8, 13}, {100, 100}, {1023, 2}})
            QTest::addRow("%d after %d", entries, before) << before << entries;
    }

    void receiptsOfABatchShareOneHead()
    {
        QFETCH(int, before);
        QFETCH(int, entries);
        const msgserver::ServerKey key =
            msgserver::ServerKey::create(m_work.filePath(QUuid::createUuid().toString(QUuid::Id128)));
        msgserver::Appended appended;
        QList<QByteArray> leaves;
        for (qint64 place = 1; place <= before + entries; ++place) {
            msgserver::JournalEntry e = entryOf(place, 4);
            leaves << e.leafHash;
            // With before at 0 the batch's before stays the empty state.
            if (place == before + 1)
                appended.before = appended.after;
            e.nodes = tlog::joinHashes(tlog::appendLeaf(appended.after.frontier, place - 1, e.leafHash));
            appended.after.size = place;
            if (place > before)
                appended.entries.append(e);
        }
        const msgserver::StoredHead head =
            msgserver::JournalNotary(key, QString(), {}, 0).sign(appended.after, 5);
        const QList<msgserver::Receipt> receipts = msgserver::JournalNotary::receipts(appended, head.head);
        // One receipt for each appended entry.
        QCOMPARE(receipts.size(), entries);
        for (const msgserver::Receipt& r : receipts) {
            // Places count from 1, leaves from 0.
            const QByteArray leaf = leaves[r.seq - 1];
            QVERIFY(r.proves(leaf, key.publicKey()));
            // The JSON form and the wire form both give back a receipt that still proves its leaf.
            const auto again = msgserver::Receipt::fromJson(r.toJson());
            QVERIFY(again && again->proves(leaf, key.publicKey()));
            const auto fromWire = msgserver::Receipt::fromBytes(r.toBytes());
            QVERIFY(fromWire && fromWire->proves(leaf, key.publicKey()));
            // A log of a single entry has no other leaf or place to try.
            if (before + entries == 1)
                continue;
            // The next leaf, wrapping round: with three leaves, the receipt of place 3 is tried
            // against leaves[0].
            QVERIFY(!r.proves(leaves[r.seq % leaves.size()], key.publicKey()));
            msgserver::Receipt moved = r;
            // The next place, wrapping round: 3 becomes 1 in a log of 3.
            moved.seq = r.seq % (before + entries) + 1;
            QVERIFY(!moved.proves(leaf, key.publicKey()));
            msgserver::Receipt shortPath = r;
            // A path one hash short proves nothing.
            shortPath.path.removeLast();
            QVERIFY(!shortPath.proves(leaf, key.publicKey()));
        }
    }

    // RFC 9162's proofs, as the log makes them, against a tree built leaf
    // by leaf: every leaf's inclusion and every pair of sizes' consistency,
    // and a single hash changed fails them.
    void logProofsHoldForEverySize()
    {
        QList<QByteArray> leaves;
        // Seventy leaves, more than 64, so sizes on both sides of a power of two are covered.
        for (int i = 0; i < 70; ++i)
            leaves << tlog::leafHash(QByteArray::number(i));
        const MemoryLog log(leaves);
        for (qint64 size = 1; size <= 70; ++size) {
            const msgserver::LogState tree = log.tree(size);
            for (qint64 index = 0; index < size; ++index) {
                QList<QByteArray> proof = log.proof(tlog::inclusionRanges(index, size), size);
                // An inclusion proof in a tree of at most 70 leaves needs at most 7 hashes, since
                // 2^7 = 128.
                QVERIFY(proof.size() <= 7);
                QVERIFY(tlog::verifyInclusion(index, size, leaves[index], proof, tree.root()));
                // The neighbouring leaf does not verify with this proof.
                QVERIFY(!tlog::verifyInclusion(index, size, leaves[(index + 1) % 70], proof, tree.root()));
                // A tree of one leaf has an empty proof, with nothing to change.
                if (!proof.isEmpty()) {
                    // One bit of the last hash flipped.
                    proof.last()[0] = char(proof.last()[0] ^ 1);
                    QVERIFY(!tlog::verifyInclusion(index, size, leaves[index], proof, tree.root()));
                }
            }
            for (qint64 old = 1; old <= size; ++old) {
                const QByteArray oldRoot = log.tree(old).root();
                // Proofs are asked for every older size, the same size included.
                QList<QByteArray> proof = log.proof(tlog::consistencyRanges(old, size), size);
                QVERIFY2(tlog::verifyConsistency(old, size, oldRoot, tree.root(), proof),
                         qPrintable(QStringLiteral("%1 to %2").arg(old).arg(size)));
                if (old < size) {
                    // Another old root fails against the same proof.
                    QVERIFY(!tlog::verifyConsistency(old, size, tlog::leafHash("other"), tree.root(), proof));
                    // One bit of a byte of the first hash flipped.
                    proof.first()[3] = char(proof.first()[3] ^ 1);
                    QVERIFY(!tlog::verifyConsistency(old, size, oldRoot, tree.root(), proof));
                }
            }
        }
    }

    // An old backup restored and signed anew by the operator: a member's
    // client that saw a later head tells its member, once, and keeps both
    // heads as evidence; the sign-in goes on as ever.
    void restoredBackupIsReportedByTheClient()
    {
        ClientFixture client(TestServer::uniqueAddress(1));
        TestServer& s = client.server();
        QList<int> messages;
        prepareServer(s, messages);
        // A head after every entry, so the witness can hold the head of any size.
        s.start({QStringLiteral("--checkpoint-entries"), QStringLiteral("1")});
        client.signIn(Code, Password);
        for (int i = 0; i < 4; ++i)
            client.module().PonerAcceso(3, messages[0]);
        // Three publications and four accesses: the witness's second sign-in sees the head of 7.
        client.signIn(Code, Password); // the witness now holds the head of 7 entries
        QCOMPARE(
            TestigoDiario::TamanoConocido(AppPaths::witnessFile(), s.address() + QStringLiteral(":9087")), 7);
        QVERIFY(client.boxes().isEmpty());
        stopGracefully(s);
        // The backup of the journal's first five entries.
        s.restoreJournalTo(5);
        // Refused, then started on purpose.
        const Output refused = TestServer::command({QStringLiteral("serve"), QStringLiteral("--db"),
                                                    s.databasePath(), QStringLiteral("--bind"), s.address(),
                                                    QStringLiteral("--key"), s.keyPath()});
        // The restored journal of 5 entries is shorter than the kept head, so plain serve refuses
        // it.
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.err.contains(QStringLiteral("fewer than the 7 of the head signed before")),
                 qPrintable(refused.err));
        s.start({QStringLiteral("--accept-restored-journal"), QStringLiteral("--checkpoint-entries"),
                 QStringLiteral("1")});
        // Logged as the key is opened, once the server listens.
        QTRY_COMPARE(s.logCount(QStringLiteral("WARNING: the journal in the database does not extend")), 1);
        // Another member's writes make the restored journal grow, with heads signed anew by the
        // same key.
        Member other(s.address(), QStringLiteral("A0870002"), QStringLiteral("secreto2"));
        other.signIn();
        for (int i = 0; i < 3; ++i)
            other.recordLogin();

        client.signIn(Code, Password);
        // The next sign-in finds a head that does not extend the 7 the witness holds, and the
        // member is told once.
        QTRY_COMPARE(client.boxes().size(), 1);
        QCOMPARE(client.boxes().first().text, TestigoDiario::Aviso(AppPaths::witnessFile()));
        QCOMPARE(client.boxes().first().icon, MessageBoxes::Icon::None);
        // The witness's file is a JSON object keyed by the server's address and port.
        const QJsonObject kept = QJsonDocument::fromJson(contents(AppPaths::witnessFile()))
                                     .object()
                                     .value(s.address() + QStringLiteral(":9087"))
                                     .toObject();
        const QJsonArray differences = kept.value(QStringLiteral("discrepancias")).toArray();
        QVERIFY(!differences.isEmpty());
        // comprobada is the head the witness had checked before, of 7 entries; mostrada is the
        // head this server showed.
        const QJsonObject seen =
            differences.first().toObject().value(QStringLiteral("comprobada")).toObject();
        const QJsonObject shown = differences.first().toObject().value(QStringLiteral("mostrada")).toObject();
        QCOMPARE(seen.value(QStringLiteral("tamano")).toInt(), 7);
        const QByteArray publicKey = msgserver::ServerKey::load(s.keyPath()).publicKey();
        // Both heads, signed by one key, are kept as the evidence that the server signed two
        // histories.
        for (const QJsonObject& head : {seen, shown}) {
            const tlog::TreeHead h{
                qint64(head.value(QStringLiteral("tamano")).toDouble()),
                qint64(head.value(QStringLiteral("hora")).toDouble()),
                QByteArray::fromHex(head.value(QStringLiteral("raiz")).toString().toLatin1()),
                QByteArray::fromHex(head.value(QStringLiteral("firma")).toString().toLatin1())};
            QVERIFY(tlog::headSignedBy(h, publicKey)); // both signed by the one key: the evidence
        }
        // The member works on, and is not told again.
        client.module().PonerAcceso(1, messages[1]);
        client.signIn(Code, Password);
        // Time for a box to appear if one were shown; the count stays 1.
        QTest::qWait(50);
        QCOMPARE(client.boxes().size(), 1);
    }

    // A fork: two versions of the journal, each extending the head both
    // clients saw, shown one to each. Each client, shown the other's later,
    // notices.
    void forkShownToTwoClientsIsNoticed()
    {
        const QString address = TestServer::uniqueAddress(1);
        // Held by pointer so the first client can be destroyed before the second is made on the
        // same address.
        auto first = std::make_unique<ClientFixture>(address);
        TestServer& s = first->server();
        QList<int> messages;
        prepareServer(s, messages);
        s.start({QStringLiteral("--checkpoint-entries"), QStringLiteral("1")});
        // The first sign-in leaves the witness holding the head after the publications.
        first->signIn(Code, Password);
        stopGracefully(s);
        const QString server1 = address + QStringLiteral(":9087");
        // The witness as it stood before either version went on.
        const QByteArray firstWitness = contents(AppPaths::witnessFile());

        // The fork: a copy of the database and of the key with its head.
        std::unique_ptr<TestServer> forkHome;
        // The fork's database gets a name of its own, on the engine in use.
        QString forkLocation =
            m_work.filePath(QStringLiteral("fork-%1.db").arg(QUuid::createUuid().toString(QUuid::Id128)));
        if (TestServer::onPostgres()) {
            forkHome =
                std::make_unique<TestServer>(TestServer::uniqueAddress(2), TestServer::Engine::Postgres);
            forkLocation = forkHome->databasePath();
            QCOMPARE(TestServer::command({QStringLiteral("copy"), QStringLiteral("--from"), s.databasePath(),
                                          QStringLiteral("--to"), forkLocation})
                         .exitCode,
                     0);
        } else {
            copyDatabase(s.databasePath(), forkLocation);
        }
        // The fork answers on the same address, from its own database.
        TestServer fork(address, forkLocation);
        // The same key and kept head, so the fork signs with the one key and serve takes its
        // journal as extending its head.
        QFile::copy(s.keyPath(), fork.keyPath());
        QFile::copy(msgserver::KeptHead::pathFor(s.keyPath()), msgserver::KeptHead::pathFor(fork.keyPath()));

        // Starts a server and has the other member sign in and record `accesses` logins there.
        const auto record = [&](TestServer& on, int accesses) {
            on.start({QStringLiteral("--checkpoint-entries"), QStringLiteral("1")});
            Member member(address, QStringLiteral("A0870002"), QStringLiteral("secreto2"));
            member.signIn();
            for (int i = 0; i < accesses; ++i)
                member.recordLogin();
        };
        // Version A, shown to the first client.
        record(s, 2);
        first->signIn(Code, Password);
        QTest::qWait(50);
        // Version A extends what the first client saw, so nothing is shown.
        QVERIFY(first->boxes().isEmpty());
        // The witness after seeing version A.
        const QByteArray firstAfterA = contents(AppPaths::witnessFile());
        stopGracefully(s);
        first.reset();

        // Version B, shown to a second client whose witness had seen what
        // the first had seen before A.
        ClientFixture second(address);
        // The second client starts from the witness as it was before A.
        setContents(AppPaths::witnessFile(), firstWitness);
        record(fork, 3);
        second.signIn(Code, Password);
        QTest::qWait(50);
        QVERIFY2(second.boxes().isEmpty(), "version B extends what the second client saw");
        // Shown the other version now, a client notices: the second client
        // A's head, the first B's.
        setContents(AppPaths::witnessFile(), firstAfterA);
        second.signIn(Code, Password);
        QTRY_COMPARE(second.boxes().size(), 1);
        // The witness keeps A's head of 5 entries, not B's.
        QCOMPARE(TestigoDiario::TamanoConocido(AppPaths::witnessFile(), server1), 5);
        stopGracefully(fork);
    }

    // Two processes starting together on a fresh database, with the same
    // key file (not there yet): one key is made and recorded, and both sign
    // with it; with different key files, one of them is refused.
    void twoProcessesStartingTogetherRecordOneKey()
    {
        TestServer fresh(TestServer::uniqueAddress(2));
        fresh.addCommunity(87, QStringLiteral("Los Almendros"));
        fresh.addMailbox(Code, Password);
        const QString db = fresh.databasePath();
        // The key file does not exist yet, so both processes may try to make it.
        const QString key =
            m_work.filePath(QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".journal-key"));
        QList<QProcess*> processes;
        // Two init processes started together on the same database and key file.
        for (int i = 0; i < 2; ++i) {
            auto* p = new QProcess(this);
            p->start(TestServer::serverProgram(),
                     {QStringLiteral("init"), QStringLiteral("--db"), db, QStringLiteral("--key"), key});
            processes << p;
        }
        for (QProcess* p : processes) {
            QVERIFY(p->waitForFinished(30000));
            QCOMPARE(p->exitCode(), 0);
        }
        // The public key the database recorded is the one in the file.
        QCOMPARE(fresh.db().journalState().publicKey, msgserver::ServerKey::load(key).publicKey());

        TestServer fresher(TestServer::uniqueAddress(2));
        fresher.addCommunity(87, QStringLiteral("Los Almendros")); // migrated, without a key
        const QString otherDb = fresher.databasePath();
        // Two different key files for the second race.
        QStringList keys{m_work.filePath(QUuid::createUuid().toString(QUuid::Id128)),
                         m_work.filePath(QUuid::createUuid().toString(QUuid::Id128))};
        QList<QProcess*> racing;
        for (const QString& k : keys) {
            auto* p = new QProcess(this);
            p->start(TestServer::serverProgram(),
                     {QStringLiteral("init"), QStringLiteral("--db"), otherDb, QStringLiteral("--key"), k});
            racing << p;
        }
        // The refused process has to name the key of the other.
        int refusals = 0;
        for (QProcess* p : racing) {
            QVERIFY(p->waitForFinished(30000));
            if (p->exitCode() != 0) {
                ++refusals;
                const QString err = QString::fromUtf8(p->readAllStandardError());
                QVERIFY2(err.contains(QStringLiteral("journal of this database is signed with the key of")),
                         qPrintable(err));
            }
        }
        QCOMPARE(refusals, 1);
        // The key recorded is the one of a file that was made; the refused
        // process may not have made its own.
        const QByteArray recorded = fresher.db().journalState().publicKey;
        // Exactly one existing key file matches the recorded key; the refused process may have
        // made its file or not.
        int made = 0;
        for (const QString& k : keys) {
            if (QFile::exists(k) && msgserver::ServerKey::load(k).publicKey() == recorded)
                ++made;
        }
        QCOMPARE(made, 1);
    }

    // The witness's rules, on the answers a server could give.
    void witnessChecksTheHead_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("told");
        using R = TestigoDiario::Resultado;
        QTest::newRow("a later head") << "later" << int(R::Coincide) << false;
        QTest::newRow("the same head") << "same" << int(R::Coincide) << false;
        QTest::newRow("a head of a rewritten log") << "rewritten" << int(R::Discrepa) << true;
        QTest::newRow("a shorter log") << "shorter" << int(R::Discrepa) << true;
        QTest::newRow("another key") << "other key" << int(R::Discrepa) << true;
        QTest::newRow("a signature that fails") << "bad signature" << int(R::Discrepa) << true;
        QTest::newRow("no head any more") << "none" << int(R::Falta) << true;
    }

    void witnessChecksTheHead()
    {
        QFETCH(QString, answer);
        QFETCH(int, result);
        QFETCH(bool, told);
        const msgserver::ServerKey key =
            msgserver::ServerKey::create(m_work.filePath(QUuid::createUuid().toString(QUuid::Id128)));
        msgserver::JournalNotary notary(key, QString(), {}, 0);
        // A log of that many leaves, each hashed from the salt and its index; another salt makes a
        // log that shares no leaf.
        const auto logOf = [](int entries, const QByteArray& salt) {
            QList<QByteArray> leaves;
            for (int i = 0; i < entries; ++i)
                leaves << tlog::leafHash(salt + QByteArray::number(i));
            return MemoryLog(leaves);
        };
        // The head of such a log, signed with the test's key at the given time.
        const auto headOf = [&](int entries, const QByteArray& salt, qint64 time) {
            return notary.sign(logOf(entries, salt).tree(entries), time).head;
        };
        // The consistency proof from one size to another, within the log of that salt.
        const auto proofOf = [&](int from, int to, const QByteArray& salt) {
            return logOf(to, salt).proof(tlog::consistencyRanges(from, to), to);
        };
        const QString file =
            m_work.filePath(QStringLiteral("witness-%1").arg(QUuid::createUuid().toString(QUuid::Id128)));
        const QString server = QStringLiteral("host:9087");
        // The first answer gives the head of 5 entries with no proof, and the witness takes it as
        // its first head.
        remote::protocol::HeadAnswer first{true, key.publicKey(), headOf(5, "a", 1), {}};
        QCOMPARE(int(TestigoDiario::Comprobar(file, server, first).resultado),
                 int(TestigoDiario::Resultado::Primera));
        QCOMPARE(TestigoDiario::TamanoConocido(file, server), 5);

        // By default the head of 9 entries of the same log, with the proof from 5 to 9.
        remote::protocol::HeadAnswer next{true, key.publicKey(), headOf(9, "a", 2), proofOf(5, 9, "a")};
        if (answer == QStringLiteral("same"))
            next = first;
        else if (answer == QStringLiteral("rewritten"))
            next = {true, key.publicKey(), headOf(9, "b", 2), proofOf(5, 9, "b")};
        else if (answer == QStringLiteral("shorter"))
            next = {true, key.publicKey(), headOf(4, "a", 2), {}};
        else if (answer == QStringLiteral("other key")) {
            const msgserver::ServerKey other =
                msgserver::ServerKey::create(m_work.filePath(QUuid::createUuid().toString(QUuid::Id128)));
            // The same log signed with another key, whose public key comes in the answer too.
            next = {true, other.publicKey(),
                    msgserver::JournalNotary(other, QString(), {}, 0).sign(logOf(9, "a").tree(9), 2).head,
                    proofOf(5, 9, "a")};
        } else if (answer == QStringLiteral("bad signature"))
            next.head.signature[0] = char(next.head.signature[0] ^ 1);
        else if (answer == QStringLiteral("none"))
            next = {};
        const TestigoDiario::Comprobacion c = TestigoDiario::Comprobar(file, server, next);
        QCOMPARE(int(c.resultado), result);
        QCOMPARE(c.avisar, told);
        // Once told, never again; and the head checked before stays.
        const TestigoDiario::Comprobacion again = TestigoDiario::Comprobar(file, server, next);
        QVERIFY(!again.avisar);
        // Only an accepted later head replaces the one held; every other answer leaves the head of
        // 5.
        QCOMPARE(TestigoDiario::TamanoConocido(file, server), answer == QStringLiteral("later") ? 9 : 5);
        // A file that is no witness's is left as it is.
        setContents(file, "not json");
        QCOMPARE(int(TestigoDiario::Comprobar(file, server, first).resultado),
                 int(TestigoDiario::Resultado::SinCabeza));
        QCOMPARE(contents(file), QByteArray("not json"));
    }

    void reportOfAMessageReadTwice()
    {
        const QString db = copyOfBase(QStringLiteral("report"));
        const QString pdf = m_work.filePath(QStringLiteral("informe.pdf"));
        const Output made = TestServer::command(
            QStringList{QStringLiteral("evidence"), QStringLiteral("--db"), db, QStringLiteral("--message"),
                        QString::number(m_messages[0]), QStringLiteral("--out"), pdf} +
            keyOf(db));
        QVERIFY2(made.exitCode == 0, qPrintable(made.out + made.err));

        const QString text = pdfText(pdf);
        // The counts follow the accesses initTestCase made to the first message: two with reason
        // 1, one with reason 2 and three with reason 3.
        QCOMPARE(text.count(QStringLiteral("Mensaje visualizado")), 2);
        QCOMPARE(text.count(QStringLiteral("Documento descargado")), 1);
        QCOMPARE(text.count(QStringLiteral("Documento reabierto")), 3);
        for (const QString& expected :
             {QStringLiteral("Informe de acceso a una comunicación"),
              QStringLiteral("Residencial Los Almendros"), QStringLiteral("María López García"),
              QStringLiteral("Convocatoria de junta ordinaria"), QStringLiteral("convocatoria.pdf"),
              QStringLiteral("registrado en la entrada 1 del registro"),
              QStringLiteral("No prueba que no existan otras entradas"),
              msgserver::ServerKey::fingerprint(msgserver::ServerKey::load(baseKey()).publicKey())
                  .left(20)}) {
            QVERIFY2(text.contains(expected), qPrintable(expected + u'\n' + text));
        }
        const QByteArray documentHash = msgserver::JournalChain::sha256(m_pdf).toHex();
        // The hash of the document published with the message.
        QVERIFY2(text.contains(QString::fromLatin1(documentHash)), "document SHA-256");
        // A sound PDF for any reader: its cross-references and lengths right.
        const Output sound = run(QStringLiteral("qpdf"), {QStringLiteral("--check"), pdf});
        QVERIFY2(sound.exitCode == 0, qPrintable(sound.out + sound.err));

        const Output checked =
            TestServer::command({QStringLiteral("evidence"), QStringLiteral("--check"), pdf});
        QVERIFY2(checked.exitCode == 0, qPrintable(checked.out + checked.err));
        QVERIFY(checked.out.contains(QStringLiteral("The report verifies")));
        QVERIFY(checked.out.contains(QStringLiteral("the whole file, made again byte for byte")));
        // 32 bytes of 'k' stand for a key other than the one that signed.
        const Output pinned = TestServer::command({QStringLiteral("evidence"), QStringLiteral("--check"), pdf,
                                                   QStringLiteral("--public-key"),
                                                   QString::fromLatin1(QByteArray(32, 'k').toHex())});
        QCOMPARE(pinned.exitCode, 1);
        QVERIFY(pinned.out.contains(QStringLiteral("signed with another key")));
    }

    void changedReportFailsTheCheck_data()
    {
        QTest::addColumn<QByteArray>("anchor"); // the digit changed is the `skip`th after it
        QTest::addColumn<int>("skip");
        QTest::addColumn<QString>("problem");
        // The changed digit is the skip-th byte after the first digit that follows the anchor; the
        // last column is a piece of the reason the check must give.
        QTest::newRow("an entry's peer") << QByteArray("\"peer\": \"127.") << 0 << "content changed";
        QTest::newRow("a publication's reason") << QByteArray("\"reason\": ") << 0 << "content changed";
        QTest::newRow("an entry's time") << QByteArray("\"at\": ") << 4 << "content changed";
        QTest::newRow("a proof's hash") << QByteArray("\"proof\": [") << 4 << "content changed";
        QTest::newRow("the head's root") << QByteArray("\"root\": \"") << 4 << "signature";
        // The data that no proof covers is bound to the pages all the same.
        QTest::newRow("the time it was made") << QByteArray("\"made\": ") << 10 << "in the content of page 1";
        QTest::newRow("a glyph on the pages") << QByteArray(" Td <") << 0 << "in the content of page 1";
        QTest::newRow("a font") << QByteArray("glyf") << 0 << "in the font DejaVuSans";
        QTest::newRow("the cross-references")
            << QByteArray("65535 f \n") << 2 << "in the cross-reference table";
        QTest::newRow("the trailer") << QByteArray("trailer\n<< /Size ") << 0 << "in the trailer";
        QTest::newRow("the header") << QByteArray("%PDF-") << 0 << "not as tamarel-server made it";
    }

    // One character changed anywhere: in what the report's claims rest on,
    // and in the file's pages and structure.
    void changedReportFailsTheCheck()
    {
        QFETCH(QByteArray, anchor);
        QFETCH(int, skip);
        QFETCH(QString, problem);
        const QString pdf = reportOfFirstMessage(QStringLiteral("changed"));
        QByteArray bytes = contents(pdf);
        QVERIFY(bytes.contains(anchor));
        // The first occurrence of the anchor.
        qsizetype at = bytes.indexOf(anchor) + anchor.size();
        while (!std::isdigit(static_cast<unsigned char>(bytes[at])))
            ++at;
        // skip counts bytes from that first digit: with "\"at\": " and 4, the time's fifth digit
        // changes.
        at += skip;
        // One character, a digit for a digit, so that the data's form
        // stays as it was.
        bytes[at] = bytes[at] == '0' ? '1' : '0';
        setContents(pdf, bytes);
        const Output o = TestServer::command({QStringLiteral("evidence"), QStringLiteral("--check"), pdf});
        QCOMPARE(o.exitCode, 1);
        QVERIFY2(o.out.contains(problem) && o.out.contains(QStringLiteral("does NOT verify")),
                 qPrintable(o.out + o.err));
    }

private:
    QString reportOfFirstMessage(const QString& name)
    {
        const QString db = copyOfBase(name);
        const QString pdf = m_work.filePath(name + QStringLiteral(".pdf"));
        // --force replaces a report of the same name left by an earlier row.
        const Output made =
            TestServer::command(QStringList{QStringLiteral("evidence"), QStringLiteral("--db"), db,
                                            QStringLiteral("--message"), QString::number(m_messages[0]),
                                            QStringLiteral("--out"), pdf, QStringLiteral("--force")} +
                                keyOf(db));
        // A failure is only warned about, and the calling slot then fails on the file.
        if (made.exitCode != 0)
            qWarning("evidence failed: %s", qPrintable(made.out + made.err));
        return pdf;
    }

private slots:

    // Forgeries of a report made with this program's own writer: pages made
    // from other data than the file carries (its cross-references set
    // right), data that says other than the journal, an entry taken away.
    // No hash of the pages is trusted: the file is made again from its data.
    void forgedReportFailsTheCheck_data()
    {
        using Forge = std::function<void(msgserver::Evidence & pages, msgserver::Evidence & data)>;
        // Each forge edits two copies of the genuine evidence: the one drawn as the pages and the
        // one attached as the data.
        QTest::addColumn<Forge>("forge");
        QTest::addColumn<QString>("problem");
        QTest::newRow("the document's SHA-256 on the pages")
            << Forge([](msgserver::Evidence& pages, msgserver::Evidence&) {
                   // The first entry is the message's publication.
                   msgserver::JournalEntry& published = pages.entries.first();
                   auto p = *msgserver::Publication::fromDetail(published.detail);
                   // Only the pages show another document's hash.
                   p.documentSha256 = tlog::sha256("another document");
                   published.detail = p.toDetail();
               })
            << "the pages differ from those made from the proven data";
        QTest::newRow("the subject on the pages and in the data")
            << Forge([](msgserver::Evidence& pages, msgserver::Evidence& data) {
                   // Both copies get the new subject, so the pages agree with the data but not
                   // with the journal.
                   for (msgserver::Evidence* e : {&pages, &data}) {
                       msgserver::JournalEntry& published = e->entries.first();
                       auto p = *msgserver::Publication::fromDetail(published.detail);
                       p.subject = QStringLiteral("Convocatoria de junta extraordinaria");
                       published.detail = p.toDetail();
                   }
               })
            << "entry 1: content changed";
        QTest::newRow("an entry taken from the data")
            << Forge([](msgserver::Evidence&, msgserver::Evidence& data) {
                   // The place of the first entry with reason 2; the entry and its proof are taken
                   // from the data only, and the pages still draw it.
                   const qsizetype fetched =
                       std::find_if(data.entries.cbegin(), data.entries.cend(),
                                    [](const msgserver::JournalEntry& e) { return e.reason == 2; }) -
                       data.entries.cbegin();
                   data.entries.removeAt(fetched);
                   data.proofs.removeAt(fetched);
               })
            << "the pages differ from those made from the proven data";
        QTest::newRow("an entry of another message")
            << Forge([](msgserver::Evidence& pages, msgserver::Evidence& data) {
                   for (msgserver::Evidence* e : {&pages, &data})
                       e->request.message = *e->request.message + 1;
               })
            << "not about message";
    }

    void forgedReportFailsTheCheck()
    {
        QFETCH(std::function<void(msgserver::Evidence&, msgserver::Evidence&)>, forge);
        QFETCH(QString, problem);
        const QString pdf = reportOfFirstMessage(QStringLiteral("forged"));
        // The evidence as the genuine report carries it.
        const msgserver::Evidence genuine = *msgserver::EvidencePdf::read(contents(pdf)).evidence;
        msgserver::Evidence pages = genuine;
        msgserver::Evidence data = genuine;
        forge(pages, data);
        // The pages are made from one copy by the report's own writer, and the other copy is put
        // in as the attached data.
        setContents(pdf, withData(msgserver::EvidencePdf::write(pages),
                                  msgserver::CanonicalJson::write(data.toJson())));
        // A PDF that any reader takes.
        QCOMPARE(run(QStringLiteral("qpdf"), {QStringLiteral("--check"), pdf}).exitCode, 0);
        const Output o = TestServer::command({QStringLiteral("evidence"), QStringLiteral("--check"), pdf});
        QCOMPARE(o.exitCode, 1);
        QVERIFY2(o.out.contains(problem) && o.out.contains(QStringLiteral("does NOT verify")),
                 qPrintable(o.out + o.err));
    }

    // The message's details in the database are not what a report says: it
    // says what the publication entry recorded; a publication entry changed
    // in the database gives no report at all.
    void reportSaysWhatThePublicationRecorded()
    {
        const QString db = copyOfBase(QStringLiteral("details"));
        {
            RawDatabase raw(db);
            // The message's row and every document hash in the database now say other than the
            // publication recorded.
            raw.exec(QStringLiteral("UPDATE messages SET subject = 'Asunto cambiado', documento = 'otro.pdf' "
                                    "WHERE cod_mensaje = ?"),
                     {m_messages[0]});
            raw.exec(QStringLiteral("UPDATE document_files SET sha256 = ?"), {tlog::sha256("otro")});
        }
        const QString pdf = m_work.filePath(QStringLiteral("details.pdf"));
        const QStringList make =
            QStringList{
                QStringLiteral("evidence"),     QStringLiteral("--db"),  db,  QStringLiteral("--message"),
                QString::number(m_messages[0]), QStringLiteral("--out"), pdf, QStringLiteral("--force")} +
            keyOf(db);
        const Output made = TestServer::command(make);
        QVERIFY2(made.exitCode == 0, qPrintable(made.out + made.err));
        const QString text = pdfText(pdf);
        // The report shows the subject the publication entry recorded.
        QVERIFY(text.contains(QStringLiteral("Convocatoria de junta ordinaria")));
        QVERIFY(!text.contains(QStringLiteral("Asunto cambiado")) &&
                !text.contains(QStringLiteral("otro.pdf")));
        // The report still checks, since it rests on the journal alone.
        QCOMPARE(TestServer::command({QStringLiteral("evidence"), QStringLiteral("--check"), pdf}).exitCode,
                 0);
        {
            RawDatabase raw(db);
            // With the publication entry itself changed, the same command gives no report.
            raw.exec(
                QStringLiteral("UPDATE journal SET detail = REPLACE(detail, 'ordinaria', 'extraordinaria') "
                               "WHERE seq = 1"));
        }
        const Output refused = TestServer::command(make);
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.err.contains(QStringLiteral("The journal does not bear out the report")),
                 qPrintable(refused.err));
    }

    void checkOfSomethingElseIsAClearError_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");
        // The bytes of a SQLite header, with the length given so that the NUL is kept.
        QTest::newRow("not a PDF") << QByteArray("SQLite format 3\0 and more", 25) << "It is not a PDF file";
        QTest::newRow("a foreign PDF") << m_pdf << "It is a PDF without a tamarel-server report's data";
        QTest::newRow("empty") << QByteArray() << "It is not a PDF file";
        // The cut, damaged and missing rows are markers handled by the slot, not the file's bytes.
        QTest::newRow("cut short") << QByteArray("cut") << "The attached verificacion.json is cut short";
        QTest::newRow("data that is no JSON")
            << QByteArray("damaged") << "The report's attached data is damaged";
        QTest::newRow("missing") << QByteArray("missing") << "Cannot read the report";
    }

    void checkOfSomethingElseIsAClearError()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        const QString file = m_work.filePath(QStringLiteral("other.pdf"));
        QFile::remove(file);
        if (bytes == "cut" || bytes == "damaged") {
            // A report cut in the middle of its attached data, or with a
            // character of its data changed so that it is no JSON.
            const QByteArray whole = contents(reportOfFirstMessage(QStringLiteral("cut")));
            // The first "\"head\"" in the report, inside its attached data.
            const qsizetype head = whole.indexOf("\"head\"");
            // Cut just before it, or its opening quote replaced with '[' so that the data is no
            // longer JSON.
            bytes = bytes == "cut" ? whole.left(head) : whole.left(head) + '[' + whole.mid(head + 1);
        }
        // For the missing row no file is written; it was removed above.
        if (bytes != "missing")
            setContents(file, bytes);
        const Output o = TestServer::command({QStringLiteral("evidence"), QStringLiteral("--check"), file});
        QCOMPARE(o.exitCode, 1);
        QVERIFY2(o.err.contains(message), qPrintable(o.err));
        // The error goes to standard error only.
        QVERIFY(o.out.isEmpty());
    }

    void demoDatabaseReportIsReadable()
    {
        QTemporaryDir dir;
        const QString db = dir.filePath(QStringLiteral("demo.db"));
        // A demo database made by the server itself.
        const Output demo = TestServer::command({QStringLiteral("demo"), QStringLiteral("--db"), db});
        QVERIFY2(demo.exitCode == 0, qPrintable(demo.err));
        QVERIFY(demo.out.contains(QStringLiteral("SHA-256 fingerprint")));
        const QString pdf = dir.filePath(QStringLiteral("informe.pdf"));
        // Message 4 is the first demo message that was read.
        const Output made = TestServer::command({QStringLiteral("evidence"), QStringLiteral("--db"), db,
                                                 QStringLiteral("--message"), QStringLiteral("4"),
                                                 QStringLiteral("--out"), pdf});
        QVERIFY2(made.exitCode == 0, qPrintable(made.out + made.err));
        const QString text = pdfText(pdf);
        QVERIFY2(text.contains(QStringLiteral("Mensaje visualizado")), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("Estado de cuentas del tercer trimestre")));
        QVERIFY(text.contains(QStringLiteral("Datos de verificación")));
        QCOMPARE(TestServer::command({QStringLiteral("evidence"), QStringLiteral("--check"), pdf}).exitCode,
                 0);

        // A mailbox's report over days, and one with no entries.
        const QString today = QDate::currentDate().toString(Qt::ISODate);
        const QString span = dir.filePath(QStringLiteral("buzon.pdf"));
        QVERIFY(TestServer::command({QStringLiteral("evidence"), QStringLiteral("--db"), db,
                                     QStringLiteral("--mailbox"), QStringLiteral("A0870001"),
                                     QStringLiteral("--from"), today, QStringLiteral("--to"), today,
                                     QStringLiteral("--out"), span})
                    .exitCode == 0);
        QVERIFY(pdfText(span).contains(QStringLiteral("Informe de accesos de un buzón")));
        QCOMPARE(TestServer::command({QStringLiteral("evidence"), QStringLiteral("--check"), span}).exitCode,
                 0);
        // Days with no entry at all.
        const QString none = dir.filePath(QStringLiteral("vacio.pdf"));
        // 2000-01-01 holds no entry of the demo.
        QVERIFY(TestServer::command(
                    {QStringLiteral("evidence"), QStringLiteral("--db"), db, QStringLiteral("--mailbox"),
                     QStringLiteral("A0870001"), QStringLiteral("--from"), QStringLiteral("2000-01-01"),
                     QStringLiteral("--to"), QStringLiteral("2000-01-01"), QStringLiteral("--out"), none})
                    .exitCode == 0);
        QVERIFY(pdfText(none).contains(QStringLiteral("No consta ningún acceso en el periodo.")));
        QCOMPARE(TestServer::command({QStringLiteral("evidence"), QStringLiteral("--check"), none}).exitCode,
                 0);
        // Message 1 of the demo has no access.
        const QString unread = dir.filePath(QStringLiteral("sin-leer.pdf"));
        QVERIFY(TestServer::command({QStringLiteral("evidence"), QStringLiteral("--db"), db,
                                     QStringLiteral("--message"), QStringLiteral("1"),
                                     QStringLiteral("--out"), unread})
                    .exitCode == 0);
        QVERIFY(pdfText(unread).contains(QStringLiteral("No consta ningún acceso a esta comunicación.")));
        // An existing report is not replaced unless told.
        const Output again = TestServer::command({QStringLiteral("evidence"), QStringLiteral("--db"), db,
                                                  QStringLiteral("--message"), QStringLiteral("1"),
                                                  QStringLiteral("--out"), unread});
        QCOMPARE(again.exitCode, 1);
        QVERIFY(again.err.contains(QStringLiteral("give --force")));
    }

    // Another process, in another time zone and locale, makes the same
    // bytes from a report's data; and a report shows the times of the zone
    // it was made in, wherever it is checked.
    void reportIsMadeAgainTheSameAnywhere()
    {
        // Made in one zone and locale...
        const QString here = withEnvironment({{"TZ", "Europe/Madrid"}, {"LC_ALL", "es_ES.UTF-8"}},
                                             [&] { return reportOfFirstMessage(QStringLiteral("madrid")); });
        // ...and again in another zone, with the C locale.
        const QString there = withEnvironment({{"TZ", "America/New_York"}, {"LC_ALL", "C"}}, [&] {
            return reportOfFirstMessage(QStringLiteral("newyork"));
        });
        const QByteArray bytes = contents(here);
        // The data attached to the first report.
        const msgserver::Evidence evidence = *msgserver::EvidencePdf::read(bytes).evidence;
        // The zone the report was made in is recorded in its data.
        QCOMPARE(evidence.timeZone, QStringLiteral("Europe/Madrid"));
        // Written again by this process, in its own zone and locale, the data gives the same
        // bytes, and gives them again on a second call.
        QCOMPARE(msgserver::EvidencePdf::write(evidence), bytes);
        QCOMPARE(msgserver::EvidencePdf::write(evidence), bytes);
        // The offset depends on summer time: +01:00 or +02:00 in Madrid, -05:00 or -04:00 in New
        // York.
        QVERIFY(pdfText(here).contains(QRegularExpression(QStringLiteral("\\(UTC\\+0[12]:00\\)"))));
        QVERIFY(pdfText(there).contains(QRegularExpression(QStringLiteral("\\(UTC-0[45]:00\\)"))));
        // Each report is checked in a third zone, with the C locale.
        const QList<std::pair<QString, const char*>> elsewhere{{here, "Asia/Tokyo"},
                                                               {there, "Europe/Madrid"}};
        for (const auto& check : elsewhere) {
            const Output checked = withEnvironment({{"TZ", check.second}, {"LC_ALL", "C"}}, [&check] {
                return TestServer::command(
                    {QStringLiteral("evidence"), QStringLiteral("--check"), check.first});
            });
            QVERIFY2(checked.exitCode == 0, qPrintable(checked.out + checked.err));
            QVERIFY(checked.out.contains(QStringLiteral("made again byte for byte")));
        }
    }

    // Changes added to a report by an incremental update, as a PDF editor
    // saves them, leaving every byte made before and the attached data as
    // they were: each draws something that the data does not say.
    void appendedChangeFailsTheCheck_data()
    {
        // Each change is given the PDF and its first free object number; the second column is the
        // number of pages it adds.
        QTest::addColumn<Change>("change");
        QTest::addColumn<int>("added"); // pages
        // A stream object with the given dictionary entries and a /Length that matches its data.
        const auto stream = [](const QByteArray& entries, const QByteArray& data) {
            return "<< " + entries + " /Length " + QByteArray::number(data.size()) + " >>\nstream\n" + data +
                   "\nendstream";
        };
        QTest::newRow("a white box with other text over it") << Change([stream](const QByteArray& pdf,
                                                                                int next) {
            const auto [page, content] = firstPage(pdf);
            // The first page now draws its own content and then a new stream: a white rectangle
            // with another glyph over it.
            return QMap<int, QByteArray>{
                {page, "<< /Type /Page /Parent 3 0 R /Contents [" + content + " 0 R " +
                           QByteArray::number(next) + " 0 R] >>"},
                {next, stream("", "1 1 1 rg 57 300 481 12 re f 0 g BT /F1 9 Tf 60 302 Td <0014> Tj ET")}};
        }) << 0;
        QTest::newRow("a stamp with a picture") << Change([stream](const QByteArray& pdf, int next) {
            const auto [page, content] = firstPage(pdf);
            // A stamp annotation on the first page, shown by a form that draws a 1 by 1 white
            // image stretched over the same place.
            return QMap<int, QByteArray>{
                {page, "<< /Type /Page /Parent 3 0 R /Contents " + content + " 0 R /Annots [" +
                           QByteArray::number(next) + " 0 R] >>"},
                {next, "<< /Type /Annot /Subtype /Stamp /Rect [57 300 538 312] /AP << /N " +
                           QByteArray::number(next + 1) + " 0 R >> >>"},
                {next + 1, stream("/Type /XObject /Subtype /Form /BBox [0 0 481 12] /Resources << "
                                  "/XObject << /Im " +
                                      QByteArray::number(next + 2) + " 0 R >> >>",
                                  "q 481 0 0 12 0 0 cm /Im Do Q")},
                {next + 2, stream("/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace "
                                  "/DeviceGray /BitsPerComponent 8",
                                  "\xff")}};
        }) << 0;
        QTest::newRow("a page added") << Change([stream](const QByteArray& pdf, int next) {
            QByteArray pages = objectText(pdf, 3);
            // The position of "] /Count " in the page tree.
            const qsizetype count = pages.indexOf("] /Count ");
            const int counted = pages.mid(count + 9).split(' ').first().toInt();
            // For a new page 20 and a count of 1, "] /Count 1" becomes " 20 0 R] /Count 2".
            pages.replace(count, 9 + QByteArray::number(counted).size(),
                          ' ' + QByteArray::number(next) + " 0 R] /Count " + QByteArray::number(counted + 1));
            return QMap<int, QByteArray>{
                {3, pages},
                {next, "<< /Type /Page /Parent 3 0 R /Contents " + QByteArray::number(next + 1) + " 0 R >>"},
                {next + 1, stream("", "BT /F1 9 Tf 57 700 Td <0014> Tj ET")}};
        }) << 1;
    }

    void appendedChangeFailsTheCheck()
    {
        QFETCH(Change, change);
        QFETCH(int, added);
        const QString pdf = reportOfFirstMessage(QStringLiteral("appended"));
        const QByteArray genuine = contents(pdf);
        // The genuine report's page count, to compare after the change.
        const int pages = pageCount(pdf);
        // The first free object number is the old /Size.
        const QByteArray forged = incrementalUpdate(genuine, change(genuine, trailerNumber(genuine, "Size")));
        setContents(pdf, forged);
        // A PDF that readers take, with the change in it.
        QCOMPARE(run(QStringLiteral("qpdf"), {QStringLiteral("--check"), pdf}).exitCode, 0);
        // The change shows: pages were added where the row says so.
        QCOMPARE(pageCount(pdf), pages + added);
        const Output o = TestServer::command({QStringLiteral("evidence"), QStringLiteral("--check"), pdf});
        QCOMPARE(o.exitCode, 1);
        // The message states how many bytes came after the report as made.
        const QString appended =
            QStringLiteral("the file has been changed after it was made (%1 bytes appended)")
                .arg(forged.size() - genuine.size());
        QVERIFY2(o.out.contains(appended) && o.out.contains(QStringLiteral("does NOT verify")),
                 qPrintable(o.out + o.err));
    }

    // Saved again by another program, a report keeps its data, which a
    // reader still lists, but its pages can no longer be made again.
    void reportSavedAgainIsRefused_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("as it was") << QStringList();
        QTest::newRow("compressed, in object streams") << QStringList{
            QStringLiteral("--compress-streams=y"), QStringLiteral("--object-streams=generate")};
    }

    void reportSavedAgainIsRefused()
    {
        QFETCH(QStringList, options);
        const QString pdf = reportOfFirstMessage(QStringLiteral("saved"));
        const QString saved = m_work.filePath(QStringLiteral("saved-again.pdf"));
        QFile::remove(saved);
        // qpdf writes the report again into a new file, as it was or compressed into object
        // streams.
        const Output qpdf = run(QStringLiteral("qpdf"), options + QStringList{pdf, saved});
        QVERIFY2(qpdf.exitCode == 0, qPrintable(qpdf.err));
        // The attached data is still listed after the rewrite.
        QVERIFY(run(QStringLiteral("pdfdetach"), {QStringLiteral("-list"), saved})
                    .out.contains(QStringLiteral("verificacion.json")));
        const Output o = TestServer::command({QStringLiteral("evidence"), QStringLiteral("--check"), saved});
        QCOMPARE(o.exitCode, 1);
        QVERIFY2(o.out.contains(QStringLiteral("only the file as made can be checked")) &&
                     o.out.contains(QStringLiteral("its attached data holds")) &&
                     o.out.contains(QStringLiteral("does NOT verify")),
                 qPrintable(o.out + o.err));
    }

    // A report of the form before this one (pages drawn by Qt, the data
    // attached by an incremental update) is refused, and told apart.
    void reportOfAnEarlierVersionIsRefused()
    {
        const QString pdf = reportOfFirstMessage(QStringLiteral("earlier"));
        // The data of a current report with its format tag changed to the earlier one.
        QJsonObject data = msgserver::EvidencePdf::read(contents(pdf)).evidence->toJson();
        data.insert(QStringLiteral("format"), QStringLiteral("tamarel-evidence-2"));
        // m_pdf stands for pages drawn by Qt; its root and first free number come from its
        // trailer.
        const int root = trailerNumber(m_pdf, "Root");
        const int next = trailerNumber(m_pdf, "Size");
        // The catalog's text without its closing ">>", so /Names can be added before it is closed
        // again.
        QByteArray catalog = objectText(m_pdf, root).trimmed();
        catalog.chop(2);
        const QByteArray json = QJsonDocument(data).toJson();
        // The data is attached to m_pdf by an incremental update: a file specification, the
        // embedded file and the catalog naming it.
        setContents(
            pdf, incrementalUpdate(
                     m_pdf, {{next, "<< /Type /Filespec /F (verificacion.json) /EF << /F " +
                                        QByteArray::number(next + 1) + " 0 R >> >>"},
                             {next + 1, "<< /Type /EmbeddedFile /Length " + QByteArray::number(json.size()) +
                                            " >>\nstream\n" + json + "\nendstream"},
                             {root, catalog + "/Names << /EmbeddedFiles << /Names [(verificacion.json) " +
                                        QByteArray::number(next) + " 0 R] >> >>\n>>"}}));
        const Output o = TestServer::command({QStringLiteral("evidence"), QStringLiteral("--check"), pdf});
        QCOMPARE(o.exitCode, 1);
        QVERIFY2(o.out.contains(
                     QStringLiteral("made by an earlier version of tamarel-server (tamarel-evidence-2)")) &&
                     o.out.contains(QStringLiteral("its attached data holds")) &&
                     o.out.contains(QStringLiteral("does NOT verify")),
                 qPrintable(o.out + o.err));
    }

    // Whatever Unicode the journal holds, a report shows it and checks:
    // format characters draw nothing, combining marks sit on their letters
    // (a composite glyph is embedded with its parts), a character the fonts
    // lack draws as a box.
    void anyTextMakesAReportThatChecks()
    {
        TestServer s(TestServer::uniqueAddress(2));
        s.addCommunity(87, QStringLiteral("Residencial Los Almendros"));
        s.addMailbox(Code, Password, QStringLiteral("María López García"));
        const QStringList key{QStringLiteral("--key"), s.keyPath()};
        // init makes the database's key and journal ready before anything is published.
        const Output init = TestServer::command(
            QStringList{QStringLiteral("init"), QStringLiteral("--db"), s.databasePath()} + key);
        QVERIFY2(init.exitCode == 0, qPrintable(init.err));
        // The subject holds a zero-width space, a soft hyphen, bidirectional controls, n and e
        // followed by combining marks, plain n's, precomposed ñ's and one CJK character.
        const int message = s.publish(Code, QStringLiteral("Junta\u200Bordinaria de ve\u00ADcinos: "
                                                           "\u202Eaviso\u202C nin\u0303o cafe\u0301 nnnnnn "
                                                           "\u00F1\u00F1\u00F1\u00F1\u00F1\u00F1 \u4E2D"));
        const QString pdf = m_work.filePath(QStringLiteral("unicode.pdf"));
        const Output made = TestServer::command(
            QStringList{QStringLiteral("evidence"), QStringLiteral("--db"), s.databasePath(),
                        QStringLiteral("--message"), QString::number(message), QStringLiteral("--out"), pdf,
                        QStringLiteral("--force")} +
            key);
        QVERIFY2(made.exitCode == 0, qPrintable(made.out + made.err));
        const Output checked =
            TestServer::command({QStringLiteral("evidence"), QStringLiteral("--check"), pdf});
        QVERIFY2(checked.exitCode == 0, qPrintable(checked.out + checked.err));

        const QString text = pdfText(pdf);
        // The format characters draw nothing, so "Junta" and "ordinaria" meet, and the marks come
        // out composed with their letters.
        QVERIFY2(text.contains(QStringLiteral("Juntaordinaria de vecinos: aviso niño café nnnnnn ññññññ")),
                 qPrintable(text));
        for (QChar invisible : {QChar(0x200B), QChar(0x00AD), QChar(0x202E), QChar(0x202C)})
            QVERIFY(!text.contains(invisible));
        // Exactly one character of the subject comes out as U+FFFD.
        QCOMPARE(text.count(QChar::ReplacementCharacter), 1);
        // On the page, the ñ's tilde is drawn: a part of a composite glyph
        // that no other letter of the report uses.
        const qint64 plain = inkAboveLetters(pdf, QStringLiteral("nnnnnn"));
        const qint64 tilde = inkAboveLetters(pdf, QStringLiteral("ññññññ"));
        // More than 20 dark pixels above the ñ's than above the plain n's show that the tildes are
        // drawn.
        QVERIFY2(plain >= 0 && tilde > plain + 20, qPrintable(QStringLiteral("%1 %2").arg(plain).arg(tilde)));
    }

    // A database of the schema before the chain, with entries and a
    // document without its recorded hash, is chained in its stored order.
    void databaseFromBeforeTheChainIsMigrated()
    {
        if (TestServer::onPostgres())
            QSKIP("about a SQLite file of the schema before the chain; the SQLite run covers it");
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("old.db"));
        {
            RawDatabase old(path);
            // Schema version 2: documents in chunks, and no chain yet.
            makeOldSchema(old, 2);
            // A document of 5 bytes in one chunk, with no hash recorded.
            old.exec(QStringLiteral("INSERT INTO document_files (id, size) VALUES (1, 5)"));
            old.exec(QStringLiteral("INSERT INTO document_chunks (document, seq, data) VALUES (1, 0, ?)"),
                     {QByteArray("%PDF-")});
            old.exec(QStringLiteral(
                "INSERT INTO messages (mailbox, subject, generated, tipo_doc, employee, document, "
                "documento) VALUES ('A0870001', 'Acta', 1700000000000, 'A', 'Ana', 1, '1_acta.pdf')"));
            // Five entries with no place, alternating reason 4 with message 0 and reason 1 with
            // message 1, one second apart.
            for (int i = 0; i < 5; ++i) {
                old.exec(QStringLiteral(
                             "INSERT INTO journal (at, motivo, mensaje, mailbox, peer) VALUES (?, ?, ?, "
                             "'A0870001', '10.0.0.1')"),
                         {qint64(1700000000000) + i * 1000, i % 2 ? 1 : 4, i % 2 ? 1 : 0});
            }
            // Stored order, not time order, is the chain's.
            old.exec(QStringLiteral("UPDATE journal SET at = 1600000000000 WHERE id = 4"));
        }
        // init brings the file to the current schema.
        const Output init = TestServer::command({QStringLiteral("init"), QStringLiteral("--db"), path});
        QVERIFY2(init.exitCode == 0, qPrintable(init.err));
        // Without --key, the key file beside the database is used.
        const Output o = TestServer::command(
            {QStringLiteral("journal"), QStringLiteral("--verify"), QStringLiteral("--db"), path});
        QVERIFY2(o.exitCode == 0, qPrintable(o.out + o.err));
        QVERIFY2(o.out.contains(QStringLiteral("Entries 1 to 5 were stored before the journal was chained")),
                 qPrintable(o.out));
        QVERIFY(
            o.out.contains(QStringLiteral("Entries 1 to 5 were recorded in the hash chain before the log")));
        // The message published before the log got its publication entry.
        QVERIFY(o.out.contains(QStringLiteral("Intact up to entry 6, last signed head at entry 6")));
        {
            msgserver::Database db(path);
            // Every entry, in the order the journal keeps.
            const QList<msgserver::JournalEntry> entries = db.journal({});
            QCOMPARE(entries.size(), 6);
            for (int i = 0; i < 5; ++i)
                QCOMPARE(entries[i].seq, entries[i].id);
            QCOMPARE(entries[5].reason, 6);
            const auto published = msgserver::Publication::fromDetail(entries[5].detail);
            QVERIFY(published);
            QCOMPARE(published->subject, QStringLiteral("Acta"));
            // The publication's time is the message's generated time.
            QCOMPARE(published->publishedMs, 1700000000000);
            // Computed from the stored pieces, the document having no hash.
            QCOMPARE(published->documentSha256, tlog::sha256("%PDF-"));
            QCOMPARE(db.journalState().migratedThrough, 5);
            QCOMPARE(db.journalState().chainedThrough, 5);
            // New entries follow.
            QCOMPARE(db.addJournalEntry(1, 1, Code, QString()).seq, 7);
        }
        const QString pdf = dir.filePath(QStringLiteral("acta.pdf"));
        QVERIFY(TestServer::command({QStringLiteral("evidence"), QStringLiteral("--db"), path,
                                     QStringLiteral("--message"), QStringLiteral("1"),
                                     QStringLiteral("--out"), pdf})
                    .exitCode == 0);
        QString text = pdfText(pdf);
        // The report names the migrated publication's entry, 6.
        QVERIFY2(text.contains(QStringLiteral("registrado en la entrada 6 del registro")), qPrintable(text));
        const QString documentHash = QString::fromLatin1(tlog::sha256("%PDF-").toHex());
        // The layout may break the hash across lines, so spaces and newlines are removed first.
        QVERIFY(text.remove(u'\n').remove(u' ').contains(documentHash));
        QCOMPARE(TestServer::command({QStringLiteral("evidence"), QStringLiteral("--check"), pdf}).exitCode,
                 0);
    }

    // A database of the hash chain keeps it: the log is built over its
    // entries, their chain and checkpoints are still checked, and the
    // receipts that members kept of them still match.
    void databaseWithTheChainKeepsItsReceipts()
    {
        if (TestServer::onPostgres())
            QSKIP("about a SQLite file of the schema of the chain; the SQLite run covers it");
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("chain.db"));
        // The key file beside the database, where the commands look for it.
        const msgserver::ServerKey key = msgserver::ServerKey::create(path + QStringLiteral(".journal-key"));
        QList<msgserver::JournalEntry> chain;
        {
            RawDatabase old(path);
            makeOldSchema(old, 3);
            // Each entry's previous hash is the hash of the one before, from the chain's start
            // hash, so four entries link in order.
            QByteArray previous = msgserver::JournalChain::startHash();
            for (int i = 1; i <= 4; ++i) {
                msgserver::JournalEntry e;
                e.seq = i;
                e.at = QDateTime::fromMSecsSinceEpoch(1700000000000 + i, Qt::UTC);
                e.reason = 4;
                e.mailbox = Code;
                e.peer = QStringLiteral("10.0.0.1");
                e.previousHash = previous;
                e.hash = msgserver::JournalChain::hashOf(e);
                previous = e.hash;
                chain << e;
                old.exec(QStringLiteral(
                             "INSERT INTO journal (at, motivo, mensaje, mailbox, peer, seq, previous_hash, "
                             "hash) VALUES (?, 4, 0, ?, ?, ?, ?, ?)"),
                         {e.at.toMSecsSinceEpoch(), e.mailbox, e.peer, i, e.previousHash, e.hash});
            }
            // The chain's record: its last place and hash, nothing migrated, and the public key.
            old.exec(
                QStringLiteral("INSERT INTO journal_chain (id, seq, hash, migrated_through, migrated_at, "
                               "public_key) VALUES (1, 4, ?, 0, 0, ?)"),
                {previous, key.publicKey()});
            // A checkpoint at entry 4, signed as the chain signed checkpoints.
            msgserver::Checkpoint c{4, previous, 1700000001000, QByteArray()};
            c.signature = key.sign(msgserver::JournalChain::checkpointMessage(c));
            old.exec(QStringLiteral(
                         "INSERT INTO journal_checkpoints (seq, hash, at, signature) VALUES (?, ?, ?, ?)"),
                     {c.seq, c.hash, c.atMs, c.signature});
        }
        // The receipt a member kept of entry 2, a batch of one.
        msgserver::ChainReceipt receipt{2, chain[1].hash, 0, 1, {}, QByteArray()};
        // Signed over the root of a batch of one, whose only leaf is entry 2's.
        receipt.signature = key.sign(msgserver::JournalChain::receiptRootMessage(
            msgserver::JournalChain::receiptLeaf(2, chain[1].hash), 1));
        const QJsonObject line{{QStringLiteral("mailbox"), Code},
                               {QStringLiteral("reason"), 4},
                               {QStringLiteral("message"), 0},
                               {QStringLiteral("receipt"), receipt.toJson()}};
        const QString receipts = dir.filePath(QStringLiteral("tamarel.recibos"));
        setContents(receipts, QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');

        // init builds the log over the chained entries.
        QCOMPARE(TestServer::command({QStringLiteral("init"), QStringLiteral("--db"), path}).exitCode, 0);
        const Output o =
            TestServer::command({QStringLiteral("journal"), QStringLiteral("--verify"),
                                 QStringLiteral("--db"), path, QStringLiteral("--receipts"), receipts});
        QVERIFY2(o.exitCode == 0, qPrintable(o.out + o.err));
        QVERIFY(
            o.out.contains(QStringLiteral("Entries 1 to 4 were recorded in the hash chain before the log")));
        QVERIFY(o.out.contains(QStringLiteral("Receipts: 1 of 1 match the journal.")));
        // The chain is still the chain: an old entry changed, leaf hash
        // and all, breaks it.
        {
            RawDatabase raw(path);
            // Entry 3 changes and every leaf hash is made again, but its chain hash is not, so
            // only the chain can show the change.
            raw.exec(QStringLiteral("UPDATE journal SET peer = '10.0.0.2' WHERE seq = 3"));
            raw.rebuildFrom(3);
        }
        const Output broken =
            TestServer::command({QStringLiteral("journal"), QStringLiteral("--verify"),
                                 QStringLiteral("--db"), path, QStringLiteral("--receipts"), receipts});
        QCOMPARE(broken.exitCode, 1);
        QVERIFY2(broken.out.contains(
                     QStringLiteral("Broken at entry 3: content changed (its hash chain is broken)")),
                 qPrintable(broken.out));
    }

private:
    static void runScript(RawDatabase& db, const QString& resource)
    {
        QFile script(resource);
        QVERIFY(script.open(QIODevice::ReadOnly));
        // Statements are split at each ';', and lines starting with "--" are dropped; empty pieces
        // are skipped.
        for (const QString& statement : QString::fromUtf8(script.readAll()).split(u';')) {
            QString sql;
            for (const QString& line : statement.split(u'\n')) {
                if (!line.trimmed().startsWith(QStringLiteral("--")))
                    sql += line + u'\n';
            }
            if (!sql.trimmed().isEmpty())
                db.exec(sql);
        }
    }

    // A SQLite database of the schema as it stood at `version`, made by its
    // own scripts, with one community and one mailbox.
    static void makeOldSchema(RawDatabase& old, int version)
    {
        // One script per schema version, in order.
        const QStringList scripts{QStringLiteral(":/messageserver/sql/sqlite/001_initial.sql"),
                                  QStringLiteral(":/messageserver/sql/sqlite/002_documents_in_chunks.sql"),
                                  QStringLiteral(":/messageserver/sql/sqlite/003_journal_chain.sql")};
        old.exec(QStringLiteral("CREATE TABLE schema_version (version INTEGER NOT NULL)"));
        // Each version's script runs and the version is recorded, so version 2 runs 001 and 002.
        for (int v = 1; v <= version; ++v) {
            runScript(old, scripts.at(v - 1));
            old.exec(QStringLiteral("INSERT INTO schema_version (version) VALUES (?)"), {v});
        }
        // One community and one mailbox, for the entries the callers insert.
        old.exec(QStringLiteral("INSERT INTO communities (number, name) VALUES (87, 'Los Almendros')"));
        old.exec(QStringLiteral("INSERT INTO mailboxes (code, community, owner, language, password_hash) "
                                "VALUES ('A0870001', 87, 'María', 'es', 'x')"));
    }

private slots:

    void keyIsOwnersAndShown()
    {
        QTemporaryDir dir;
        const QString db = dir.filePath(QStringLiteral("k.db"));
        const QString key = db + QStringLiteral(".journal-key");
        // Without --key, init makes the key file beside the database.
        QCOMPARE(TestServer::command({QStringLiteral("init"), QStringLiteral("--db"), db}).exitCode, 0);
        // No permission bit is set other than the owner's read and write.
        QCOMPARE(QFile::permissions(key) &
                     ~(QFile::ReadUser | QFile::WriteUser | QFile::ReadOwner | QFile::WriteOwner),
                 QFile::Permissions());
        const QByteArray publicKey = msgserver::ServerKey::load(key).publicKey();
        const Output shown =
            TestServer::command({QStringLiteral("key"), QStringLiteral("show"), QStringLiteral("--db"), db});
        QCOMPARE(shown.exitCode, 0);
        QVERIFY(shown.out.contains(QStringLiteral("Public key (Ed25519): ") +
                                   QString::fromLatin1(publicKey.toHex())));
        // Upper-case hex of the key's SHA-256, with colons inserted from position 62 down so the
        // earlier positions do not move; 64 digits give 32 pairs, "AB:CD:...".
        QByteArray fingerprint = msgserver::JournalChain::sha256(publicKey).toHex().toUpper();
        for (int i = 62; i > 0; i -= 2)
            fingerprint.insert(i, ':');
        QVERIFY2(
            shown.out.contains(QStringLiteral("SHA-256 fingerprint: ") + QString::fromLatin1(fingerprint)),
            qPrintable(shown.out));

        // init again keeps the key; another key is refused.
        QCOMPARE(TestServer::command({QStringLiteral("init"), QStringLiteral("--db"), db}).exitCode, 0);
        QCOMPARE(msgserver::ServerKey::load(key).publicKey(), publicKey);
        // What a writer killed halfway left under this process's id is no
        // obstacle, and does not stay.
        const QString other = dir.filePath(QStringLiteral("other-key"));
        // The temporary name a writer uses under this process's id.
        const QString leftover = other + QStringLiteral(".new-%1").arg(QCoreApplication::applicationPid());
        TestHelpers::setContents(leftover, "tamarel-server journal key 1\n");
        // Making a key removes or replaces a leftover of that name.
        msgserver::ServerKey::create(other);
        QVERIFY(!QFile::exists(leftover));
        QVERIFY(!msgserver::ServerKey::load(other).publicKey().isEmpty());
        // init with another key file is refused.
        const Output refused = TestServer::command(
            {QStringLiteral("init"), QStringLiteral("--db"), db, QStringLiteral("--key"), other});
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.err.contains(
                     QStringLiteral("but the journal of this database is signed with the key of")),
                 qPrintable(refused.err));
        // key show and journal --verify refuse another key file too.
        const Output otherShown =
            TestServer::command({QStringLiteral("key"), QStringLiteral("show"), QStringLiteral("--db"), db,
                                 QStringLiteral("--key"), other});
        QCOMPARE(otherShown.exitCode, 1);
        QVERIFY2(otherShown.err.contains(QStringLiteral("is signed with the key of fingerprint")),
                 qPrintable(otherShown.err));
        QVERIFY(otherShown.out.isEmpty());
        const Output otherVerified = verify(db, other);
        QCOMPARE(otherVerified.exitCode, 1);
        QVERIFY2(otherVerified.out.contains(QStringLiteral("holds another key")),
                 qPrintable(otherVerified.out));
        // With the key file gone, init refuses and does not make a new one.
        QFile::remove(key);
        const Output lost = TestServer::command({QStringLiteral("init"), QStringLiteral("--db"), db});
        QCOMPARE(lost.exitCode, 1);
        QVERIFY(lost.err.contains(QStringLiteral("its key file %1 is missing").arg(key)));
        QVERIFY(!QFile::exists(key));
    }

    void damagedKeyFileIsRefused_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("why");
        const QByteArray publicKey(32, 'k');
        QTest::newRow("empty") << QByteArray() << "its first line";
        // A well-formed seed that does not belong to the stated public key.
        QTest::newRow("halves apart") << "tamarel-server journal key 1\npublic-key: " + publicKey.toHex() +
                                             "\nsecret-seed: " + QByteArray(64, '1') + "\n"
                                      << "does not belong";
        // A seed far too short.
        QTest::newRow("short seed") << "tamarel-server journal key 1\npublic-key: " + publicKey.toHex() +
                                           "\nsecret-seed: 1234\n"
                                    << "lacks";
    }

    void damagedKeyFileIsRefused()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, why);
        const QString path = m_work.filePath(QStringLiteral("damaged-key"));
        setContents(path, text);
        // The error raised when the file is loaded must name the reason.
        QVERIFY2(errorOf([&] { msgserver::ServerKey::load(path); }).contains(why),
                 qPrintable(errorOf([&] { msgserver::ServerKey::load(path); })));
    }

    // Besides every so many entries, a stored head once an entry has waited
    // the interval since the last one (or since the server started).
    void headsFollowTime()
    {
        QTemporaryDir dir;
        TestServer s(TestServer::uniqueAddress(2));
        msgserver::Database& db = s.db();
        const QString keyPath = dir.filePath(QStringLiteral("k"));
        // The kept head is written beside keyPath, and the notary counts time from 1000000.
        msgserver::JournalNotary notary(msgserver::ServerKey::create(keyPath), keyPath, {100, 10}, 1000000);
        const qint64 minute = 60 * 1000;
        // A head stored inside a transaction and confirmed after it, as the writer does; returns
        // the head, or nothing when none was due.
        const auto due = [&](bool force, qint64 now) {
            std::optional<msgserver::StoredHead> made;
            db.transaction([&] { made = notary.storeHeadIfDue(db, force, now); });
            if (made)
                notary.confirm(*made, true);
            return made;
        };
        // With no entry there is nothing to sign, however long it has been.
        QVERIFY(!due(false, 1000000 + 20 * minute)); // nothing to sign
        db.addJournalEntry(4, 0, Code, QString());
        // An entry nine minutes after the start is not yet due; at ten it is.
        QVERIFY(!due(false, 1000000 + 9 * minute));
        const auto first = due(false, 1000000 + 10 * minute);
        QVERIFY(first);
        QCOMPARE(first->head.size, 1);
        // The stored head is also kept beside the key.
        QCOMPARE(msgserver::KeptHead::load(msgserver::KeptHead::pathFor(keyPath))->head.head, first->head);
        db.addJournalEntry(5, 0, Code, QString());
        // Nine minutes after the last head, a new entry is not due on time alone.
        QVERIFY(!due(false, first->head.timeMs + 9 * minute));
        // Forced, as at shut-down, it is signed.
        QVERIFY(due(true, first->head.timeMs + 9 * minute)); // at shut-down
        // Forced again with no new entry, nothing is signed.
        QVERIFY(!due(true, first->head.timeMs + 9 * minute));
    }

    // A PostgreSQL database has no folder beside it for the key: serve and
    // key show ask for its file by name, before anything is served; init
    // makes the database ready and says so.
    void postgresAsksForTheKeysFile()
    {
        if (!TestServer::onPostgres())
            QSKIP("a SQLite file has its key beside it");
        TestServer s(TestServer::uniqueAddress(2));
        const QString db = s.databasePath();
        // init without a key file still succeeds, and tells how to give one.
        const Output init = TestServer::command({QStringLiteral("init"), QStringLiteral("--db"), db});
        QVERIFY2(init.exitCode == 0, qPrintable(init.err));
        QVERIFY2(init.err.contains(QStringLiteral("--key FILE")), qPrintable(init.err));
        // serve and key show both refuse before doing anything.
        for (const QStringList& command :
             {QStringList{QStringLiteral("serve"), QStringLiteral("--bind"), s.address()},
              QStringList{QStringLiteral("key"), QStringLiteral("show")}}) {
            const Output o = TestServer::command(command + QStringList{QStringLiteral("--db"), db});
            QCOMPARE(o.exitCode, 1);
            QVERIFY2(o.err.contains(QStringLiteral("give its file with --key FILE")), qPrintable(o.err));
        }
        // With it, the key is made and the chain signed with it.
        const QString key = m_work.filePath(QStringLiteral("pg.journal-key"));
        // A file left by an earlier run would otherwise be taken as the key.
        QFile::remove(key);
        QCOMPARE(TestServer::command(
                     {QStringLiteral("init"), QStringLiteral("--db"), db, QStringLiteral("--key"), key})
                     .exitCode,
                 0);
        QVERIFY(QFile::exists(key));
        QCOMPARE(s.db().journalState().publicKey, msgserver::ServerKey::load(key).publicKey());
    }

    // A write undone, alone in its savepoint or with its whole
    // transaction, gives its place back: the entries after it take it, and
    // the chain stays whole.
    void undoneEntriesGiveTheirPlaceBack()
    {
        TestServer s(TestServer::uniqueAddress(2));
        msgserver::Database& db = s.db();
        // Throwing undoes the savepoint or transaction around the call.
        const auto undone = [] {
            throw remote::Error(QStringLiteral("undone"));
        };
        // The savepoint's entry is undone alone, and the transaction's other entries stand.
        db.transaction([&] {
            db.addJournalEntry(4, 0, Code, QStringLiteral("first"));
            QVERIFY_THROWS_EXCEPTION(remote::Error, db.savepoint([&] {
                db.addJournalEntry(4, 0, Code, QStringLiteral("undone in its savepoint"));
                undone();
            }));
            // The head read in a savepoint that is undone is read again.
            QCOMPARE(db.journalState().log.size, 1);
            db.addJournalEntry(4, 0, Code, QStringLiteral("second"));
        });
        // The whole transaction is undone with its entry.
        QVERIFY_THROWS_EXCEPTION(remote::Error, db.transaction([&] {
            db.addJournalEntry(4, 0, Code, QStringLiteral("undone with its transaction"));
            undone();
        }));
        // Both undone places were given back, so the third entry takes 3.
        QCOMPARE(db.addJournalEntry(4, 0, Code, QStringLiteral("third")).seq, 3);
        // Checked without a key.
        const msgserver::Verification v = msgserver::verifyJournal(db, QByteArray());
        QVERIFY(v.intact());
        QCOMPARE(v.intactThrough, 3);
        QCOMPARE(db.journalState().log.size, 3);
        QStringList peers;
        for (const msgserver::JournalEntry& e : db.journal({}))
            peers << e.peer;
        QCOMPARE(peers,
                 (QStringList{QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")}));
    }

    // The writer's batches: a write that fails is undone alone, its batch's
    // other entries stand in one chain with no place skipped, and the
    // transaction undone to find it is not counted as committed.
    void aFailedWriteIsUndoneAloneInItsBatch()
    {
        TestServer s(TestServer::uniqueAddress(2));
        msgserver::Database& db = s.db();
        QStringList expected;
        {
            msgserver::WriteQueue writer(s.databasePath());
            // One batch with write 2 failing, then one with none.
            for (const bool withFailure : {true, false}) {
                QList<msgserver::WriteQueue::Work> writes;
                for (int write = 0; write < 4; ++write) {
                    const QString peer =
                        QStringLiteral("write %1%2").arg(write).arg(withFailure ? "" : " again");
                    const bool fails = withFailure && write == 2;
                    if (!fails)
                        expected << peer;
                    // Each write adds an entry with its own peer text, and the failing one throws
                    // after adding it.
                    writes << [peer, fails](msgserver::Database& w) {
                        w.addJournalEntry(4, 0, Code, peer);
                        if (fails)
                            throw remote::Error(QStringLiteral("made to fail"));
                    };
                }
                const qint64 before = writer.transactions();
                // Each write's error in its batch, empty where it succeeded.
                const QStringList errors = errorsOfOneBatch(writer, writes);
                QCOMPARE(errors.size(), 4);
                for (int write = 0; write < 4; ++write)
                    QVERIFY2(errors[write].isEmpty() != (withFailure && write == 2),
                             qPrintable(errors[write]));
                QCOMPARE(writer.transactions(), before + 2);
            }
            // A write alone that fails runs once: undoing it is its outcome.
            auto runs = std::make_shared<std::atomic<int>>(0);
            QCOMPARE(errorsOfOneBatch(writer, {[runs](msgserver::Database&) {
                                          ++*runs;
                                          throw remote::Error(QStringLiteral("alone"));
                                      }}),
                     QStringList{QStringLiteral("alone")});
            QCOMPARE(runs->load(), 1);
        }
        // Every entry that stood is in one chain from place 1, with no gap.
        const msgserver::Verification v = msgserver::verifyJournal(db, QByteArray());
        QVERIFY(v.intact());
        QCOMPARE(v.intactThrough, expected.size());
        QStringList peers;
        for (const msgserver::JournalEntry& e : db.journal({}))
            peers << e.peer;
        QCOMPARE(peers, expected);
    }

    // Members' accesses in a batch are checked as of their turn in it,
    // whether checked one by one or together: one recorded before its
    // session ends in the same batch stands, one after it does not, nor one
    // about another mailbox's message; the others stand, in one chain.
    void accessesAreCheckedAsOfTheirTurnInTheBatch()
    {
        TestServer s(TestServer::uniqueAddress(2));
        QList<int> messages;
        prepareServer(s, messages);
        // A message of the other mailbox, for an access Code has no right to.
        const int othersMessage = s.publish(QStringLiteral("A0870002"), QStringLiteral("De José"));
        msgserver::Database& db = s.db();
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // Two sessions of Code, each valid for an hour.
        for (const char* token : {"ending", "lasting"})
            db.insertSession({QByteArray(token), Code, 87, QByteArray(), now + 3600});
        // A write recording an access through the given session; a refusal becomes an error named
        // "refused".
        const auto access = [now](const char* token, int reason, int message, const QString& peer) {
            return [=](msgserver::Database& w) {
                if (!w.addAccessEntry(token, now, reason, message, reason <= 3, Code, peer))
                    throw remote::Error(QStringLiteral("refused"));
            };
        };
        // The log's size after the publications, so that only this slot's entries are compared.
        const qint64 published = db.journalState().log.size;
        {
            msgserver::WriteQueue writer(s.databasePath());
            // Three accesses, all standing: three empty errors.
            QCOMPARE(errorsOfOneBatch(writer, {access("ending", 1, messages[0], QStringLiteral("a")),
                                               access("lasting", 4, 0, QStringLiteral("b")),
                                               access("lasting", 2, messages[1], QStringLiteral("c"))}),
                     QStringList(3));
            const QString refused = QStringLiteral("refused");
            // The session "ending" is deleted in the middle of the batch: the access before the
            // deletion stands, the one after is refused, as is one about the other mailbox's
            // message.
            QCOMPARE(errorsOfOneBatch(
                         writer, {access("ending", 1, messages[0], QStringLiteral("d")),
                                  [](msgserver::Database& w) { w.deleteSession("ending"); },
                                  access("ending", 4, 0, QStringLiteral("after its session")),
                                  access("lasting", 2, othersMessage, QStringLiteral("another's message")),
                                  access("lasting", 1, messages[2], QStringLiteral("e"))}),
                     (QStringList{QString(), QString(), refused, refused, QString()}));
        }
        const msgserver::Verification v = msgserver::verifyJournal(db, QByteArray());
        QVERIFY(v.intact());
        // Five entries stand, right after the publications.
        QCOMPARE(v.intactThrough, published + 5);
        QStringList peers;
        for (const msgserver::JournalEntry& e : db.journal({}))
            if (e.seq > published)
                peers << e.peer;
        QCOMPARE(peers, (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"),
                                     QStringLiteral("d"), QStringLiteral("e")}));
    }

    // Two server processes on one database, their members recording
    // accesses at once: one chain, in one order, that verifies, with every
    // entry answered to a member in it and every receipt matching.
    void twoServersOnOneDatabaseKeepOneChain()
    {
        ClientFixture client(TestServer::uniqueAddress(1));
        TestServer& first = client.server();
        QList<int> messages;
        prepareServer(first, messages);
        // A second server on the first one's database.
        TestServer second(TestServer::uniqueAddress(2), first.databasePath());
        // Both sign with the same key, a head every seven entries.
        const QStringList key{QStringLiteral("--key"), first.keyPath(),
                              QStringLiteral("--checkpoint-entries"), QStringLiteral("7")};
        first.start(key);
        second.start(key);
        std::atomic<int> acknowledged{0};
        std::atomic<bool> stop{false};
        std::atomic<int> failed{0};
        std::vector<std::thread> writers;
        // If a check returns early, the threads are stopped and joined before they go.
        const auto joinAll = qScopeGuard([&] {
            stop = true;
            for (std::thread& t : writers)
                t.join();
        });
        for (int n = 0; n < 6; ++n) {
            // Odd members use the second server; members 0 and 3 are the other mailbox.
            writers.emplace_back([&, n] {
                Member member(n % 2 ? second.address() : first.address(),
                              n % 3 ? Code : QStringLiteral("A0870002"),
                              n % 3 ? Password : QStringLiteral("secreto2"));
                try {
                    member.signIn();
                    while (!stop) {
                        member.recordLogin();
                        ++acknowledged;
                    }
                } catch (const remote::Error& e) {
                    ++failed;
                    qWarning("member %d: %s", n, qPrintable(e.message()));
                }
            });
        }
        // Waits until more than 300 accesses are acknowledged, or one fails, up to a minute.
        QTRY_VERIFY_WITH_TIMEOUT(acknowledged > 300 || failed > 0, 60000);
        stop = true;
        for (std::thread& t : writers)
            t.join();
        // The guard then finds no thread left to join.
        writers.clear();
        QCOMPARE(failed.load(), 0); // no write refused for another's place in the chain
        // And accesses recorded through the real client, with their receipts.
        QFile::remove(AppPaths::receiptsFile());
        client.signIn(Code, Password);
        client.module().PonerAcceso(4, 0);
        const qsizetype receipts = receiptLines(AppPaths::receiptsFile()).size();
        QVERIFY(receipts >= 1);
        stopGracefully(first);
        stopGracefully(second);

        const Output o = verify(first.databasePath(), first.keyPath(),
                                {QStringLiteral("--receipts"), AppPaths::receiptsFile()});
        QVERIFY2(o.exitCode == 0, qPrintable(o.out + o.err));
        const qint64 entries =
            first.sql(QStringLiteral("SELECT COUNT(*) FROM journal")).value(0).toLongLong();
        // Every acknowledged access, plus the client's, is in the journal.
        QVERIFY2(entries >= acknowledged + 1, qPrintable(QString::number(entries)));
        QVERIFY2(o.out.contains(
                     QStringLiteral("Intact up to entry %1, last signed head at entry %1 (").arg(entries)),
                 qPrintable(o.out));
        QVERIFY(o.out.contains(QStringLiteral("Receipts: %1 of %1 match the journal.").arg(receipts)));
        // The places are 1 to N without a gap, each entry linked to the one before.
        const QVariantList places =
            first.sql(QStringLiteral("SELECT MIN(seq), MAX(seq), COUNT(DISTINCT seq) FROM journal"));
        QCOMPARE(places.size(), 3);
        QCOMPARE(places[0].toLongLong(), 1);
        QCOMPARE(places[1].toLongLong(), entries);
        QCOMPARE(places[2].toLongLong(), entries);
    }
};

int main(int argc, char** argv)
{
    // A QApplication, since some slots show the client's windows.
    QApplication app(argc, argv);
    // Registers the resources built under the name storage; makeOldSchema opens its scripts from
    // ":/" paths.
    Q_INIT_RESOURCE(storage);
    TestJournalProof test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_journalproof.moc"
