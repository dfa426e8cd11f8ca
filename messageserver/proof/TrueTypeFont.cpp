/*
 * Parses a TrueType file held whole in memory. The constructor indexes the table directory, then
 * reads the metrics, the glyph locations and one Unicode character map. Every read through u16 and
 * u32 is bounds-checked, so a missing or short table throws remote::Error instead of reading
 * outside the bytes. glyphFor searches the chosen map, and glyphData slices a glyph's outline out
 * of glyf by its loca offsets. subset builds a new font file from such slices: the kept glyphs and
 * their components, a fresh glyf and loca, and a table directory with checksums.
 */
#include "messageserver/proof/TrueTypeFont.h"

#include "wire/Error.h"

#include <QtEndian>
#include <algorithm>

namespace msgserver {

namespace {

[[noreturn]] void malformed(const char* what)
{
    throw remote::Error(QStringLiteral("The font is malformed: %1").arg(QLatin1String(what)));
}

// Big-endian reads, each within the bytes given.
quint16 u16(QByteArrayView bytes, qsizetype at)
{
    // table() returns an empty view for an absent tag, so reading from a missing table also ends
    // here.
    if (at < 0 || at + 2 > bytes.size())
        malformed("a read past a table's end");
    return qFromBigEndian<quint16>(bytes.data() + at);
}

qint16 s16(QByteArrayView bytes, qsizetype at)
{
    // The same 16 bits read as signed, so 0xFFFF gives -1.
    return qint16(u16(bytes, at));
}

quint32 u32(QByteArrayView bytes, qsizetype at)
{
    if (at < 0 || at + 4 > bytes.size())
        malformed("a read past a table's end");
    return qFromBigEndian<quint32>(bytes.data() + at);
}

void put16(QByteArray& bytes, quint16 value)
{
    bytes.append(char(value >> 8)).append(char(value & 0xff));
}

void put32(QByteArray& bytes, quint32 value)
{
    put16(bytes, quint16(value >> 16));
    put16(bytes, quint16(value & 0xffff));
}

void set32(QByteArray& bytes, qsizetype at, quint32 value)
{
    // Overwrites four bytes in place, unlike put32, which appends.
    qToBigEndian<quint32>(value, bytes.data() + at);
}

// The sum of the big-endian 32-bit words, the last one padded with zeros.
quint32 checksum(QByteArrayView bytes)
{
    quint32 sum = 0;
    // For example, the bytes 01 02 03 04 05 give the words 0x01020304 and 0x05000000. The sum
    // wraps modulo 2^32.
    for (qsizetype at = 0; at < bytes.size(); at += 4) {
        quint32 word = 0;
        for (int i = 0; i < 4; ++i)
            word = (word << 8) | (at + i < bytes.size() ? quint8(bytes[at + i]) : 0);
        sum += word;
    }
    return sum;
}

void padTo4(QByteArray& bytes)
{
    while (bytes.size() % 4 != 0)
        bytes.append('\0');
}

// A composite glyph's component records (the TrueType 'glyf' table).
constexpr quint16 ArgsAreWords = 0x0001;
// These flags decide the length of each component record, which components() must know in order to
// step to the next record.
constexpr quint16 HasScale = 0x0008;
constexpr quint16 MoreComponents = 0x0020;
constexpr quint16 HasXYScale = 0x0040;
constexpr quint16 HasTwoByTwo = 0x0080;

// What a PDF reader needs of an embedded TrueType font (ISO 32000-1,
// 9.9): the outlines with their index, the metrics, and the hinting
// programs the outlines call.
const char* const KeptTables[] = {"cvt ", "fpgm", "glyf", "head", "hhea", "hmtx", "loca", "maxp", "prep"};

} // namespace

TrueTypeFont::TrueTypeFont(const QByteArray& file) : m_file(file)
{
    const QByteArrayView bytes(m_file);
    // The first four bytes are the version: 1.0 or the tag 'true'.
    const quint32 version = u32(bytes, 0);
    if (version != 0x00010000 && version != 0x74727565) // 1.0 or 'true'
        malformed("not a TrueType font");
    const int tables = u16(bytes, 4);
    for (int i = 0; i < tables; ++i) {
        // After the 12-byte offset table, each record is 16 bytes: tag, checksum, offset and
        // length. Record 2 therefore starts at byte 44.
        const qsizetype record = 12 + 16 * qsizetype(i);
        const Table t{u32(bytes, record + 8), u32(bytes, record + 12)};
        // The sum is taken in 64 bits so that offset plus length cannot wrap.
        if (qint64(t.offset) + t.length > bytes.size())
            malformed("a table past the file's end");
        // If a tag appears twice, the later record replaces the earlier one.
        m_tables[QByteArray(bytes.data() + record, 4)] = t;
    }
    readMetrics();
    readLoca();
    readCmap();
}

QByteArrayView TrueTypeFont::table(const char* tag) const
{
    const auto found = m_tables.find(QByteArray(tag));
    if (found == m_tables.end())
        return QByteArrayView();
    return QByteArrayView(m_file).sliced(found->second.offset, found->second.length);
}

void TrueTypeFont::readMetrics()
{
    const QByteArrayView head = table("head");
    const QByteArrayView hhea = table("hhea");
    const QByteArrayView hmtx = table("hmtx");
    // unitsPerEm is at byte 18 of head; values below 16 are refused.
    m_unitsPerEm = u16(head, 18);
    if (m_unitsPerEm < 16)
        malformed("units per em");
    m_ascent = s16(hhea, 4);
    m_descent = s16(hhea, 6);
    // numberOfHMetrics is at byte 34 of hhea. Each hmtx record is 4 bytes, the advance followed by
    // the left side bearing, so advance i is at 4*i.
    const int metrics = u16(hhea, 34);
    if (metrics == 0)
        malformed("no horizontal metrics");
    for (int i = 0; i < metrics; ++i)
        m_advances.push_back(u16(hmtx, 4 * qsizetype(i)));
}

void TrueTypeFont::readLoca()
{
    const QByteArrayView loca = table("loca");
    // numGlyphs is at byte 4 of maxp. The loop reads one more offset than there are glyphs, so the
    // last glyph's end is known.
    const int glyphs = u16(table("maxp"), 4);
    // indexToLocFormat is at byte 50 of head: 1 means 32-bit byte offsets. Otherwise offsets are
    // 16-bit and stored halved, so 0x0010 means byte 32.
    const bool longOffsets = s16(table("head"), 50) == 1;
    const quint32 glyfSize = quint32(table("glyf").size());
    for (int i = 0; i <= glyphs; ++i) {
        const quint32 offset =
            longOffsets ? u32(loca, 4 * qsizetype(i)) : 2 * quint32(u16(loca, 2 * qsizetype(i)));
        // Offsets must stay inside glyf and never decrease, which is what lets glyphData slice
        // without further checks.
        if (offset > glyfSize || (!m_loca.empty() && offset < m_loca.back()))
            malformed("a glyph's place");
        m_loca.push_back(offset);
    }
}

// The Unicode subtable: format 12 (all planes) where there is one, else
// format 4 (the basic plane).
void TrueTypeFont::readCmap()
{
    const QByteArrayView cmap = table("cmap");
    const int count = u16(cmap, 2);
    QByteArrayView segments;
    for (int i = 0; i < count; ++i) {
        // Encoding records are 8 bytes each, after the 4-byte header: platform, encoding and
        // offset.
        const qsizetype record = 4 + 8 * qsizetype(i);
        const int platform = u16(cmap, record);
        const int encoding = u16(cmap, record + 2);
        const quint32 offset = u32(cmap, record + 4);
        if (offset >= quint32(cmap.size()))
            malformed("a character map's place");
        const QByteArrayView sub = cmap.sliced(offset);
        // Platform 0, or platform 3 with encoding 1 or 10.
        const bool unicode = platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10));
        if (!unicode)
            continue;
        if (u16(sub, 0) == 12) {
            const quint32 length = u32(sub, 4);
            // The format-12 header is 16 bytes, with the group count at byte 12, followed by
            // 12-byte groups. The stated length must fit the table and hold every group. The first
            // format-12 subtable wins at once; format 4 is kept only as a fallback.
            if (length > quint32(sub.size()) || 16 + 12 * qint64(u32(sub, 12)) > length)
                malformed("a character map's length");
            m_cmap = sub.first(length);
            m_cmapFormat = 12;
            return;
        }
        if (u16(sub, 0) == 4 && segments.isEmpty()) {
            const quint16 length = u16(sub, 2);
            // Format 4 states its length in 16 bits at byte 2.
            if (length > sub.size())
                malformed("a character map's length");
            segments = sub.first(length);
        }
    }
    if (segments.isEmpty())
        malformed("no Unicode character map");
    m_cmap = segments;
    m_cmapFormat = 4;
}

