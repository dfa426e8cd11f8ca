/*
 * Builds the Spanish pages of an evidence report from its data. layOut wraps a Report around the
 * evidence and the caller's PageLayout. The Report appends blocks and tables to that layout in a
 * fixed order: title, issue line, scope, community and mailbox, one section per message, the
 * access table, then verification data. Every moment is formatted by when() in the report's own
 * time zone, so the text depends only on the data and not on the machine's clock or zone.
 */
#include "messageserver/proof/EvidencePages.h"

#include "messageserver/proof/PageLayout.h"
#include "messageserver/proof/ServerKey.h"
#include "messageserver/storage/JournalChain.h"
#include "wire/Error.h"

#include <QTimeZone>

namespace msgserver::EvidencePages {

namespace {

constexpr qint64 Pt = PageLayout::Point;
// Body 90 is 9 points; headings use 120 and the title 160 on the same scale.
constexpr int Body = 90; // sizes in tenths of a point
constexpr int Hex = 70;
constexpr int Accesses = 75;
constexpr qint64 AfterParagraph = 5 * Pt;

Span regular(const QString& text)
{
    return {Span::Regular, text};
}

Span bold(const QString& text)
{
    return {Span::Bold, text};
}

QString digits(int value, int width)
{
    // Zero-padded to the width: digits(7, 2) is "07" and digits(2026, 4) is "2026".
    return QStringLiteral("%1").arg(value, width, 10, QLatin1Char('0'));
}

// The pages say only what the report's data proves, and in words how far
// that goes.
class Report {
public:
    Report(const Evidence& e, PageLayout& layout) : m_e(e), m_layout(layout) {}

    void layOut()
    {
        // The title's wording depends on whether the request named one message.
        m_layout.block({{{bold(title(m_e))}, 160}}, 0, 6 * Pt, true);
        // This at() is the first call to when(), so an unknown time zone throws before any other
        // date is formatted.
        paragraph({regular(
            QStringLiteral("Emitido el %1 por el servidor de mensajes Tamarel.").arg(at(m_e.made)))});
        scopeSection();
        communitySection();
        for (const EvidenceMessage& m : m_e.messages())
            messageSection(m);
        entriesSection();
        verificationSection();
    }

private:
    QString at(const QDateTime& moment) const { return when(moment, m_e.timeZone); }
    // Journal times are milliseconds since the epoch in UTC; they are shown in the report's zone
    // like every other moment.
    QString atMs(qint64 ms) const { return at(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC)); }

    void heading(const QString& text) { m_layout.block({{{bold(text)}, 120}}, 10 * Pt, 4 * Pt, true); }
    void paragraph(const Spans& spans) { m_layout.block({{spans, Body}}, 0, AfterParagraph); }

    // A label, and below it a value in hex on a line of its own (a
    // signature's 128 digits on two), kept together.
    void hexBlock(const Spans& label, const QByteArray& bytes)
    {
        const QByteArray hex = bytes.toHex();
        QList<PageLayout::Paragraph> lines{{label, Body}};
        // 64 hex digits, 32 bytes, per line: a 32-byte key or hash takes one line, a 64-byte
        // signature two.
        for (qsizetype from = 0; from < hex.size(); from += 64)
            lines.append({{{Span::Mono, QString::fromLatin1(hex.mid(from, 64))}}, Hex});
        m_layout.block(lines, 0, AfterParagraph);
    }

    // Labels and values, without lines.
    void fields(const QList<std::pair<QString, QString>>& rows)
    {
        PageLayout::Table table;
        // The widths add up to 1000, as the five columns of the access table do.
        table.columns = {320, 680};
        table.together = true;
        for (const auto& [label, value] : rows)
            table.rows.append({{bold(label)}, {regular(value)}});
        m_layout.table(table, 0, AfterParagraph);
    }

    void scopeSection()
    {
        heading(QStringLiteral("Qué prueba este informe"));
        // The first count is the entries shown; the second is the size of the signed log head they
        // are proven against.
        paragraph({regular(
            QStringLiteral(
                "Este informe prueba que las %1 entradas que muestra existen en el registro de accesos del "
                "servidor, en este orden, bajo la clave cuya huella figura al final: cada una lleva la "
                "prueba de "
                "su inclusión en el registro de %2 entradas que esa clave firmó el %3. Los datos de cada "
                "comunicación son los que el registro guardó al publicarla.")
                .arg(m_e.entries.size())
                .arg(m_e.head.size)
                .arg(atMs(m_e.head.timeMs)))});
        paragraph({regular(
            QStringLiteral("No prueba que no existan otras entradas, de este buzón o de otros, ni lo "
                           "que ocurrió fuera del servidor: solo lo que el servidor registró."))});
    }

