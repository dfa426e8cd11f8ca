/*
 * Lays out paragraphs and tables in three steps. shape maps text to glyphs with widths in 1/10000
 * pt, wrap breaks those glyphs into lines of a given width, and draw groups each line into one
 * text operation per run of a face. block and table store the results in m_items as Items made of
 * Units, which are made of Slices. pages() then feeds them to Paginator, which stacks slices down
 * each page, starts new pages, repeats table headers and writes the content-stream operators.
 * shape also records each glyph with its PdfFont, so the fonts learn during layout which glyphs
 * they must embed.
 */
#include "messageserver/proof/PageLayout.h"

#include "messageserver/proof/PdfFont.h"
#include "messageserver/proof/PdfWriter.h"

namespace msgserver {

namespace {

// Space between a cell's edge and its text on all four sides: 2 pt.
constexpr qint64 CellPadding = 2 * PageLayout::Point;
constexpr qint64 RuleWidth = 5000; // 0.5 pt

// Besides ASCII whitespace, NEL (U+0085) and the line and paragraph separators (U+2028, U+2029)
// are treated as spaces.
bool countsAsSpace(char32_t c)
{
    return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x85 ||
           c == 0x2028 || c == 0x2029;
}

// Format characters and controls change nothing that this layout draws.
bool undrawn(char32_t c)
{
    const QChar::Category category = QChar::category(c);
    return category == QChar::Other_Format || category == QChar::Other_Control;
}

// The code points of a text; an unpaired surrogate reads as U+FFFD.
QList<char32_t> codePoints(const QString& text)
{
    QList<char32_t> found;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // A high surrogate followed by a low one becomes one code point, and i steps over the low
        // half.
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            found.append(QChar::surrogateToUcs4(c, text[++i]));
        else
            found.append(c.isSurrogate() ? char32_t(QChar::ReplacementCharacter) : char32_t(c.unicode()));
    }
    return found;
}

QByteArray coordinate(qint64 value)
{
    // Positions are held in 1/10000 pt, hence four fractional digits.
    return Pdf::number(value, 4);
}

QByteArray fontName(int face)
{
    // Faces 0, 1 and 2 are written as /F1, /F2 and /F3.
    return "/F" + QByteArray::number(face + 1);
}

} // namespace

PageLayout::PageLayout(std::array<PdfFont*, 3> faces) : m_faces(faces) {}

qint64 PageLayout::lineHeight(int size) const
{
    const PdfFont& font = *m_faces[Span::Regular];
    // Metrics are thousandths of an em and size is tenths of a point, so the product is in 1/10000
    // pt: ascent 900, descent −200 at size 90 gives 1100 × 90 = 99000, i.e. 9.9 pt. Only the
    // Regular face's metrics are used, so spans of mixed faces share one line height.
    return qint64(font.ascent() - font.descent()) * size;
}

qint64 PageLayout::baseline(int size) const
{
    return qint64(m_faces[Span::Regular]->ascent()) * size;
}

// A width of w thousandths of an em at s tenths of a point is w * s
// ten-thousandths of a point: exact, as a reader computes it.
PageLayout::Line PageLayout::shape(const Spans& spans, int size) const
{
    Line line;
    for (const Span& span : spans) {
        PdfFont& font = *m_faces[span.face];
        for (char32_t c : codePoints(span.text)) {
            const bool space = countsAsSpace(c);
            // Every space-like character is drawn as U+0020, so it takes the space glyph's width
            // and counts as a break point in wrap.
            if (space)
                c = U' ';
            else if (undrawn(c))
                continue;
            const quint16 glyph = font.glyph(c);
            // Records the glyph with its font, which puts it into that font's widths, ToUnicode
            // map and subset.
            font.drawn(glyph, c);
            // A glyph of no width (a combining mark) stays with the one before.
            line.append(
                {int(span.face), glyph, qint64(font.width(glyph)) * size, space, font.width(glyph) != 0});
        }
    }
    return line;
}