quint16 TrueTypeFont::glyphFor(char32_t character) const
{
    const quint16 glyph = m_cmapFormat == 12 ? fromGroups(character) : fromSegments(character);
    // A glyph number past the font's count is treated as .notdef, so later indexing into loca and
    // glyf stays in range.
    return glyph < glyphCount() ? glyph : 0;
}

quint16 TrueTypeFont::fromGroups(char32_t character) const
{
    qsizetype low = 0;
    // Binary search over groups sorted by code. Each group holds a start code, an end code and a
    // start glyph. For a group 0x41–0x5A starting at glyph 36, 'C' (0x43) maps to 36 + 2 = 38.
    qsizetype high = u32(m_cmap, 12);
    while (low < high) {
        const qsizetype middle = (low + high) / 2;
        const qsizetype group = 16 + 12 * middle;
        if (character < u32(m_cmap, group)) {
            high = middle;
        } else if (character > u32(m_cmap, group + 4)) {
            low = middle + 1;
        } else {
            const quint32 glyph = u32(m_cmap, group + 8) + (character - u32(m_cmap, group));
            // A sum beyond 16 bits maps to .notdef.
            return glyph <= 0xffff ? quint16(glyph) : 0;
        }
    }
    return 0;
}

quint16 TrueTypeFont::fromSegments(char32_t character) const
{
    if (character > 0xffff)
        return 0;
    // segCountX2 is at byte 6. The arrays are endCode from byte 14, a 2-byte pad, then startCode,
    // idDelta and idRangeOffset. With 3 segments they start at bytes 14, 22, 28 and 34.
    const qsizetype segments = u16(m_cmap, 6) / 2;
    const qsizetype ends = 14;
    const qsizetype starts = ends + 2 * segments + 2;
    const qsizetype deltas = starts + 2 * segments;
    const qsizetype rangeOffsets = deltas + 2 * segments;
    // The first segment that ends at or after the character.
    qsizetype low = 0;
    qsizetype high = segments;
    while (low < high) {
        const qsizetype middle = (low + high) / 2;
        if (u16(m_cmap, ends + 2 * middle) < character)
            low = middle + 1;
        else
            high = middle;
    }
    // No segment ends at or after the character, or the one found starts above it: the character
    // is unmapped.
    if (low == segments || u16(m_cmap, starts + 2 * low) > character)
        return 0;
    const quint16 delta = u16(m_cmap, deltas + 2 * low);
    const quint16 rangeOffset = u16(m_cmap, rangeOffsets + 2 * low);
    if (rangeOffset == 0)
        return quint16(character + delta);
    // idRangeOffset is a byte distance from its own slot to the glyph of the segment's start code.
    // Each code past the start adds 2 bytes.
    const qsizetype at =
        rangeOffsets + 2 * low + rangeOffset + 2 * qsizetype(character - u16(m_cmap, starts + 2 * low));
    const quint16 glyph = u16(m_cmap, at);
    // A stored 0 stays unmapped; any other glyph gets the delta added.
    return glyph == 0 ? 0 : quint16(glyph + delta);
}

