#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <map>
#include <vector>

namespace msgserver {

// A TrueType font read from its file: what laying out text and embedding
// the font in a PDF need (the character map, advance widths, metrics, and
// the glyphs' outlines).
class TrueTypeFont {
public:
    // Throws remote::Error when the bytes are not a TrueType font with the
    // tables a PDF needs.
    explicit TrueTypeFont(const QByteArray& file);

    // The glyph that draws a character; 0 (.notdef) when the font has none.
    quint16 glyphFor(char32_t character) const;
    // In font units.
    int advance(quint16 glyph) const;

    int glyphCount() const { return int(m_loca.size()) - 1; }
    int unitsPerEm() const { return m_unitsPerEm; }
    int ascent() const { return m_ascent; }
    int descent() const { return m_descent; } // below the baseline: negative
    int capHeight() const;
    // xMin, yMin, xMax, yMax of all glyphs.
    std::vector<int> box() const;

    // The font with only the outlines of the glyphs kept (and of the glyphs
    // they are made of), every glyph keeping its number: the others are
    // left empty. Only the tables that a PDF reader needs to draw the
    // glyphs are kept. The same glyphs give the same bytes.
    QByteArray subset(std::vector<bool> keep) const;

private:
    struct Table {
        quint32 offset = 0;
        quint32 length = 0;
    };

    QByteArrayView table(const char* tag) const;
    void readCmap();
    void readMetrics();
    void readLoca();
    QByteArrayView glyphData(quint16 glyph) const;
    QList<quint16> components(quint16 glyph) const;
    quint16 fromSegments(char32_t character) const;
    quint16 fromGroups(char32_t character) const;

    QByteArray m_file;
    std::map<QByteArray, Table> m_tables; // by tag, in the order of tags
    int m_unitsPerEm = 0;
    int m_ascent = 0;
    int m_descent = 0;
    std::vector<quint16> m_advances; // one per horizontal metric
    std::vector<quint32> m_loca;     // glyphCount + 1 offsets into glyf
    QByteArrayView m_cmap;           // the subtable used
    int m_cmapFormat = 0;
};

} // namespace msgserver
