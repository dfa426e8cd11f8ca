#include "messageserver/proof/EvidencePdf.h"

#include "messageserver/proof/ServerKey.h"
#include "messageserver/storage/JournalChain.h"
#include "remote/Error.h"

#include <QBuffer>
#include <QJsonDocument>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QTextDocument>

namespace msgserver::EvidencePdf {

const QString AttachmentName = QStringLiteral("verificacion.json");

namespace {

QString escaped(const QString& text)
{
    return text.toHtmlEscaped();
}

// A moment in the server's local time, with its offset from UTC.
QString when(const QDateTime& moment)
{
    const QDateTime local = moment.toLocalTime();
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

QString communitySection(const Evidence& e)
{
    QString rows = row(QStringLiteral("Comunidad"),
                       QStringLiteral("%1 — %2").arg(e.community).arg(escaped(e.communityName)));
    rows += row(QStringLiteral("Buzón"), escaped(e.mailbox));
    rows += row(QStringLiteral("Titular"), escaped(e.owner));
    if (!e.request.message) {
        const QString from = e.request.from.isValid() ? when(e.request.from) : QStringLiteral("el principio");
        const QString until =
            e.request.until.isValid() ? when(e.request.until) : QStringLiteral("la emisión");
        rows += row(QStringLiteral("Periodo"), QStringLiteral("desde %1 hasta %2").arg(from, until));
    }
    return QStringLiteral("<h2>Comunidad y buzón</h2>") + table(rows);
}

QString messageSection(const EvidenceMessage& m)
{
    QString rows = row(QStringLiteral("Número"), QString::number(m.number));
    rows += row(QStringLiteral("Asunto"), escaped(m.subject));
    rows += row(QStringLiteral("Fecha de publicación"), when(m.published));
    if (m.documentName.isEmpty()) {
        rows += row(QStringLiteral("Documento"), QStringLiteral("Sin documento adjunto"));
        return QStringLiteral("<h2>Comunicación %1</h2>").arg(m.number) + table(rows);
    }
    rows += row(QStringLiteral("Documento"), escaped(m.documentName));
    const QString label = m.sha256Recorded
                              ? QStringLiteral("SHA-256 del documento, registrado al publicarlo:")
                              : QStringLiteral("SHA-256 del documento, calculado al emitir este informe:");
    return QStringLiteral("<h2>Comunicación %1</h2>").arg(m.number) + table(rows) +
           hexBlock(label, m.documentSha256);
}

QString entriesSection(const Evidence& e)
{
    QString html = QStringLiteral("<h2>Accesos registrados</h2>");
    if (e.entries.isEmpty()) {
        return html + (e.request.message
                           ? QStringLiteral("<p>No consta ningún acceso a esta comunicación.</p>")
                           : QStringLiteral("<p>No consta ningún acceso en el periodo.</p>"));
    }
    QString rows = QStringLiteral("<tr><th align=\"left\" width=\"10%\">Entrada</th>"
                                  "<th align=\"left\" width=\"34%\">Fecha y hora</th>"
                                  "<th align=\"left\" width=\"30%\">Acceso</th>"
                                  "<th align=\"left\" width=\"9%\">Mensaje</th>"
                                  "<th align=\"left\" width=\"17%\">Dirección de red</th></tr>");
    for (const JournalEntry& entry : e.entries) {
        // The time and the meaning are kept on one line each.
        rows += QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td><td>%5</td></tr>")
                    .arg(entry.seq)
                    .arg(when(entry.at).replace(u' ', QChar::Nbsp),
                         reasonMeaning(entry.reason).replace(u' ', QChar::Nbsp),
                         entry.message > 0 ? QString::number(entry.message) : QStringLiteral("—"),
                         escaped(entry.peer));
    }
    html += QStringLiteral("<table border=\"1\" cellspacing=\"0\" cellpadding=\"3\" width=\"100%\" "
                           "style=\"font-size:7.5pt\">%1</table>")
                .arg(rows);
    if (e.migratedThrough > 0 && e.entries.first().seq <= e.migratedThrough) {
        html += QStringLiteral("<p>Las entradas 1 a %1 se registraron antes de que el registro de accesos se "
                               "encadenara; se encadenaron en el orden en que estaban guardadas el %2.</p>")
                    .arg(e.migratedThrough)
                    .arg(when(e.migratedAt));
    }
    return html;
}

QString verificationSection(const Evidence& e)
{
    QString html =
        QStringLiteral(
            "<h2>Datos de verificación</h2>"
            "<p>Cada entrada del registro de accesos guarda un resumen SHA-256 de su contenido (número de "
            "entrada, "
            "fecha y hora en milisegundos UTC, motivo, mensaje, buzón y dirección de red) encadenado con el "
            "resumen "
            "de la entrada anterior, de modo que cambiar, quitar, añadir o reordenar una entrada rompe la "
            "cadena. "
            "El servidor firma con su clave Ed25519 el último resumen de la cadena en puntos de control, y "
            "entrega "
            "a los programas de los vecinos un recibo firmado de cada entrada. Estos datos van adjuntos a "
            "este PDF "
            "como «%1»; la orden «tamarel-server evidence --check» los comprueba sin la base de datos.</p>")
            .arg(AttachmentName);
    html += hexBlock(QStringLiteral("<b>Clave pública del servidor (Ed25519)</b>"), e.publicKey);
    html += QStringLiteral("<p><b>Huella SHA-256 de la clave</b><br><span style=\"%1\">%2</span></p>")
                .arg(MonoStyle, ServerKey::fingerprint(e.publicKey));
    for (const JournalEntry& entry : e.entries) {
        html += hexBlock(QStringLiteral("<b>Entrada %1</b>: resumen de la entrada anterior").arg(entry.seq),
                         entry.previousHash);
        html += hexBlock(QStringLiteral("<b>Entrada %1</b>: su resumen").arg(entry.seq), entry.hash);
    }
    for (const Checkpoint& c : e.checkpoints) {
        const QString signedAt = when(QDateTime::fromMSecsSinceEpoch(c.atMs, Qt::UTC));
        html += hexBlock(
            QStringLiteral("<b>Punto de control en la entrada %1</b>, firmado el %2: resumen firmado")
                .arg(c.seq)
                .arg(signedAt),
            c.hash);
        html +=
            hexBlock(QStringLiteral("Firma del punto de control en la entrada %1").arg(c.seq), c.signature);
    }
    if (!e.links.isEmpty()) {
        QString links;
        for (const ChainLink& l : e.links)
            links += QStringLiteral("%1  %2\n").arg(l.seq, 9).arg(QString::fromLatin1(l.contentHash.toHex()));
        html +=
            QStringLiteral("<p>Resúmenes del contenido de las entradas intermedias hasta el punto de control "
                           "(entrada y resumen), sin sus datos, que son de otros buzones:</p>"
                           "<pre style=\"%1\">%2</pre>")
                .arg(MonoStyle, links);
    }
    return html;
}

QString html(const Evidence& e)
{
    QString body = QStringLiteral("<h1>%1</h1><p>Emitido el %2 por el servidor de mensajes Tamarel.</p>")
                       .arg(title(e), when(e.made));
    body += communitySection(e);
    for (const EvidenceMessage& m : e.messages)
        body += messageSection(m);
    body += entriesSection(e);
    body += verificationSection(e);
    return QStringLiteral("<html><head><style>h1 { font-size: 16pt } h2 { font-size: 12pt }</style></head>"
                          "<body>%1</body></html>")
        .arg(body);
}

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

QByteArray renderPages(const Evidence& evidence)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        QPdfWriter writer(&buffer);
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                         QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter));
        writer.setTitle(title(evidence));
        writer.setCreator(QStringLiteral("tamarel-server"));
        QTextDocument document;
        document.setDefaultFont(QFont(QStringLiteral("DejaVu Sans"), 9));
        document.setHtml(html(evidence));
        document.print(&writer);
    }
    return bytes;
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

QByteArray write(Evidence evidence)
{
    const QByteArray pages = renderPages(evidence);
    evidence.pagesLength = pages.size();
    evidence.pagesSha256 = JournalChain::sha256(pages);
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
