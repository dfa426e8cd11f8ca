/*
 * Builds a PDF file in one growing byte array. Each object goes through begin, which refuses any
 * number but the next in sequence and records where the object starts. finish then appends the
 * cross-reference table built from those offsets, and a trailer that points back to the table.
 * Beside the bytes, a list of parts records where each labelled stretch begins, starting with the
 * header. The Pdf helpers format numbers, references and text strings for callers to put into
 * object bodies.
 */
#include "messageserver/proof/PdfWriter.h"

#include "wire/Error.h"

namespace msgserver {

PdfWriter::PdfWriter(const QByteArray& header) : m_file(header)
{
    m_parts.append({0, QStringLiteral("the file's header")});
}

void PdfWriter::begin(int number, const QString& what)
{
    // Objects are numbered 1, 2, 3 with no gaps, so the offsets list is indexed by number minus
    // one, which is the order the cross-reference table needs.
    if (number != m_offsets.size() + 1)
        throw remote::Error(QStringLiteral("PDF object %1 written out of order").arg(number));
    m_offsets.append(m_file.size());
    m_parts.append({m_file.size(), what});
    m_file += QByteArray::number(number) + " 0 obj\n";
}

void PdfWriter::object(int number, const QByteArray& body, const QString& what)
{
    begin(number, what);
    m_file += body + "\nendobj\n";
}

void PdfWriter::stream(int number, const QByteArray& entries, const QByteArray& data, const QString& what)
{
    begin(number, what);
    m_file += "<< " + entries + (entries.isEmpty() ? "" : " ") + "/Length " +
              QByteArray::number(data.size()) + " >>\nstream\n" + data + "\nendstream\nendobj\n";
}

QByteArray PdfWriter::finish(const QByteArray& trailerEntries)
{
    // Taken before "xref" is written, because startxref must give the byte where the keyword
    // begins.
    const qsizetype xref = m_file.size();
    m_parts.append({xref, QStringLiteral("the cross-reference table")});
    // Each entry is 20 bytes: offset, generation, kind, and a two-byte end
    // of line (ISO 32000-1, 7.5.4).
    m_file += "xref\n0 " + QByteArray::number(m_offsets.size() + 1) + "\n0000000000 65535 f \n";
    // Each entry has ten offset digits, a space, "00000", a space, "n", a space and a newline, so
    // every entry is the 20 bytes readers index by.
    for (qsizetype offset : std::as_const(m_offsets))
        m_file += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    m_parts.append({m_file.size(), QStringLiteral("the trailer")});
    m_file += "trailer\n<< /Size " + QByteArray::number(m_offsets.size() + 1) + ' ' + trailerEntries +
              " >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    return m_file;
}

namespace Pdf {

QByteArray number(qint64 value, int decimals)
{
    qint64 scale = 1;
    for (int i = 0; i < decimals; ++i)
        scale *= 10;
    const qint64 magnitude = value < 0 ? -value : value;
    QByteArray text = QByteArray::number(magnitude / scale);
    QByteArray fraction = QByteArray::number(magnitude % scale).rightJustified(decimals, '0');
    // For example, 125 with 4 decimals gives the integer part "0" and the fraction "0125", so the
    // result is "0.0125". For -300 with 2 decimals the fraction "00" is chopped away entirely, so
    // the result is "-3".
    while (fraction.endsWith('0'))
        fraction.chop(1);
    if (!fraction.isEmpty())
        text += '.' + fraction;
    return value < 0 ? '-' + text : text;
}

QByteArray reference(int number)
{
    return QByteArray::number(number) + " 0 R";
}

QByteArray text(const QString& value)
{
    bool plain = true;
    for (QChar c : value)
        plain = plain && c.unicode() >= 0x20 && c.unicode() < 0x7f;
    // Only 0x20 to 0x7e stay literal: "a(b)" becomes "(a\(b\))". Anything else, such as "é",
    // becomes "<FEFF00E9>", one QChar being two bytes, with surrogate pairs passing through as
    // they are.
    if (plain) {
        QByteArray literal = value.toLatin1();
        literal.replace('\\', "\\\\").replace('(', "\\(").replace(')', "\\)");
        return '(' + literal + ')';
    }
    QByteArray utf16 = "\xfe\xff";
    for (QChar c : value)
        utf16.append(char(c.unicode() >> 8)).append(char(c.unicode() & 0xff));
    return '<' + utf16.toHex().toUpper() + '>';
}

} // namespace Pdf

} // namespace msgserver