    void communitySection()
    {
        heading(QStringLiteral("Comunidad y buzón"));
        // Without any publication, the community and holder rows are left out and a paragraph
        // after the table says so.
        const std::optional<Publication> p = m_e.latestPublication();
        QList<std::pair<QString, QString>> rows;
        if (p)
            rows.append({QStringLiteral("Comunidad"),
                         QStringLiteral("%1 — %2").arg(p->community).arg(p->communityName)});
        rows.append({QStringLiteral("Buzón"), m_e.mailbox});
        if (p)
            rows.append({QStringLiteral("Titular"), p->owner});
        // Only a mailbox report shows a period; an open start reads as the beginning and an open
        // end as the issue.
        if (!m_e.request.message) {
            const QString from =
                m_e.request.from.isValid() ? at(m_e.request.from) : QStringLiteral("el principio");
            const QString until =
                m_e.request.until.isValid() ? at(m_e.request.until) : QStringLiteral("la emisión");
            rows.append({QStringLiteral("Periodo"), QStringLiteral("desde %1 hasta %2").arg(from, until)});
        }
        fields(rows);
        if (!p)
            paragraph({regular(QStringLiteral("Ninguna publicación de las entradas de este informe nombra la "
                                              "comunidad ni el titular del buzón."))});
    }

    void messageSection(const EvidenceMessage& m)
    {
        const Publication& p = m.publication;
        heading(QStringLiteral("Comunicación %1").arg(m.number));
        fields({{QStringLiteral("Número"), QString::number(m.number)},
                {QStringLiteral("Asunto"), p.subject},
                {QStringLiteral("Tipo"), p.type},
                {QStringLiteral("Fecha de publicación"), atMs(p.publishedMs)},
                {QStringLiteral("Registro de la publicación"), QStringLiteral("entrada %1").arg(m.seq)},
                {QStringLiteral("Documento"),
                 p.document.isEmpty() ? QStringLiteral("Sin documento adjunto") : p.document}});
        // The digest and its recording time both come from the message's publication entry.
        if (!p.document.isEmpty())
            hexBlock({regular(QStringLiteral(
                                  "SHA-256 del documento, registrado en la entrada %1 del registro el %2:")
                                  .arg(m.seq)
                                  .arg(at(m.recorded)))},
                     p.documentSha256);
    }

    // Where an access came from; for a notice, what the mail relay answered
    // when it took it (with its queue id).
    static QString origin(const JournalEntry& entry)
    {
        return entry.reason == JournalReason::NoticeSent ? entry.detail : entry.peer;
    }

    void entriesSection()
    {
        heading(QStringLiteral("Accesos registrados"));
        PageLayout::Table table;
        // A time with its offset and the longest meaning fit on one line.
        table.columns = {80, 315, 276, 82, 247};
        table.size = Accesses;
        table.ruled = true;
        table.header = true;
        table.rows.append({{bold(QStringLiteral("Entrada"))},
                           {bold(QStringLiteral("Fecha y hora"))},
                           {bold(QStringLiteral("Acceso"))},
                           {bold(QStringLiteral("Mensaje"))},
                           {bold(QStringLiteral("Dirección de red o respuesta del servidor de correo"))}});
        for (const JournalEntry& entry : m_e.entries) {
            // Publication entries are left out of this table because the message sections show
            // them, but their leaf hashes are still listed under verification.
            if (entry.reason == JournalReason::Published)
                continue;
            // A message number of zero or less is shown as a dash.
            table.rows.append(
                {{regular(QString::number(entry.seq))},
                 {regular(at(entry.at))},
                 {regular(reasonMeaning(entry.reason))},
                 {regular(entry.message > 0 ? QString::number(entry.message) : QStringLiteral("—"))},
                 {regular(origin(entry))}});
        }
        // The header row is always present, so more than one row means at least one access;
        // otherwise a sentence fitting the report's kind replaces the table.
        if (table.rows.size() > 1)
            m_layout.table(table, 0, AfterParagraph);
        else
            paragraph(
                {regular(m_e.request.message ? QStringLiteral("No consta ningún acceso a esta comunicación.")
                                             : QStringLiteral("No consta ningún acceso en el periodo."))});
    }