// Lines no wider than `width`, broken at spaces, which are then dropped; a
// word wider than a line is broken before a glyph that has a width.
QList<PageLayout::Line> PageLayout::wrap(const Line& glyphs, qint64 width)
{
    QList<Line> lines;
    Line line;
    qint64 used = 0;
    qsizetype at = 0;
    // Each pass takes a run of spaces and then the word after it, so spaces are measured together
    // with the word they lead into.
    while (at < glyphs.size()) {
        const qsizetype spaces = at;
        qint64 spacesWidth = 0;
        for (; at < glyphs.size() && glyphs[at].space; ++at)
            spacesWidth += glyphs[at].width;
        const qsizetype word = at;
        qint64 wordWidth = 0;
        for (; at < glyphs.size() && !glyphs[at].space; ++at)
            wordWidth += glyphs[at].width;
        // If the spaces and word fit on the current line, both are appended, including spaces at
        // the very start of a paragraph.
        if (used + spacesWidth + wordWidth <= width) {
            line += glyphs.mid(spaces, at - spaces);
            used += spacesWidth + wordWidth;
            continue;
        }
        // Otherwise the line ends before the spaces, which are dropped, and the word starts
        // afresh.
        if (!line.isEmpty()) {
            lines.append(line);
            line.clear();
            used = 0;
        }
        for (qsizetype i = word; i < at; ++i) {
            // A word still too wide is split glyph by glyph. A zero-width glyph never starts a
            // line, and a line that is still empty always takes the glyph, so a single glyph wider
            // than `width` still lands on a line of its own.
            if (used + glyphs[i].width > width && glyphs[i].breakBefore && !line.isEmpty()) {
                lines.append(line);
                line.clear();
                used = 0;
            }
            line.append(glyphs[i]);
            used += glyphs[i].width;
        }
    }
    // Empty input still gives one empty line, so an empty paragraph keeps a line's height.
    if (!line.isEmpty() || lines.isEmpty())
        lines.append(line);
    return lines;
}

// One text operation for each run of a face.
QList<PageLayout::Op> PageLayout::draw(const Line& line, int size, qint64 x, qint64 baseline)
{
    QList<Op> ops;
    for (const Glyph& glyph : line) {
        // A new Op starts at each change of face, at the x reached so far.
        if (ops.isEmpty() || ops.last().face != glyph.face) {
            Op op;
            op.face = glyph.face;
            op.size = size;
            op.x = x;
            op.y = baseline;
            ops.append(op);
        }
        ops.last().glyphs.append(glyph.id);
        x += glyph.width;
    }
    return ops;
}

void PageLayout::block(const QList<Paragraph>& paragraphs, qint64 spaceBefore, qint64 spaceAfter,
                       bool keepWithNext)
{
    Unit unit;
    for (const Paragraph& paragraph : paragraphs) {
        for (const Line& line : wrap(shape(paragraph.spans, paragraph.size), TextWidth))
            unit.append(
                {lineHeight(paragraph.size), draw(line, paragraph.size, 0, baseline(paragraph.size))});
    }
    // The whole block is one Unit, so its lines stay together on a page where they fit.
    m_items.append({{unit}, std::nullopt, spaceBefore, spaceAfter, keepWithNext});
}

// A row: its cells' lines side by side, a slice for each line, padded
// above and below, with the cells' lines when the table is ruled.
PageLayout::Unit PageLayout::row(const Table& table, const QList<Spans>& cells) const
{
    // lefts holds the column edges: columns {300, 700} give {0, 0.3·TextWidth, TextWidth}. The
    // last edge is set to TextWidth so that rounding leaves no gap at the right.
    QList<qint64> lefts{0};
    for (qsizetype c = 0; c < table.columns.size(); ++c)
        lefts.append(c + 1 == table.columns.size() ? TextWidth
                                                   : lefts.last() + TextWidth * table.columns[c] / 1000);
    QList<QList<Line>> lines;
    qsizetype count = 1;
    for (qsizetype c = 0; c < table.columns.size(); ++c) {
        // Each cell wraps within its column less padding on both sides; a row with fewer cells
        // than columns gets empty spans from value().
        lines.append(wrap(shape(cells.value(c), table.size), lefts[c + 1] - lefts[c] - 2 * CellPadding));
        count = std::max(count, lines.last().size());
    }
    Unit unit;
    for (qsizetype l = 0; l < count; ++l) {
        const qint64 top = l == 0 ? CellPadding : 0;
        // The first slice is padded above and the last below; a row of one line gets both.
        Slice slice{top + lineHeight(table.size) + (l + 1 == count ? CellPadding : 0), {}};
        for (qsizetype c = 0; c < lines.size(); ++c) {
            if (l < lines[c].size())
                slice.ops +=
                    draw(lines[c][l], table.size, lefts[c] + CellPadding, top + baseline(table.size));
        }
        if (table.ruled) {
            auto rule = [&slice](qint64 x, qint64 y, qint64 x2, qint64 y2) {
                Op op;
                op.text = false;
                op.x = x;
                op.y = y;
                op.x2 = x2;
                op.y2 = y2;
                slice.ops.append(op);
            };
            // Vertical rules are drawn at every edge in each slice, so they join up across the
            // row's lines.
            for (qint64 x : std::as_const(lefts))
                rule(x, 0, x, slice.height);
            if (l == 0)
                rule(0, 0, TextWidth, 0);
            if (l + 1 == count)
                rule(0, slice.height, TextWidth, slice.height);
        }
        unit.append(slice);
    }
    return unit;
}

