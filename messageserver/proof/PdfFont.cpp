/*
 * Wraps a TrueTypeFont for embedding as a PDF Type0 font with Identity-H encoding. Glyph widths
 * and metrics are converted once to thousandths of an em. drawn() collects, during layout, each
 * glyph used with the character it stood for. write() emits five numbered objects, first to
 * first+4, that refer to one another by those numbers. The widths array, ToUnicode map, subset tag
 * and font subset all come from the glyphs recorded, so all text must be shaped before write is
 * called.
 */
#include "messageserver/proof/PdfFont.h"

#include "messageserver/proof/PdfWriter.h"

#include <QCryptographicHash>

namespace msgserver {

namespace {

QByteArray hex4(quint16 value)
{
    return QByteArray::number(value, 16).toUpper().rightJustified(4, '0');
}

// A character in UTF-16, in hex, as a CMap writes it.
QByteArray utf16Hex(char32_t character)
{
    // Characters below U+10000 are one 16-bit unit; others become a surrogate pair: U+1F600 →
    // offset 0xF600 → D83D DE00.
    if (character < 0x10000)
        return hex4(quint16(character));
    const char32_t offset = character - 0x10000;
    return hex4(quint16(0xd800 + (offset >> 10))) + hex4(quint16(0xdc00 + (offset & 0x3ff)));
}

} // namespace

PdfFont::PdfFont(const TrueTypeFont& font, const QByteArray& name, bool fixedPitch)
    : m_font(font), m_name(name), m_fixedPitch(fixedPitch)
{
    m_widths.reserve(font.glyphCount());
    for (int g = 0; g < font.glyphCount(); ++g)
        m_widths.push_back(thousandths(font.advance(quint16(g))));
    m_ascent = thousandths(font.ascent());
    m_descent = thousandths(font.descent());
}

// Rounded half away from zero, in integers: the same on every machine.
int PdfFont::thousandths(int fontUnits) const
{
    const qint64 scaled = qint64(fontUnits) * 1000;
    // Example at 2048 units per em: 1229 gives (1229000 + 1024) / 2048 = 600, and −410 gives
    // −((410000 + 1024) / 2048) = −200.
    const qint64 half = m_font.unitsPerEm() / 2;
    return int(scaled >= 0 ? (scaled + half) / m_font.unitsPerEm()
                           : -((-scaled + half) / m_font.unitsPerEm()));
}

void PdfFont::drawn(quint16 glyph, char32_t character)
{
    const auto [at, added] = m_drawn.emplace(glyph, character);
    // One glyph may be drawn for several characters, as .notdef is for any the font lacks; the
    // smallest code point is kept, so the result does not depend on drawing order.
    if (!added && character < at->second)
        at->second = character;
}

// "/W [3 [318 401] 17 [636]]": the glyphs drawn, runs of consecutive
// numbers together.
QByteArray PdfFont::widthsArray() const
{
    QByteArray array = "[";
    // next starts at −2, so the first glyph, even glyph 0, always opens a new run.
    int next = -2;
    for (const auto& [glyph, character] : m_drawn) {
        if (glyph != next)
            array += (next < 0 ? "" : "] ") + QByteArray::number(glyph) + " [";
        else
            array += ' ';
        array += QByteArray::number(m_widths[glyph]);
        next = glyph + 1;
    }
    // With no glyphs drawn the result is "[]".
    return array + (m_drawn.empty() ? "]" : "]]");
}

// The CMap of ISO 32000-1, 9.10.3: each glyph drawn to the character it was
// drawn for; .notdef, drawn for characters the font lacks, to U+FFFD.
QByteArray PdfFont::toUnicode() const
{
    QByteArray map = "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
                     "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
                     "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
                     "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
    QList<QByteArray> lines;
    for (const auto& [glyph, character] : m_drawn)
        lines.append('<' + hex4(glyph) + "> <" + utf16Hex(glyph == 0 ? U'\uFFFD' : character) + ">\n");
    // At most 100 mappings in a block.
    for (qsizetype from = 0; from < lines.size(); from += 100) {
        const QList<QByteArray> block = lines.mid(from, 100);
        map += QByteArray::number(block.size()) + " beginbfchar\n" + block.join() + "endbfchar\n";
    }
    return map + "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend";
}

// A subset's name starts with six capital letters of its own (ISO 32000-1,
// 9.6.4), here taken from the glyphs it holds.
QByteArray PdfFont::subsetName() const
{
    QByteArray glyphs;
    for (const auto& [glyph, character] : m_drawn)
        glyphs += hex4(glyph);
    // The tag comes from a hash of the name and the glyph list, so the same glyphs give the same
    // tag; each of its six letters is 'A' plus a digest byte modulo 26.
    const QByteArray digest = QCryptographicHash::hash(m_name + glyphs, QCryptographicHash::Sha256);
    QByteArray tag;
    for (int i = 0; i < 6; ++i)
        tag += char('A' + quint8(digest[i]) % 26);
    return tag + '+' + m_name;
}

void PdfFont::write(PdfWriter& pdf, int first) const
{
    const QByteArray name = '/' + subsetName();
    const QString what = QStringLiteral("the font %1").arg(QString::fromLatin1(m_name));
    // Objects: first is the Type0 font, +1 the CIDFont, +2 the descriptor, +3 the font program, +4
    // the ToUnicode CMap.
    pdf.object(first,
               "<< /Type /Font /Subtype /Type0 /BaseFont " + name +
                   " /Encoding /Identity-H /DescendantFonts [" + Pdf::reference(first + 1) + "] /ToUnicode " +
                   Pdf::reference(first + 4) + " >>",
               what);
    pdf.object(
        first + 1,
        "<< /Type /Font /Subtype /CIDFontType2 /BaseFont " + name +
            " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor " +
            Pdf::reference(first + 2) + " /CIDToGIDMap /Identity /W " + widthsArray() + " >>",
        what);
    QByteArray box;
    for (int value : m_font.box())
        box += (box.isEmpty() ? "" : " ") + QByteArray::number(thousandths(value));
    // Flags: nonsymbolic (32), and fixed pitch (1) for the monospaced face.
    pdf.object(first + 2,
               "<< /Type /FontDescriptor /FontName " + name + " /Flags " +
                   QByteArray::number(m_fixedPitch ? 33 : 32) + " /FontBBox [" + box +
                   "] /ItalicAngle 0 /Ascent " + QByteArray::number(m_ascent) + " /Descent " +
                   QByteArray::number(m_descent) + " /CapHeight " +
                   QByteArray::number(thousandths(m_font.capHeight())) + " /StemV 80 /FontFile2 " +
                   Pdf::reference(first + 3) + " >>",
               what);
    // Marks by glyph id the glyphs that the subset must keep.
    std::vector<bool> keep(m_font.glyphCount(), false);
    for (const auto& [glyph, character] : m_drawn)
        keep[glyph] = true;
    const QByteArray subset = m_font.subset(keep);
    // Length1 is the byte length of the font program as given.
    pdf.stream(first + 3, "/Length1 " + QByteArray::number(subset.size()), subset, what);
    pdf.stream(first + 4, QByteArray(), toUnicode(), what);
}

} // namespace msgserver
