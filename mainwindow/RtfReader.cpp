/*
 * Turns RTF text into HTML in one pass. Reader walks the characters and keeps a stack of Formats,
 * one per open group. It gathers runs of text in the same format, separate paragraph marks, and a
 * colour table. html() then turns the runs into paragraphs of styled spans. toHtml checks the
 * opening, rewrites a "{urtf" start, and gives no value whenever read() fails; html() is
 * meaningful only after a successful read().
 */
#include "mainwindow/RtfReader.h"

#include <QColor>
#include <QList>
#include <QSet>

namespace {

// The character format in force within a group.
struct Format {
    bool bold = false;
    bool italic = false;
    bool underline = false;
    int halfPoints = 24;
    int colour = 0;    // index into the colour table; 0 is the default
    bool skip = false; // inside a destination we do not show
    int unicodeSkip = 1;

    // skip and unicodeSkip are left out, so a change in either alone does not start a new run.
    bool operator==(const Format& o) const
    {
        return bold == o.bold && italic == o.italic && underline == o.underline &&
               halfPoints == o.halfPoints && colour == o.colour;
    }
};

// A piece of text in one format, or a run whose text is exactly "\n", which html() treats as a
// paragraph break.
struct Run {
    Format format;
    QString text;
};

// Destinations whose content is not text for the reader.
const QSet<QString>& skippedDestinations()
{
    // Built once; apply consults it only for a control word that comes right after a '{'.
    static const QSet<QString> names = {
        QStringLiteral("fonttbl"),
        QStringLiteral("stylesheet"),
        QStringLiteral("info"),
        QStringLiteral("pict"),
        QStringLiteral("object"),
        QStringLiteral("header"),
        QStringLiteral("footer"),
        QStringLiteral("headerl"),
        QStringLiteral("headerr"),
        QStringLiteral("footerl"),
        QStringLiteral("footerr"),
        QStringLiteral("footnote"),
        QStringLiteral("fldinst"),
        QStringLiteral("generator"),
        QStringLiteral("xmlnstbl"),
        QStringLiteral("listtable"),
        QStringLiteral("listoverridetable"),
        QStringLiteral("rsidtbl"),
        QStringLiteral("themedata"),
        QStringLiteral("colorschememapping"),
        QStringLiteral("latentstyles"),
        QStringLiteral("datastore"),
        QStringLiteral("filetbl"),
        QStringLiteral("revtbl"),
        QStringLiteral("pgdsctbl"),
        QStringLiteral("bkmkstart"),
        QStringLiteral("bkmkend"),
    };
    return names;
}

// Windows-1252 where it differs from Latin-1.
QChar fromAnsi(int byte)
{
    static const char16_t high[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                      0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
    // Bytes 0x80 to 0x9F go through the table; every other byte keeps its own code point, e.g.
    // 0xE9 becomes U+00E9.
    return byte >= 0x80 && byte < 0xA0 ? QChar(high[byte - 0x80]) : QChar(byte);
}

// The value of an ASCII hexadecimal digit, or -1.
int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

QChar symbolFor(const QString& word)
{
    static const QHash<QString, char16_t> symbols = {
        {QStringLiteral("tab"), u'\t'},        {QStringLiteral("emdash"), 0x2014},
        {QStringLiteral("endash"), 0x2013},    {QStringLiteral("bullet"), 0x2022},
        {QStringLiteral("lquote"), 0x2018},    {QStringLiteral("rquote"), 0x2019},
        {QStringLiteral("ldblquote"), 0x201C}, {QStringLiteral("rdblquote"), 0x201D},
        {QStringLiteral("emspace"), 0x2003},   {QStringLiteral("enspace"), 0x2002},
    };
    const auto it = symbols.constFind(word);
    // A null QChar tells apply that the word is not a symbol.
    return it == symbols.cend() ? QChar() : QChar(*it);
}

class Reader {
public:
    explicit Reader(const QString& text) : m_text(text) {}

    bool read()
    {
        while (m_pos < m_text.size()) {
            const QChar c = m_text[m_pos++];
            if (c == u'{') {
                // Saving the format at '{' lets the matching '}' restore it; the flag lets the
                // first control word of the group name a destination.
                m_stack.append(m_format);
                m_groupStart = true;
                continue;
            }
            if (c == u'}') {
                // A '}' with no open group is a read failure.
                if (m_stack.isEmpty())
                    return false;
                // The stack still holds the colour table's own group here, so its size matches the
                // depth stored when \colortbl was seen.
                if (m_stack.size() == m_colourTableDepth)
                    m_inColourTable = false;
                m_format = m_stack.takeLast();
                if (m_stack.isEmpty())
                    return m_text.mid(m_pos).trimmed().isEmpty();
                continue;
            }
            const bool groupStart = m_groupStart;
            // Any character other than a brace clears the flag, so in "{ \fonttbl" the space keeps
            // the group from being skipped.
            m_groupStart = false;
            if (c == u'\\') {
                if (!controlWord(groupStart))
                    return false;
                continue;
            }
            // Raw line breaks are not text; paragraphs come from \par and the like, or from a
            // backslash before a line break.
            if (c == u'\r' || c == u'\n')
                continue;
            if (m_inColourTable) {
                // Inside the colour table, plain text matters only as the ';' that closes each
                // entry.
                if (c == u';')
                    endColour();
                continue;
            }
            addText(c);
        }
        return false; // the outer group never closed
    }

    QString html() const
    {
        // An empty paragraph holds a space, or the blank line it makes would
        // collapse.
        QString out = QStringLiteral("<html><body><p style=\"margin:0\">");
        // Marks a paragraph with no text yet; the runs "a", "\n", "\n", "b" give
        // <p>a</p><p>&nbsp;</p><p>b</p>.
        bool empty = true;
        for (const Run& run : m_runs) {
            if (run.text == u"\n") {
                out += empty ? QStringLiteral("&nbsp;</p><p style=\"margin:0\">")
                             : QStringLiteral("</p><p style=\"margin:0\">");
                empty = true;
                continue;
            }
            out += span(run);
            empty = false;
        }
        out += QStringLiteral("</p></body></html>");
        return out;
    }

private:
    QString span(const Run& run) const
    {
        QStringList style;
        if (run.format.bold)
            style << QStringLiteral("font-weight:bold");
        if (run.format.italic)
            style << QStringLiteral("font-style:italic");
        if (run.format.underline)
            style << QStringLiteral("text-decoration:underline");
        // Text at the document's default size follows the box's own font.
        if (run.format.halfPoints != 24 && run.format.halfPoints > 0)
            style << QStringLiteral("font-size:%1pt").arg(run.format.halfPoints / 2.0);
        // Colour 0, an index past the table and an entry with no colour words all leave the
        // default colour; \fs20 above gives font-size:10pt.
        if (run.format.colour > 0 && run.format.colour < m_colours.size() &&
            m_colours[run.format.colour].isValid())
            style << QStringLiteral("color:%1").arg(m_colours[run.format.colour].name());
        QString text = run.text.toHtmlEscaped();
        text.replace(QStringLiteral("\u2028"), QStringLiteral("<br>"));
        if (style.isEmpty())
            return text;
        return QStringLiteral("<span style=\"%1\">%2</span>").arg(style.join(u';'), text);
    }

    void addText(QChar c)
    {
        // Text inside a skipped destination is dropped before it can use up a pending fallback
        // count.
        if (m_format.skip)
            return;
        if (m_pendingSkip > 0) {
            --m_pendingSkip;
            return;
        }
        // Text joins the last run only if that run has the same format and is not a paragraph
        // mark, so each "\n" stays alone in its own run, as html() requires.
        if (!m_runs.isEmpty() && m_runs.last().text != u"\n" && m_runs.last().format == m_format)
            m_runs.last().text += c;
        else
            m_runs.append({m_format, QString(c)});
    }

    void paragraph()
    {
        if (!m_format.skip)
            m_runs.append({m_format, QStringLiteral("\n")});
    }

    void endColour()
    {
        // An entry closed with no colour words becomes an invalid colour; the usual leading ";" in
        // "\colortbl;\red255..." therefore makes entry 0 the default and \cf1 the first real
        // colour.
        m_colours.append(m_colourSet ? QColor(m_red, m_green, m_blue) : QColor());
        m_red = m_green = m_blue = 0;
        m_colourSet = false;
    }

    bool controlWord(bool groupStart)
    {
        // A backslash at the very end of the text fails the read.
        if (m_pos >= m_text.size())
            return false;
        const QChar c = m_text[m_pos];
        // A non-letter after the backslash is a one-character control symbol.
        if (!c.isLetter())
            return controlSymbol();
        const qsizetype start = m_pos;
        while (m_pos < m_text.size() && m_text[m_pos].isLetter())
            ++m_pos;
        const QString word = m_text.mid(start, m_pos - start);
        std::optional<int> number;
        const qsizetype numberStart = m_pos;
        // The parameter is an optional '-' and digits; "\fs-" alone, or digits beyond the int
        // range, make toInt fail and the read fail.
        if (m_pos < m_text.size() && (m_text[m_pos] == u'-' || m_text[m_pos].isDigit())) {
            ++m_pos;
            while (m_pos < m_text.size() && m_text[m_pos].isDigit())
                ++m_pos;
            bool ok = false;
            number = m_text.mid(numberStart, m_pos - numberStart).toInt(&ok);
            if (!ok)
                return false;
        }
        // \uN names a UTF-16 unit, signed or not; anything else is no character.
        if (word == u"u" && number && (*number < -32768 || *number > 65535))
            return false;
        // One space after a control word is its delimiter and is not text.
        if (m_pos < m_text.size() && m_text[m_pos] == u' ')
            ++m_pos;
        apply(word, number, groupStart);
        return true;
    }

    // The two hexadecimal digits after \'. Nothing else is a byte: toInt()
    // would also take a sign, spaces or a single digit.
    std::optional<int> hexByte() const
    {
        if (m_text.size() - m_pos < 2)
            return std::nullopt;
        const int high = hexDigit(m_text[m_pos]);
        const int low = hexDigit(m_text[m_pos + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // E.g. "e9" gives 14 * 16 + 9 = 233.
        return high * 16 + low;
    }

    bool controlSymbol()
    {
        const QChar c = m_text[m_pos++];
        if (c == u'\'') {
            const std::optional<int> byte = hexByte();
            if (!byte)
                return false;
            // The position moves past the two digits only once both have proved hexadecimal.
            m_pos += 2;
            addText(fromAnsi(*byte));
        } else if (c == u'*') {
            m_format.skip = true; // an optional destination we do not know
        } else if (c == u'\\' || c == u'{' || c == u'}') {
            addText(c);
        } else if (c == u'~') {
            addText(QChar(0x00A0));
        } else if (c == u'_') {
            addText(QChar(0x2011));
        } else if (c == u'\r' || c == u'\n') {
            paragraph();
        }
        // Control symbols not handled here are ignored but do not fail the read.
        return true;
    }

    void apply(const QString& word, std::optional<int> number, bool groupStart)
    {
        // A word with no parameter acts as 1, so "\b" turns bold on and "\b0" turns it off.
        const int n = number.value_or(1);
        // The skip flag lives in m_format, so the whole group is skipped and the '}' restores the
        // outer format.
        if (groupStart && skippedDestinations().contains(word)) {
            m_format.skip = true;
            return;
        }
        if (word == u"colortbl") {
            // Clears a skip set by \* just before, so "{\*\colortbl ...}" is still read; a second
            // table replaces the first.
            m_format.skip = false;
            m_inColourTable = true;
            m_colourTableDepth = int(m_stack.size());
            m_colours.clear();
            return;
        }
        if (m_inColourTable) {
            // Any control word in the table marks the entry as set, and values are clamped, so
            // \red300 counts as 255.
            m_colourSet = true;
            if (word == u"red")
                m_red = std::clamp(n, 0, 255);
            else if (word == u"green")
                m_green = std::clamp(n, 0, 255);
            else if (word == u"blue")
                m_blue = std::clamp(n, 0, 255);
            return;
        }
        if (word == u"par" || word == u"line" || word == u"sect" || word == u"page")
            paragraph();
        else if (word == u"b")
            m_format.bold = n != 0;
        else if (word == u"i")
            m_format.italic = n != 0;
        else if (word == u"ul")
            m_format.underline = n != 0;
        else if (word == u"ulnone")
            m_format.underline = false;
        else if (word == u"fs")
            m_format.halfPoints = std::clamp(n, 2, 400);
        else if (word == u"cf")
            m_format.colour = std::max(0, n);
        else if (word == u"plain") {
            const Format keep = m_format;
            m_format = Format();
            m_format.skip = keep.skip;
            m_format.unicodeSkip = keep.unicodeSkip;
        } else if (word == u"uc")
            m_format.unicodeSkip = std::clamp(n, 0, 10);
        else if (word == u"u") {
            addText(QChar(char16_t(n < 0 ? n + 65536 : n)));
            m_pendingSkip = m_format.unicodeSkip;
        } else if (const QChar symbol = symbolFor(word); !symbol.isNull())
            addText(symbol);
        // Any other control word changes nothing we show.
    }

    // A reference: the string given to the constructor must outlive the Reader.
    const QString& m_text;
    qsizetype m_pos = 0;
    Format m_format;
    QList<Format> m_stack;
    QList<Run> m_runs;
    QList<QColor> m_colours;
    // Set by '{' and consumed by the next character read.
    bool m_groupStart = false;
    bool m_inColourTable = false;
    int m_colourTableDepth = -1; // the group depth of the colour table
    bool m_colourSet = false;
    int m_red = 0;
    int m_green = 0;
    int m_blue = 0;
    int m_pendingSkip = 0;
};

} // namespace

std::optional<QString> RtfReader::toHtml(const QString& rtf)
{
    // Anything not opening with "{\rtf" or "{urtf" gives no value.
    if (!rtf.startsWith(QStringLiteral("{\\rtf")) && !rtf.startsWith(QStringLiteral("{urtf")))
        return std::nullopt;
    // "{urtf" opens a document as "{\rtf" does.
    const QString text = rtf.startsWith(QStringLiteral("{urtf")) ? QStringLiteral("{\\") + rtf.mid(2) : rtf;
    Reader reader(text);
    if (!reader.read())
        return std::nullopt;
    return reader.html();
}
