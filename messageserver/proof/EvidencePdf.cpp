#include "messageserver/proof/EvidencePdf.h"

#include "messageserver/proof/ServerKey.h"
#include "messageserver/storage/JournalChain.h"
#include "remote/Error.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QJsonDocument>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextList>
#include <QTextTable>
#include <QTimeZone>

#include <memory>
#include <poppler-document.h>
#include <poppler-page.h>

namespace msgserver::EvidencePdf {

const QString AttachmentName = QStringLiteral("verificacion.json");

namespace {

QString escaped(const QString& text)
{
    return text.toHtmlEscaped();
}

// A moment in the report's time zone, with its offset from UTC.
QString when(const QDateTime& moment, const QTimeZone& zone)
{
    const QDateTime local = moment.toTimeZone(zone);
    const int offset = local.offsetFromUtc();
    const QString sign = offset < 0 ? QStringLiteral("-") : QStringLiteral("+");
    return local.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss,zzz")) +
           QStringLiteral(" (UTC%1%2:%3)")
               .arg(sign)
               .arg(qAbs(offset) / 3600, 2, 10, QLatin1Char('0'))
               .arg(qAbs(offset) % 3600 / 60, 2, 10, QLatin1Char('0'));
}

const QString MonoStyle = QStringLiteral("font-family:'DejaVu Sans Mono'; font-size:7pt");

// A label, and below it a value in hex on a line of its own (a signature's
// 128 digits on two).
QString hexBlock(const QString& label, const QByteArray& bytes)
{
    const QByteArray digits = bytes.toHex();
    QString lines = QString::fromLatin1(digits.left(64));
    if (digits.size() > 64)
        lines += QStringLiteral("<br>") + QString::fromLatin1(digits.mid(64));
    return QStringLiteral("<p>%1<br><span style=\"%2\">%3</span></p>").arg(label, MonoStyle, lines);
}

QString row(const QString& label, const QString& value)
{
    return QStringLiteral("<tr><td width=\"32%\"><b>%1</b></td><td>%2</td></tr>").arg(label, value);
}

QString table(const QString& rows)
{
    return QStringLiteral("<table border=\"0\" cellspacing=\"0\" cellpadding=\"3\" width=\"100%\">%1</table>")
        .arg(rows);
}

QString title(const Evidence& e)
{
    return e.request.message ? QStringLiteral("Informe de acceso a una comunicación")
                             : QStringLiteral("Informe de accesos de un buzón");
}

// The pages say only what the report's data proves, and in words how far
// that goes.
class ReportText {
public:
    explicit ReportText(const Evidence& e)
        : m_e(e), m_zone(QTimeZone(e.timeZone.toLatin1()).isValid() ? QTimeZone(e.timeZone.toLatin1())
                                                                    : QTimeZone::utc())
    {}

    QString html() const
    {
        QString body = QStringLiteral("<h1>%1</h1><p>Emitido el %2 por el servidor de mensajes Tamarel.</p>")
                           .arg(title(m_e), when(m_e.made, m_zone));
        body += scopeSection();
        body += communitySection();
        for (const EvidenceMessage& m : m_e.messages())
            body += messageSection(m);
        body += entriesSection();
        body += verificationSection();
        return QStringLiteral(
                   "<html><head><style>h1 { font-size: 16pt } h2 { font-size: 12pt }</style></head>"
                   "<body>%1</body></html>")
            .arg(body);
    }

private:
    QString at(const QDateTime& moment) const { return when(moment, m_zone); }

    QString scopeSection() const
    {
        QString text =
            QStringLiteral(
                "<h2>Qué prueba este informe</h2><p>Este informe prueba que las %1 entradas que "
                "muestra existen en el registro de accesos del servidor, en este orden, bajo la clave "
                "cuya huella figura al final: cada una lleva la prueba de su inclusión en el registro "
                "de %2 entradas que esa clave firmó el %3. Los datos de cada comunicación son los que "
                "el registro guardó al publicarla.</p>")
                .arg(m_e.entries.size())
                .arg(m_e.head.size)
                .arg(at(QDateTime::fromMSecsSinceEpoch(m_e.head.timeMs, Qt::UTC)));
        text += QStringLiteral("<p>No prueba que no existan otras entradas, de este buzón o de otros, ni lo "
                               "que ocurrió fuera del "
                               "servidor: solo lo que el servidor registró.</p>");
        return text;
    }