    void verificationSection()
    {
        heading(QStringLiteral("Datos de verificación"));
        paragraph({regular(QStringLiteral(
            "El registro de accesos es un árbol de resúmenes SHA-256 (como el de RFC 9162): cada entrada es "
            "una "
            "hoja con su número, fecha y hora en milisegundos UTC, motivo, mensaje, buzón, dirección de red "
            "y "
            "detalle, y el servidor firma con su clave Ed25519 la raíz del árbol y su tamaño. La prueba de "
            "inclusión de cada entrada va adjunta a este PDF como «verificacion.json»; la orden "
            "«tamarel-server evidence --check» comprueba las pruebas y la firma, vuelve a hacer con esos "
            "datos "
            "este archivo entero y lo compara, byte a byte, con el que se le da."))});
        // The key is shown in hex and then as its fingerprint, which the scope paragraph points
        // readers to.
        hexBlock({bold(QStringLiteral("Clave pública del servidor (Ed25519)"))}, m_e.publicKey);
        m_layout.block({{{bold(QStringLiteral("Huella SHA-256 de la clave"))}, Body},
                        {{{Span::Mono, ServerKey::fingerprint(m_e.publicKey)}}, Hex}},
                       0, AfterParagraph);
        // Root and signature belong to the same signed head whose size and time the scope section
        // states.
        hexBlock({bold(QStringLiteral("Raíz firmada")),
                  regular(QStringLiteral(" del registro de %1 entradas, firmada el %2:")
                              .arg(m_e.head.size)
                              .arg(atMs(m_e.head.timeMs)))},
                 m_e.head.root);
        hexBlock({regular(QStringLiteral("Firma de la raíz"))}, m_e.head.signature);
        // One leaf hash for every entry in the report, publication entries included, in the
        // report's order.
        for (const JournalEntry& entry : m_e.entries)
            hexBlock({bold(QStringLiteral("Entrada %1").arg(entry.seq)),
                      regular(QStringLiteral(": resumen de su hoja"))},
                     JournalLeaf::hash(entry));
    }

    const Evidence& m_e;
    PageLayout& m_layout;
};

} // namespace

QString title(const Evidence& evidence)
{
    // A report of one message gets that title; otherwise it covers a mailbox.
    return evidence.request.message ? QStringLiteral("Informe de acceso a una comunicación")
                                    : QStringLiteral("Informe de accesos de un buzón");
}

QString when(const QDateTime& moment, const QString& timeZone)
{
    // The zone name is looked up in this machine's time zone database, and an unknown name throws.
    const QTimeZone zone(timeZone.toLatin1());
    if (!zone.isValid())
        throw remote::Error(
            QStringLiteral("the report's time zone %1 is not in this machine's time zone database")
                .arg(timeZone));
    const QDateTime local = moment.toTimeZone(zone);
    const QDate day = local.date();
    const QTime time = local.time();
    // offsetFromUtc is in seconds and includes daylight saving at that moment. For example, -16200
    // is shown as UTC-04:30, from 16200 / 3600 = 4 hours and 16200 % 3600 / 60 = 30 minutes.
    const int offset = local.offsetFromUtc();
    // The first arg call fills %1 to %8; the second fills the lowest placeholders left, %9 and
    // %10.
    return QStringLiteral("%1/%2/%3 %4:%5:%6,%7 (UTC%8%9:%10)")
        .arg(digits(day.day(), 2), digits(day.month(), 2), digits(day.year(), 4), digits(time.hour(), 2),
             digits(time.minute(), 2), digits(time.second(), 2), digits(time.msec(), 3),
             offset < 0 ? QStringLiteral("-") : QStringLiteral("+"))
        .arg(digits(qAbs(offset) / 3600, 2), digits(qAbs(offset) % 3600 / 60, 2));
}

void layOut(const Evidence& evidence, PageLayout& layout)
{
    // The Report holds only references, so it lives just for this call.
    Report(evidence, layout).layOut();
}

} // namespace msgserver::EvidencePages
