#pragma once

#include "messageserver/proof/TrueTypeFont.h"

#include <QByteArray>

#include <map>
#include <vector>

namespace msgserver {

class PdfWriter;

// A TrueType font as a PDF's pages use it: the glyph and width of each
// character, and, once the pages are laid out, the font's objects
// (ISO 32000-1, 9.7): a Type0 font, Identity-H, over a CIDFontType2 whose
// CIDs are the font's glyph numbers, embedded as the subset of the glyphs
// drawn, with a ToUnicode map so that readers extract the text.
class PdfFont {
public:
    static constexpr int ObjectCount = 5;

    PdfFont(const TrueTypeFont& font, const QByteArray& name, bool fixedPitch);

    quint16 glyph(char32_t character) const { return m_font.glyphFor(character); }
    // In thousandths of an em, as the PDF states it: what a reader advances.
    int width(quint16 glyph) const { return m_widths[glyph]; }
    // In thousandths of an em; the descent is negative.
    int ascent() const { return m_ascent; }
    int descent() const { return m_descent; }

    // Notes that the pages draw `glyph` for `character`.
    void drawn(quint16 glyph, char32_t character);

    // The font's objects, numbered from `first`.
    void write(PdfWriter& pdf, int first) const;

private:
    int thousandths(int fontUnits) const;
    QByteArray widthsArray() const;
    QByteArray toUnicode() const;
    QByteArray subsetName() const;

    const TrueTypeFont& m_font;
    QByteArray m_name;
    bool m_fixedPitch;
    std::vector<int> m_widths;
    int m_ascent;
    int m_descent;
    std::map<quint16, char32_t> m_drawn; // glyph -> the smallest character drawn with it
};

} // namespace msgserver
