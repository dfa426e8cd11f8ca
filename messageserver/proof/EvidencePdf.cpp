/*
 * Writes and reads evidence reports as PDF files whose bytes follow from the data alone. make lays
 * out the pages and serialises the data canonically. It then emits a fixed sequence of numbered
 * objects through PdfWriter and returns the bytes with the writer's list of parts. write keeps the
 * bytes; difference remakes them and names where a file departs. read takes the data either from
 * its fixed place after the header or, for other files, from poppler's attachment list, and parse
 * turns it into an Evidence.
 */
#include "messageserver/proof/EvidencePdf.h"

#include "messageserver/proof/CanonicalJson.h"
#include "messageserver/proof/EvidencePages.h"
#include "messageserver/proof/PageLayout.h"
#include "messageserver/proof/PdfFont.h"
#include "messageserver/proof/PdfWriter.h"
#include "messageserver/proof/TrueTypeFont.h"
#include "wire/Error.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QTimeZone>

#include <algorithm>
#include <cctype>
#include <memory>
#include <poppler-document.h>
#include <poppler-embedded-file.h>
#include <poppler-global.h>

// The fonts are compiled into the program (evidence_fonts.qrc, made by
// CMake from Debian's fonts-dejavu-core), so that the pages do not depend on
// the machine's fonts. A resource of a static library is registered by hand,
// outside any namespace.
static void registerFonts()
{
    Q_INIT_RESOURCE(evidence_fonts);
}