int TrueTypeFont::advance(quint16 glyph) const
{
    // Glyphs past the last metric share its advance. With 5 metrics, glyph 9 uses index 4.
    return m_advances[std::min<size_t>(glyph, m_advances.size() - 1)];
}

int TrueTypeFont::capHeight() const
{
    // The top of the capital H, as the OS/2 table of old fonts lacks it.
    const QByteArrayView h = glyphData(glyphFor(U'H'));
    // A glyph starts with numberOfContours, xMin, yMin, xMax and yMax, so byte 8 is its top. A
    // glyph shorter than that header falls back to the ascent.
    return h.size() >= 10 ? s16(h, 8) : m_ascent;
}

std::vector<int> TrueTypeFont::box() const
{
    const QByteArrayView head = table("head");
    // head bytes 36 to 42 hold xMin, yMin, xMax and yMax.
    return {s16(head, 36), s16(head, 38), s16(head, 40), s16(head, 42)};
}

QByteArrayView TrueTypeFont::glyphData(quint16 glyph) const
{
    if (glyph >= glyphCount())
        return QByteArrayView();
    return table("glyf").sliced(m_loca[glyph], m_loca[glyph + 1] - m_loca[glyph]);
}

QList<quint16> TrueTypeFont::components(quint16 glyph) const
{
    const QByteArrayView data = glyphData(glyph);
    QList<quint16> found;
    // A negative numberOfContours marks a composite glyph; simple and empty glyphs have no
    // components.
    if (data.size() < 10 || s16(data, 0) >= 0)
        return found;
    qsizetype at = 10;
    // The flags are seeded with MoreComponents so that at least one record is read.
    quint16 flags = MoreComponents;
    while (flags & MoreComponents) {
        flags = u16(data, at);
        found.append(u16(data, at + 2));
        // Each record holds the flags and the glyph index (4 bytes), then two arguments, as bytes
        // or as words. An optional transform follows: one 2-byte scale, x and y scales (4 bytes),
        // or a 2×2 matrix (8 bytes). For example, flags 0x0021 add 8.
        at += 4 + ((flags & ArgsAreWords) ? 4 : 2);
        if (flags & HasScale)
            at += 2;
        else if (flags & HasXYScale)
            at += 4;
        else if (flags & HasTwoByTwo)
            at += 8;
    }
    return found;
}

