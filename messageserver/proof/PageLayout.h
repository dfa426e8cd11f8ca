#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <array>
#include <optional>

namespace msgserver {

class PdfFont;

// A run of text in one face.
struct Span {
    enum Face { Regular, Bold, Mono };
    Face face = Regular;
    QString text;
};
using Spans = QList<Span>;

// Lays text out on A4 pages, as content streams that draw it: paragraphs
// wrapped at spaces (a word longer than a line is broken between its
// characters), tables of fixed column widths, and page breaks only between
// whole blocks and table rows (one taller than a page alone is broken
// between its lines). Positions are whole numbers of 1/10000 pt, written
// as fixed-point numbers: the same text makes the same bytes anywhere.
//
// Characters of Unicode category Cf (format: U+200B, U+00AD, U+202E, ...)
// and control characters are not drawn and take no room; tabs and line
// ends count as spaces; a character the face lacks is drawn as its
// .notdef. There is no bidirectional reordering: text runs left to right
// in its stored order.
class PageLayout {
public:
    static constexpr qint64 Point = 10000;           // positions are in 1/10000 pt
    static constexpr qint64 PageWidth = 595 * Point; // A4, rounded to the point
    static constexpr qint64 PageHeight = 842 * Point;
    static constexpr qint64 Margin = 57 * Point; // 20 mm
    static constexpr qint64 TextWidth = PageWidth - 2 * Margin;

    struct Paragraph {
        Spans spans;
        int size = 90; // tenths of a point
    };
    struct Table {
        QList<int> columns; // widths in thousandths of the text's width
        int size = 90;
        bool ruled = false;    // lines around every cell
        bool header = false;   // the first row is drawn again atop each page the table goes on to
        bool together = false; // all rows on one page
        QList<QList<Spans>> rows;
    };

    // The faces by Span::Face; the pages name them /F1, /F2, /F3.
    explicit PageLayout(std::array<PdfFont*, 3> faces);

    // Paragraphs kept on one page; with `keepWithNext`, on the page where
    // what follows begins. Spaces in 1/10000 pt.
    void block(const QList<Paragraph>& paragraphs, qint64 spaceBefore, qint64 spaceAfter,
               bool keepWithNext = false);
    void table(const Table& table, qint64 spaceBefore, qint64 spaceAfter);

    // Each page's content stream.
    QList<QByteArray> pages() const;

private:
    struct Glyph {
        int face = 0;
        quint16 id = 0;
        qint64 width = 0;
        bool space = false;
        bool breakBefore = true; // false before a glyph of no width (a combining mark)
    };
    using Line = QList<Glyph>;
    struct Op {
        bool text = true;
        int face = 0;
        int size = 0;
        qint64 x = 0, y = 0, x2 = 0, y2 = 0; // from the slice's top left
        QList<quint16> glyphs;
    };
    struct Slice {
        qint64 height = 0;
        QList<Op> ops;
    };
    using Unit = QList<Slice>; // drawn on one page where it fits
    struct Item {
        QList<Unit> units; // a page may end between them
        std::optional<Unit> header;
        qint64 before = 0;
        qint64 after = 0;
        bool keepWithNext = false;
    };
    class Paginator;

    Line shape(const Spans& spans, int size) const;
    static QList<Line> wrap(const Line& glyphs, qint64 width);
    static QList<Op> draw(const Line& line, int size, qint64 x, qint64 baseline);
    qint64 lineHeight(int size) const;
    qint64 baseline(int size) const;
    Unit row(const Table& table, const QList<Spans>& cells) const;

    std::array<PdfFont*, 3> m_faces;
    QList<Item> m_items;
};

} // namespace msgserver