namespace msgserver::EvidencePdf {

const QString AttachmentName = QStringLiteral("verificacion.json");

namespace {

// Layout 3's fixed structure: the data is object 1, right after the
// header, where the checker finds it without following the file's
// cross-references (which a change appended to the file would redirect).
const QByteArray Header = QByteArrayLiteral("%PDF-1.7\n%\xE2\xE3\xCF\xD3\n");
const QByteArray DataEntries =
    QByteArrayLiteral("/Type /EmbeddedFile /Subtype /application#2Fjson /Params << /Size ");
const QByteArray DataStart = Header + "1 0 obj\n<< " + DataEntries;
// 256 MiB, checked before the data is copied or parsed, whichever way it was found.
constexpr qint64 MaxData = qint64(256) << 20;

// Fixed object numbers: the data is 1 and the rest follow. Each font takes PdfFont::ObjectCount
// numbers from Fonts on, and each page takes two numbers from FirstPage on, its dictionary then
// its content stream.
enum Object { Data = 1, Catalog, Pages, Filespec, Info, Fonts };
constexpr int FirstPage = Fonts + 3 * PdfFont::ObjectCount;

struct Faces {
    TrueTypeFont regular;
    TrueTypeFont bold;
    TrueTypeFont mono;
};

QByteArray fontFile(const QString& name)
{
    QFile file(QStringLiteral(":/evidence/") + name);
    if (!file.open(QIODevice::ReadOnly))
        throw remote::Error(QStringLiteral("The program lacks its font %1").arg(name));
    return file.readAll();
}

const Faces& faces()
{
    // Loaded once on first use. If loading throws, the static stays uninitialised and the next
    // call tries again. registerFonts runs before the first resource is opened.
    static const Faces loaded = [] {
        registerFonts();
        return Faces{TrueTypeFont(fontFile(QStringLiteral("DejaVuSans.ttf"))),
                     TrueTypeFont(fontFile(QStringLiteral("DejaVuSans-Bold.ttf"))),
                     TrueTypeFont(fontFile(QStringLiteral("DejaVuSansMono.ttf")))};
    }();
    return loaded;
}

QByteArray digits(int value, int width)
{
    return QByteArray::number(value).rightJustified(width, '0');
}

// "D:20260301100000+01'00'" (ISO 32000-1, 7.9.4), in the report's zone.
QByteArray pdfDate(const QDateTime& moment, const QString& timeZone)
{
    // The zone is not checked here: make lays out the pages first, and when() throws there on an
    // unknown zone.
    const QDateTime local = moment.toTimeZone(QTimeZone(timeZone.toLatin1()));
    const int offset = local.offsetFromUtc();
    // An offset of -18000 seconds ends the date in -05'00'.
    return "D:" + digits(local.date().year(), 4) + digits(local.date().month(), 2) +
           digits(local.date().day(), 2) + digits(local.time().hour(), 2) + digits(local.time().minute(), 2) +
           digits(local.time().second(), 2) + (offset < 0 ? '-' : '+') + digits(qAbs(offset) / 3600, 2) +
           '\'' + digits(qAbs(offset) % 3600 / 60, 2) + '\'';
}

struct Made {
    QByteArray bytes;
    QList<PdfWriter::Part> parts;
};

Made make(const Evidence& evidence)
{
    // Only the current layout can be made, so remaking a report of any other layout fails here.
    if (evidence.layout != Evidence::CurrentLayout)
        throw remote::Error(
            QStringLiteral("its layout %1 is not one this program makes").arg(evidence.layout));
    const Faces& f = faces();
    PdfFont regular(f.regular, "DejaVuSans", false);
    PdfFont bold(f.bold, "DejaVuSans-Bold", false);
    PdfFont mono(f.mono, "DejaVuSansMono", true);
    // The fonts are passed in the order of their /F1, /F2 and /F3 references and of their object
    // numbers below: regular, bold, mono.
    PageLayout layout({&regular, &bold, &mono});
    EvidencePages::layOut(evidence, layout);
    const QList<QByteArray> pages = layout.pages();
    const QByteArray data = CanonicalJson::write(evidence.toJson());
    const QByteArray name = AttachmentName.toLatin1();

    PdfWriter pdf(Header);
    // Object 1 must come right after the header, where dataAsMade reads its lengths and bytes. The
    // /Size given here is the first of the two lengths it expects.
    pdf.stream(Data, DataEntries + QByteArray::number(data.size()) + " >>", data,
               QStringLiteral("the attached data (%1)").arg(AttachmentName));
    pdf.object(Catalog,
               "<< /Type /Catalog /Pages " + Pdf::reference(Pages) +
                   " /Names << /EmbeddedFiles << /Names [(" + name + ") " + Pdf::reference(Filespec) +
                   "] >> >> /Lang (es-ES) >>",
               QStringLiteral("the document's catalogue"));
    QByteArray kids;
    // Page p's dictionary is object FirstPage + 2p; the third page (p = 2) is FirstPage + 4 and
    // its content is FirstPage + 5.
    for (qsizetype p = 0; p < pages.size(); ++p)
        kids += (p > 0 ? " " : "") + Pdf::reference(FirstPage + 2 * int(p));
    QByteArray fonts;
    for (int face = 0; face < 3; ++face)
        fonts +=
            " /F" + QByteArray::number(face + 1) + ' ' + Pdf::reference(Fonts + face * PdfFont::ObjectCount);
    // The media box and fonts are set once on the page tree, so each page dictionary names only
    // its parent and its content.
    pdf.object(Pages,
               "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages.size()) +
                   " /MediaBox [0 0 " + Pdf::number(PageLayout::PageWidth, 4) + ' ' +
                   Pdf::number(PageLayout::PageHeight, 4) + "] /Resources << /Font <<" + fonts + " >> >> >>",
               QStringLiteral("the page tree"));
    // Both /F and /UF carry the attachment's name and point at object 1.
    pdf.object(Filespec,
               "<< /Type /Filespec /F (" + name + ") /UF (" + name + ") /Desc " +
                   Pdf::text(QStringLiteral("Datos de verificación")) + " /EF << /F " + Pdf::reference(Data) +
                   " /UF " + Pdf::reference(Data) + " >> >>",
               QStringLiteral("the attachment's description"));
    // CreationDate is the report's issue time, not the current clock, so repeated runs give the
    // same bytes.
    pdf.object(Info,
               "<< /Title " + Pdf::text(EvidencePages::title(evidence)) +
                   " /Creator (tamarel-server) /Producer (tamarel-server, tamarel-evidence-" +
                   QByteArray::number(evidence.layout) + ") /CreationDate (" +
                   pdfDate(evidence.made, evidence.timeZone) + ") >>",
               QStringLiteral("the document's information"));
    regular.write(pdf, Fonts);
    bold.write(pdf, Fonts + PdfFont::ObjectCount);
    mono.write(pdf, Fonts + 2 * PdfFont::ObjectCount);
    for (int p = 0; p < int(pages.size()); ++p) {
        const int page = FirstPage + 2 * p;
        pdf.object(page,
                   "<< /Type /Page /Parent " + Pdf::reference(Pages) + " /Contents " +
                       Pdf::reference(page + 1) + " >>",
                   QStringLiteral("page %1").arg(p + 1));
        pdf.stream(page + 1, QByteArray(), pages[p], QStringLiteral("the content of page %1").arg(p + 1));
    }
    // The file's identifier, derived from the data as everything else.
    const QByteArray id =
        '<' + QCryptographicHash::hash(data, QCryptographicHash::Sha256).left(16).toHex().toUpper() + '>';
    // The identifier is the first 16 bytes of the data's SHA-256 as 32 upper-case hex digits, used
    // for both halves.
    const QByteArray file = pdf.finish("/Root " + Pdf::reference(Catalog) + " /Info " + Pdf::reference(Info) +
                                       " /ID [" + id + ' ' + id + ']');
    return {file, pdf.parts()};
}

Evidence parse(const QByteArray& data)
{
    // The size cap runs before JSON parsing, and the parse must yield an object; either failure
    // throws.
    if (data.size() > MaxData)
        throw remote::Error(
            QStringLiteral("The attached %1 is larger than a report's data can be").arg(AttachmentName));
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw remote::Error(
            QStringLiteral("The report's attached data is damaged: %1").arg(error.errorString()));
    return Evidence::fromJson(document.object());
}

// A decimal number at `at`, and `at` moved past it; -1 without one.
qint64 decimal(const QByteArray& bytes, qsizetype& at)
{
    const qsizetype start = at;
    if (start >= bytes.size())
        return -1;
    // At most 12 digits are taken, so the value always fits in a qint64.
    while (at < bytes.size() && at - start < 12 && std::isdigit(static_cast<unsigned char>(bytes[at])))
        ++at;
    bool ok = false;
    const qint64 value = bytes.mid(start, at - start).toLongLong(&ok);
    // No digit, or a leading zero, gives -1: "0" and "0123" are both rejected, so each length has
    // a single spelling.
    return ok && bytes[start] != '0' ? value : -1;
}

// The data of a file laid out as layout 3: its length given twice, then the
// bytes.
QByteArray dataAsMade(const QByteArray& pdf)
{
    const auto damaged = [] {
        return remote::Error(QStringLiteral("The attached %1 is cut short or damaged").arg(AttachmentName));
    };
    // Starts right after the fixed header and data entries, at the first copy of the length. It
    // must be followed by " >> /Length ", the same length again, and the start of the stream.
    qsizetype at = DataStart.size();
    const qint64 size = decimal(pdf, at);
    const QByteArray between = " >> /Length ";
    if (size < 0 || pdf.mid(at, between.size()) != between)
        throw damaged();
    at += between.size();
    const QByteArray start = " >>\nstream\n";
    if (decimal(pdf, at) != size || pdf.mid(at, start.size()) != start)
        throw damaged();
    at += start.size();
    // The length is compared with the cap and with the bytes left only once both copies agree, so
    // the slice never runs past the end of the file.
    if (size > MaxData)
        throw remote::Error(
            QStringLiteral("The attached %1 is larger than a report's data can be").arg(AttachmentName));
    if (size > pdf.size() - at)
        throw damaged();
    return pdf.mid(at, size);
}

void quiet(const std::string&, void*) {}

// The data attached to a PDF of another layout, as any PDF reader finds it
// (poppler): nothing when there is none.
std::optional<QByteArray> attachedData(const QByteArray& pdf)
{
    // Poppler's error messages are discarded through this no-op handler.
    poppler::set_debug_error_function(quiet, nullptr);
    const std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(pdf.constData(), int(pdf.size())));
    // A document that fails to load or is locked counts as having no data.
    if (!document || document->is_locked())
        return std::nullopt;
    for (poppler::embedded_file* file : document->embedded_files()) {
        // Only an attachment with our name counts. The first valid match is used, and its size is
        // checked before its bytes are copied.
        if (file && file->is_valid() && file->name() == AttachmentName.toStdString()) {
            if (file->size() > MaxData)
                throw remote::Error(QStringLiteral("The attached %1 is larger than a report's data can be")
                                        .arg(AttachmentName));
            const poppler::byte_array bytes = file->data();
            return QByteArray(bytes.data(), qsizetype(bytes.size()));
        }
    }
    return std::nullopt;
}

} // namespace