void PageLayout::table(const Table& table, qint64 spaceBefore, qint64 spaceAfter)
{
    Item item{{}, std::nullopt, spaceBefore, spaceAfter, false};
    for (qsizetype r = 0; r < table.rows.size(); ++r) {
        const Unit unit = row(table, table.rows[r]);
        // The header row is kept apart so that it can be repeated; with `together`, all other rows
        // merge into the first Unit.
        if (r == 0 && table.header)
            item.header = unit;
        else if (table.together && !item.units.isEmpty())
            item.units.first() += unit;
        else
            item.units.append(unit);
    }
    m_items.append(item);
}

// Puts slices on pages from the top down, starting a page where the next
// one would cross the bottom margin.
class PageLayout::Paginator {
public:
    QList<QByteArray> pages;

    void finish()
    {
        if (m_used)
            pages.append(m_page);
    }
    // An empty page accepts any height, so a slice taller than a page is placed rather than
    // pushing on to page after page.
    bool fits(qint64 height) const { return !m_used || m_y + height <= PageHeight - Margin; }
    void skip(qint64 height)
    {
        // Spacing is dropped at the top of a fresh page.
        if (m_used)
            m_y += height;
    }
    void newPage(const std::optional<Unit>& header)
    {
        pages.append(m_page);
        m_page = Start;
        m_y = Margin;
        m_used = false;
        if (header)
            put(*header, std::nullopt);
    }
    void put(const Unit& unit, const std::optional<Unit>& header)
    {
        for (const Slice& slice : unit) {
            if (!fits(slice.height))
                newPage(header);
            for (const Op& op : slice.ops)
                m_page += op.text ? text(op) : rule(op);
            m_y += slice.height;
            m_used = true;
        }
    }

private:
    QByteArray text(const Op& op) const
    {
        QByteArray glyphs;
        for (quint16 glyph : op.glyphs)
            glyphs += QByteArray::number(glyph, 16).toUpper().rightJustified(4, '0');
        // Glyph ids are written as four hex digits each, the two-byte codes Identity-H expects. y
        // is flipped because PDF measures up from the bottom: PageHeight − m_y − op.y.
        return "BT " + fontName(op.face) + ' ' + Pdf::number(op.size, 1) + " Tf " +
               coordinate(Margin + op.x) + ' ' + coordinate(PageHeight - m_y - op.y) + " Td <" + glyphs +
               "> Tj ET\n";
    }
    QByteArray rule(const Op& op) const
    {
        return coordinate(Margin + op.x) + ' ' + coordinate(PageHeight - m_y - op.y) + " m " +
               coordinate(Margin + op.x2) + ' ' + coordinate(PageHeight - m_y - op.y2) + " l S\n";
    }

    // Every page's lines are of one width.
    const QByteArray Start = coordinate(RuleWidth) + " w\n";
    QByteArray m_page = Start;
    qint64 m_y = Margin;
    bool m_used = false;
};

QList<QByteArray> PageLayout::pages() const
{
    const auto height = [](const Unit& unit) {
        qint64 sum = 0;
        for (const Slice& slice : unit)
            sum += slice.height;
        return sum;
    };
    // Height that must fit before an item's first Unit can start, including its header if it has
    // one.
    const auto first = [&](const Item& item) {
        return (item.header ? height(*item.header) : 0) +
               (item.units.isEmpty() ? 0 : height(item.units.first()));
    };
    Paginator paginator;
    for (qsizetype i = 0; i < m_items.size(); ++i) {
        const Item& item = m_items[i];
        paginator.skip(item.before);
        // A table with only a header row still has that row drawn.
        if (item.units.isEmpty() && item.header)
            paginator.put(*item.header, std::nullopt);
        for (qsizetype u = 0; u < item.units.size(); ++u) {
            qint64 need = u == 0 ? first(item) : height(item.units[u]);
            // With keepWithNext, the last Unit also needs room for the next item's spacing and
            // first Unit, so both move to a new page together.
            if (item.keepWithNext && u + 1 == item.units.size() && i + 1 < m_items.size())
                need += m_items[i + 1].before + first(m_items[i + 1]);
            if (!paginator.fits(need))
                paginator.newPage(u > 0 ? item.header : std::nullopt);
            if (u == 0 && item.header)
                paginator.put(*item.header, std::nullopt);
            // The header is passed so that a Unit breaking across pages repeats it on the new
            // page.
            paginator.put(item.units[u], item.header);
        }
        paginator.skip(item.after);
    }
    paginator.finish();
    return paginator.pages;
}

} // namespace msgserver