    QString communitySection() const
    {
        const std::optional<Publication> p = m_e.latestPublication();
        QString rows;
        if (p) {
            rows += row(QStringLiteral("Comunidad"),
                        QStringLiteral("%1 — %2").arg(p->community).arg(escaped(p->communityName)));
        }
        rows += row(QStringLiteral("Buzón"), escaped(m_e.mailbox));
        if (p)
            rows += row(QStringLiteral("Titular"), escaped(p->owner));
        if (!m_e.request.message) {
            const QString from =
                m_e.request.from.isValid() ? at(m_e.request.from) : QStringLiteral("el principio");
            const QString until =
                m_e.request.until.isValid() ? at(m_e.request.until) : QStringLiteral("la emisión");
            rows += row(QStringLiteral("Periodo"), QStringLiteral("desde %1 hasta %2").arg(from, until));
        }
        QString html = QStringLiteral("<h2>Comunidad y buzón</h2>") + table(rows);
        if (!p)
            html +=
                QStringLiteral("<p>Ninguna publicación de las entradas de este informe nombra la comunidad "
                               "ni el titular del buzón.</p>");
        return html;
    }

    QString messageSection(const EvidenceMessage& m) const
    {
        const Publication& p = m.publication;
        QString rows = row(QStringLiteral("Número"), QString::number(m.number));
        rows += row(QStringLiteral("Asunto"), escaped(p.subject));
        rows += row(QStringLiteral("Tipo"), escaped(p.type));
        rows += row(QStringLiteral("Fecha de publicación"),
                    at(QDateTime::fromMSecsSinceEpoch(p.publishedMs, Qt::UTC)));
        rows += row(QStringLiteral("Registro de la publicación"), QStringLiteral("entrada %1").arg(m.seq));
        const QString heading = QStringLiteral("<h2>Comunicación %1</h2>").arg(m.number);
        if (p.document.isEmpty())
            return heading +
                   table(rows + row(QStringLiteral("Documento"), QStringLiteral("Sin documento adjunto")));
        rows += row(QStringLiteral("Documento"), escaped(p.document));
        return heading + table(rows) +
               hexBlock(
                   QStringLiteral("SHA-256 del documento, registrado en la entrada %1 del registro el %2:")
                       .arg(m.seq)
                       .arg(at(m.recorded)),
                   p.documentSha256);
    }

    // Where an access came from; for a notice, what the mail relay answered
    // when it took it (with its queue id).
    static QString origin(const JournalEntry& entry)
    {
        return entry.reason == JournalReason::NoticeSent ? entry.detail : entry.peer;
    }

    QString entriesSection() const
    {
        QString html = QStringLiteral("<h2>Accesos registrados</h2>");
        QString rows;
        for (const JournalEntry& entry : m_e.entries) {
            if (entry.reason == JournalReason::Published)
                continue;
            // The time and the meaning are kept on one line each.
            rows += QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td><td>%5</td></tr>")
                        .arg(entry.seq)
                        .arg(at(entry.at).replace(u' ', QChar::Nbsp),
                             reasonMeaning(entry.reason).replace(u' ', QChar::Nbsp),
                             entry.message > 0 ? QString::number(entry.message) : QStringLiteral("—"),
                             escaped(origin(entry)));
        }
        if (rows.isEmpty()) {
            return html + (m_e.request.message
                               ? QStringLiteral("<p>No consta ningún acceso a esta comunicación.</p>")
                               : QStringLiteral("<p>No consta ningún acceso en el periodo.</p>"));
        }
        const QString header =
            QStringLiteral("<tr><th align=\"left\" width=\"9%\">Entrada</th>"
                           "<th align=\"left\" width=\"28%\">Fecha y hora</th>"
                           "<th align=\"left\" width=\"22%\">Acceso</th>"
                           "<th align=\"left\" width=\"9%\">Mensaje</th>"
                           "<th align=\"left\" width=\"32%\">Dirección de red o respuesta del "
                           "servidor de correo</th></tr>");
        return html + QStringLiteral("<table border=\"1\" cellspacing=\"0\" cellpadding=\"3\" width=\"100%\" "
                                     "style=\"font-size:7.5pt\">%1</table>")
                          .arg(header + rows);
    }