QByteArray TrueTypeFont::subset(std::vector<bool> keep) const
{
    // keep is a copy resized to the glyph count: entries past its end are false, and extra ones
    // are dropped.
    keep.resize(glyphCount(), false);
    keep[0] = true; // .notdef
    // Composite glyphs draw other glyphs, which go along.
    QList<quint16> pending;
    for (int g = 0; g < glyphCount(); ++g) {
        if (keep[g])
            pending.append(quint16(g));
    }
    // A worklist follows nested composites. A glyph is queued only when it is first marked, so
    // loops of components still end.
    while (!pending.isEmpty()) {
        for (quint16 part : components(pending.takeLast())) {
            if (part < glyphCount() && !keep[part]) {
                keep[part] = true;
                pending.append(part);
            }
        }
    }
    QByteArray glyf;
    QByteArray loca;
    for (int g = 0; g < glyphCount(); ++g) {
        // Every glyph gets a loca entry, an empty one when dropped, so glyph numbers stay the
        // same.
        put32(loca, quint32(glyf.size()));
        if (keep[g]) {
            glyf.append(glyphData(quint16(g)));
            padTo4(glyf);
        }
    }
    put32(loca, quint32(glyf.size()));
    QByteArray head = table("head").toByteArray();
    // The adjustment is zero while the checksums are taken. Its final value is written into the
    // assembled file at the end.
    set32(head, 8, 0); // checkSumAdjustment, set below
    // Bytes 50–51, big-endian 1: the loca just built uses 32-bit offsets.
    head[50] = 0;      // long offsets in loca
    head[51] = 1;
    std::map<QByteArray, QByteArray> tables;
    for (const char* tag : KeptTables)
        tables[tag] = table(tag).toByteArray();
    tables["glyf"] = glyf;
    tables["loca"] = loca;
    tables["head"] = head;

    // The offset table and the table records, sorted by tag, then the
    // tables, each padded to four bytes (as OpenType lays them out).
    int count = 0;
    for (const auto& [tag, data] : tables)
        count += data.isEmpty() ? 0 : 1;
    // power is the largest power of two not above count, and selector is its exponent. For 9
    // tables: power 8, selector 3, searchRange 128, rangeShift 16.
    int power = 1;
    int selector = 0;
    while (power * 2 <= count) {
        power *= 2;
        ++selector;
    }
    QByteArray file;
    put32(file, 0x00010000);
    put16(file, quint16(count));
    put16(file, quint16(16 * power));
    put16(file, quint16(selector));
    put16(file, quint16(16 * count - 16 * power));
    QByteArray body;
    qsizetype headAt = -1;
    // Table data begins after the 12-byte header and 16 bytes per record.
    const qsizetype bodyAt = 12 + 16 * count;
    for (const auto& [tag, data] : tables) {
        if (data.isEmpty())
            continue;
        if (tag == "head")
            headAt = bodyAt + body.size();
        file.append(tag);
        put32(file, checksum(data));
        put32(file, quint32(bodyAt + body.size()));
        put32(file, quint32(data.size()));
        body.append(data);
        padTo4(body);
    }
    file.append(body);
    // The file's sum is taken while the adjustment is still zero, so storing the constant minus
    // that sum makes all the file's words add up to the constant, modulo 2^32.
    set32(file, headAt + 8, 0xB1B0AFBA - checksum(file));
    return file;
}

} // namespace msgserver