QByteArray write(const Evidence& evidence)
{
    return make(evidence).bytes;
}

ReportFile read(const QByteArray& pdf)
{
    if (!pdf.startsWith("%PDF-"))
        throw remote::Error(QStringLiteral("It is not a PDF file"));
    // A file that begins with the exact fixed header and data entries is read as made here; its
    // data errors throw rather than being recorded.
    if (pdf.startsWith(DataStart))
        return {ReportFile::Form::AsMade, parse(dataAsMade(pdf)), QString()};
    const std::optional<QByteArray> data = attachedData(pdf);
    if (!data)
        throw remote::Error(
            QStringLiteral("It is a PDF without a tamarel-server report's data (no attached %1)")
                .arg(AttachmentName));
    // Any other PDF with the attachment is returned even if the data does not parse: the error
    // goes into dataProblem and evidence stays empty.
    ReportFile file{ReportFile::Form::SavedAgain, std::nullopt, QString()};
    try {
        file.evidence = parse(*data);
        // Data of the earlier layout marks the file as that form rather than as saved again.
        if (file.evidence->layout == Evidence::EarlierLayout)
            file.form = ReportFile::Form::EarlierLayout;
    } catch (const remote::Error& e) {
        file.dataProblem = e.message();
    }
    return file;
}

QString difference(const QByteArray& pdf, const Evidence& evidence)
{
    const Made made = make(evidence);
    const QByteArray& expected = made.bytes;
    // The file is compared with one remade from its data; a strict prefix relation means appended
    // or missing bytes.
    if (pdf == expected)
        return QString();
    if (pdf.size() > expected.size() && pdf.startsWith(expected))
        return QStringLiteral("the file has been changed after it was made (%1 bytes appended)")
            .arg(pdf.size() - expected.size());
    if (expected.startsWith(pdf))
        return QStringLiteral("the file has been cut short after it was made (%1 bytes missing)")
            .arg(expected.size() - pdf.size());
    // Neither file is a prefix of the other here, so the first mismatch lies inside both.
    const qsizetype at =
        std::mismatch(pdf.cbegin(), pdf.cend(), expected.cbegin(), expected.cend()).first - pdf.cbegin();
    // The difference is placed in the last part, in recorded order, whose offset is at or before
    // the mismatch.
    const auto part = std::find_if(made.parts.crbegin(), made.parts.crend(),
                                   [at](const PdfWriter::Part& p) { return p.offset <= at; });
    return QStringLiteral(
               "the pages differ from those made from the proven data (first difference at byte %1, in %2)")
        .arg(at)
        .arg(part->what);
}

} // namespace msgserver::EvidencePdf