    QString verificationSection() const
    {
        QString html =
            QStringLiteral(
                "<h2>Datos de verificación</h2>"
                "<p>El registro de accesos es un árbol de resúmenes SHA-256 (como el de RFC 9162): "
                "cada entrada es una hoja con su número, fecha y hora en milisegundos UTC, motivo, "
                "mensaje, buzón, dirección de red y detalle, y el servidor firma con su clave Ed25519 "
                "la raíz del árbol y su tamaño. La prueba de inclusión de cada entrada va adjunta a "
                "este PDF como «%1»; la orden «tamarel-server evidence --check» comprueba las pruebas "
                "y la firma, y vuelve a derivar de ellas el texto de estas páginas.</p>")
                .arg(AttachmentName);
        html += hexBlock(QStringLiteral("<b>Clave pública del servidor (Ed25519)</b>"), m_e.publicKey);
        html += QStringLiteral("<p><b>Huella SHA-256 de la clave</b><br><span style=\"%1\">%2</span></p>")
                    .arg(MonoStyle, ServerKey::fingerprint(m_e.publicKey));
        html += hexBlock(QStringLiteral("<b>Raíz firmada</b> del registro de %1 entradas, firmada el %2:")
                             .arg(m_e.head.size)
                             .arg(at(QDateTime::fromMSecsSinceEpoch(m_e.head.timeMs, Qt::UTC))),
                         m_e.head.root);
        html += hexBlock(QStringLiteral("Firma de la raíz"), m_e.head.signature);
        for (const JournalEntry& entry : m_e.entries)
            html += hexBlock(QStringLiteral("<b>Entrada %1</b>: resumen de su hoja").arg(entry.seq),
                             JournalLeaf::hash(entry));
        return html;
    }

    const Evidence& m_e;
    QTimeZone m_zone;
};

// "/Name 12 0 R" in a dictionary's text, or -1.
int reference(const QByteArray& dictionary, const char* name)
{
    const QRegularExpression pattern(QStringLiteral("/%1\\s+(\\d+)\\s+0\\s+R").arg(QLatin1String(name)));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(dictionary));
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

[[noreturn]] void unreadable(const QString& why)
{
    throw remote::Error(QStringLiteral("Cannot add the data to the PDF: %1").arg(why));
}

// The text of object `number` as the last one of that number in the file.
QByteArray objectText(const QByteArray& pdf, int number)
{
    const QByteArray start = '\n' + QByteArray::number(number) + " 0 obj";
    const qsizetype at = pdf.lastIndexOf(start);
    if (at < 0)
        return QByteArray();
    const qsizetype end = pdf.indexOf("endobj", at);
    return end < 0 ? QByteArray() : pdf.mid(at + start.size(), end - at - start.size()).trimmed();
}

QByteArray xrefEntry(qsizetype offset)
{
    return QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
}

} // namespace

// A paragraph that a page's end would cut begins on the next page instead:
// a page draws whole paragraphs only, so that no line is drawn on two pages
// (clipped on one), and the pages' text is the document's text once.
void keepParagraphsWhole(QTextDocument& document, qreal pageHeight)
{
    for (int tries = 0; tries < 1000; ++tries) {
        bool moved = false;
        for (QTextBlock block = document.begin(); block.isValid() && !moved; block = block.next()) {
            if (block.textList() || QTextCursor(block).currentTable())
                continue;
            const QRectF r = document.documentLayout()->blockBoundingRect(block);
            const int first = int(r.top() / pageHeight);
            const int last = int((r.bottom() - 1) / pageHeight);
            if (first != last && r.height() < pageHeight) {
                QTextBlockFormat format = block.blockFormat();
                format.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
                QTextCursor(block).setBlockFormat(format);
                // Laid out again, whole, before the next look.
                document.markContentsDirty(0, document.characterCount());
                moved = true;
            }
        }
        if (!moved)
            return;
    }
}

QString pagesTextOf(const Evidence& evidence)
{
    QTextDocument document;
    document.setHtml(ReportText(evidence).html());
    return document.toPlainText();
}

// Page by page, without page numbers or anything else that the report's
// data does not give.
QByteArray renderPages(const Evidence& evidence)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        QPdfWriter writer(&buffer);
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                         QMarginsF(20, 20, 20, 20), QPageLayout::Millimeter));
        writer.setTitle(title(evidence));
        writer.setCreator(QStringLiteral("tamarel-server"));
        QTextDocument document;
        document.documentLayout()->setPaintDevice(&writer);
        document.setDefaultFont(QFont(QStringLiteral("DejaVu Sans"), 9));
        document.setHtml(ReportText(evidence).html());
        const QSizeF page = writer.pageLayout().paintRectPixels(writer.resolution()).size();
        document.setPageSize(page);
        keepParagraphsWhole(document, page.height());
        QPainter painter(&writer);
        for (int number = 0; number < document.pageCount(); ++number) {
            if (number > 0)
                writer.newPage();
            painter.save();
            painter.translate(0, -number * page.height());
            QAbstractTextDocumentLayout::PaintContext context;
            context.clip = QRectF(0, number * page.height(), page.width(), page.height());
            document.documentLayout()->draw(&painter, context);
            painter.restore();
        }
    }
    return bytes;
}

QString pagesText(const QByteArray& pdf)
{
    const std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(pdf.constData(), int(pdf.size())));
    if (!document || document->is_locked())
        throw remote::Error(QStringLiteral("Its pages cannot be read"));
    QString text;
    for (int number = 0; number < document->pages(); ++number) {
        const std::unique_ptr<poppler::page> page(document->create_page(number));
        if (!page)
            throw remote::Error(QStringLiteral("Its page %1 cannot be read").arg(number + 1));
        const std::vector<char> utf8 =
            page->text(poppler::rectf(), poppler::page::raw_order_layout).to_utf8();
        text += QString::fromUtf8(utf8.data(), qsizetype(utf8.size())) + u'\n';
    }
    return text;
}

QByteArray attach(const QByteArray& pdf, const QString& name, const QByteArray& data)
{
    const qsizetype trailerAt = pdf.lastIndexOf("trailer");
    const qsizetype startxrefAt = pdf.lastIndexOf("startxref");
    if (!pdf.startsWith("%PDF-") || trailerAt < 0 || startxrefAt < trailerAt)
        unreadable(QStringLiteral("it has no trailer"));
    const QByteArray trailer = pdf.mid(trailerAt, startxrefAt - trailerAt);
    const QRegularExpressionMatch size =
        QRegularExpression(QStringLiteral("/Size\\s+(\\d+)")).match(QString::fromLatin1(trailer));
    const int root = reference(trailer, "Root");
    const int info = reference(trailer, "Info");
    bool ok = false;
    const qint64 previousXref =
        pdf.mid(startxrefAt + 9, 24).trimmed().split('\n').first().trimmed().toLongLong(&ok);
    if (!size.hasMatch() || root < 0 || !ok)
        unreadable(QStringLiteral("its trailer lacks /Size, /Root or the cross-reference offset"));
    QByteArray catalog = objectText(pdf, root);
    if (!catalog.startsWith("<<") || !catalog.endsWith(">>") || catalog.contains("/Names"))
        unreadable(QStringLiteral("its catalogue is not of the expected form"));

    const int filespecObject = size.captured(1).toInt();
    const int fileObject = filespecObject + 1;
    const QByteArray fileName = name.toLatin1();
    QByteArray update = "\n";
    QList<QPair<int, qsizetype>> offsets;
    const auto begin = [&](int number) {
        offsets.append({number, pdf.size() + update.size()});
        update += QByteArray::number(number) + " 0 obj\n";
    };
    // The file's description comes first, so that a report cut short in
    // its data still shows that it had some.
    begin(filespecObject);
    update += "<< /Type /Filespec /F (" + fileName + ") /UF (" + fileName +
              ") /Desc (Datos de verificacion) " + "/EF << /F " + QByteArray::number(fileObject) +
              " 0 R >> >>\nendobj\n";
    begin(fileObject);
    update += "<< /Type /EmbeddedFile /Subtype /application#2Fjson /Length " +
              QByteArray::number(data.size()) + " /Params << /Size " + QByteArray::number(data.size()) +
              " >> >>\nstream\n" + data + "\nendstream\nendobj\n";
    begin(root);
    catalog.chop(2);
    update += catalog + "/Names << /EmbeddedFiles << /Names [(" + fileName + ") " +
              QByteArray::number(filespecObject) + " 0 R] >> >>\n>>\nendobj\n";
    const qsizetype xrefAt = pdf.size() + update.size();
    std::sort(offsets.begin(), offsets.end());
    update += "xref\n0 1\n0000000000 65535 f \n";
    for (qsizetype i = 0; i < offsets.size(); ++i) {
        // Consecutive numbers share a subsection.
        qsizetype run = 1;
        while (i + run < offsets.size() && offsets[i + run].first == offsets[i].first + run)
            ++run;
        update += QByteArray::number(offsets[i].first) + ' ' + QByteArray::number(run) + '\n';
        for (qsizetype j = i; j < i + run; ++j)
            update += xrefEntry(offsets[j].second);
        i += run - 1;
    }
    update += "trailer\n<< /Size " + QByteArray::number(fileObject + 1) + " /Root " +
              QByteArray::number(root) + " 0 R";
    if (info >= 0)
        update += " /Info " + QByteArray::number(info) + " 0 R";
    update += " /Prev " + QByteArray::number(previousXref) + " >>\nstartxref\n" + QByteArray::number(xrefAt) +
              "\n%%EOF\n";
    return pdf + update;
}

std::optional<QByteArray> attachment(const QByteArray& pdf, const QString& name)
{
    const QByteArray filespec = "/Type /Filespec /F (" + name.toLatin1() + ")";
    const qsizetype filespecAt = pdf.lastIndexOf(filespec);
    if (filespecAt < 0)
        return std::nullopt;
    const auto damaged = [&] {
        return remote::Error(QStringLiteral("The attached %1 is cut short or damaged").arg(name));
    };
    const int fileObject = reference(pdf.mid(filespecAt, 200), "F");
    // The stream is read by its length, whatever bytes it holds.
    const QByteArray start = '\n' + QByteArray::number(fileObject) + " 0 obj\n";
    const qsizetype objectAt = fileObject < 0 ? -1 : pdf.lastIndexOf(start);
    if (objectAt < 0)
        throw damaged();
    const qsizetype headerAt = objectAt + start.size();
    const QRegularExpressionMatch header =
        QRegularExpression(
            QStringLiteral("^<< /Type /EmbeddedFile /Subtype /application#2Fjson /Length (\\d+) "
                           "[^\\n]*>>\\nstream\\n"))
            .match(QString::fromLatin1(pdf.mid(headerAt, 200)));
    if (!header.hasMatch())
        throw damaged();
    const qint64 size = header.captured(1).toLongLong();
    const qsizetype dataAt = headerAt + header.capturedLength(0);
    if (size > pdf.size() - dataAt)
        throw damaged();
    return pdf.mid(dataAt, size);
}

QByteArray write(const Evidence& evidence)
{
    const QByteArray pages = renderPages(evidence);
    const QByteArray data = QJsonDocument(evidence.toJson()).toJson(QJsonDocument::Indented);
    return attach(pages, AttachmentName, data);
}

Evidence read(const QByteArray& pdf)
{
    if (!pdf.startsWith("%PDF-"))
        throw remote::Error(QStringLiteral("It is not a PDF file"));
    const std::optional<QByteArray> data = attachment(pdf, AttachmentName);
    if (!data)
        throw remote::Error(
            QStringLiteral("It is a PDF without a tamarel-server report's data (no attached %1)")
                .arg(AttachmentName));
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(*data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw remote::Error(
            QStringLiteral("The report's attached data is damaged: %1").arg(error.errorString()));
    return Evidence::fromJson(document.object());
}

} // namespace msgserver::EvidencePdf
