#include "app/IniFile.h"

#include "wire/Error.h"

#include <QByteArrayList>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

namespace {

// One line of the file: its text without the line ending, and the ending.
struct Line {
    QByteArray text;
    QByteArray ending;
};

// Lines end in "\r\n", "\n" or a lone "\r", and each keeps its own ending.
// A lone CR must count as a line end: a line added after it would otherwise
// join the value before it.
QList<Line> splitLines(const QByteArray& bytes)
{
    QList<Line> lines;
    qsizetype start = 0;
    while (start < bytes.size()) {
        qsizetype end = start;
        while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r')
            ++end;
        const qsizetype endingSize = end == bytes.size() ? 0 : (bytes.mid(end, 2) == "\r\n" ? 2 : 1);
        lines.append(Line{bytes.mid(start, end - start), bytes.mid(end, endingSize)});
        start = end + endingSize;
    }
    return lines;
}

// Files we write are UTF-8; files written by other tools may be Latin-1.
// A byte-order mark is a character here: only the file's start may hold one
// that is not (see lineBytes()).
QString decode(const QByteArray& bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8,
                        QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = utf8(bytes);
    if (!utf8.hasError())
        return text;
    return QString::fromLatin1(bytes);
}

// The bytes of a line; the UTF-8 byte-order mark that may open the file
// belongs to no line.
QByteArray lineBytes(const QList<Line>& lines, qsizetype i)
{
    const QByteArray byteOrderMark("\xEF\xBB\xBF");
    const QByteArray& bytes = lines[i].text;
    return i == 0 && bytes.startsWith(byteOrderMark) ? bytes.mid(byteOrderMark.size()) : bytes;
}

bool sameName(const QString& a, const QString& b)
{
    return QString::compare(a, b, Qt::CaseInsensitive) == 0;
}

// The section name of a "[name]" line, or no value for any other line.
std::optional<QString> sectionName(const QString& trimmed)
{
    if (!trimmed.startsWith(u'['))
        return std::nullopt;
    const qsizetype close = trimmed.indexOf(u']');
    if (close < 0)
        return std::nullopt;
    return trimmed.mid(1, close - 1).trimmed();
}

// Where a key stands in the parsed file.
struct Location {
    qsizetype sectionLine = -1;     // header of the first matching section
    qsizetype lastSectionLine = -1; // last non-blank line of that section
    qsizetype keyLine = -1;         // first matching key in a matching section
    QString value;
};

Location locate(const QList<Line>& lines, const QString& section, const QString& key)
{
    Location found;
    bool inSection = false;
    bool inFirstSection = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray bytes = lineBytes(lines, i);
        const QString trimmed = decode(bytes).trimmed();
        if (const auto name = sectionName(trimmed)) {
            inSection = sameName(*name, section);
            inFirstSection = inSection && found.sectionLine < 0;
            if (inFirstSection)
                found.sectionLine = found.lastSectionLine = i;
            continue;
        }
        if (!inSection || trimmed.isEmpty())
            continue;
        if (inFirstSection)
            found.lastSectionLine = i;
        if (trimmed.startsWith(u';'))
            continue;
        // Name and value are decoded apart: a value written here in UTF-8 may
        // follow a name that another tool wrote in Latin-1.
        const qsizetype equals = bytes.indexOf('=');
        if (equals < 0 || found.keyLine >= 0)
            continue;
        if (sameName(decode(bytes.left(equals)).trimmed(), key)) {
            found.keyLine = i;
            found.value = decode(bytes.mid(equals + 1)).trimmed();
        }
    }
    return found;
}

std::optional<QByteArray> readAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

[[noreturn]] void refuse(const QString& path)
{
    throw remote::Error(QStringLiteral("Unable to write to %1").arg(path));
}

void checkName(const QString& what, const QString& name, const QString& forbidden)
{
    for (QChar c : name) {
        if (c == u'\n' || c == u'\r' || forbidden.contains(c))
            throw remote::Error(
                QStringLiteral("El archivo de configuración no puede guardar %1 '%2': tiene un carácter "
                               "que no admite")
                    .arg(what, name));
    }
}

bool hasWriteBits(const QFileInfo& info)
{
    return info.permissions() & (QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther);
}

void saveAtomically(const QString& path, const QByteArray& bytes)
{
    // A read-only file or folder is a refusal, for root too and even where the
    // folder would let us replace the file.
    const QFileInfo info(path);
    const QFileInfo target = info.exists() ? info : QFileInfo(info.absolutePath());
    if (!target.exists() || !target.isWritable() || !hasWriteBits(target))
        refuse(path);
    QSaveFile file(path);
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly))
        refuse(path);
    if (file.write(bytes) != bytes.size() || !file.commit())
        refuse(path);
}

} // namespace

std::optional<QString> IniFile::read(const QString& path, const QString& section, const QString& key)
{
    const auto bytes = readAll(path);
    if (!bytes)
        return std::nullopt;
    const Location found = locate(splitLines(*bytes), section, key);
    if (found.keyLine < 0)
        return std::nullopt;
    return found.value.left(MaxValueLength);
}

void IniFile::write(const QString& path, const QString& section, const QString& key, const QString& value)
{
    checkName(QStringLiteral("la sección"), section, QStringLiteral("]"));
    checkName(QStringLiteral("la clave"), key, QStringLiteral("=[;"));
    checkName(QStringLiteral("el valor"), value, QString());

    const QByteArray original = readAll(path).value_or(QByteArray());
    QList<Line> lines = splitLines(original);
    // New lines end as the file's first line does.
    const QByteArray ending =
        !lines.isEmpty() && !lines.first().ending.isEmpty() ? lines.first().ending : QByteArray("\n");
    const Location found = locate(lines, section, key);

    if (found.keyLine >= 0) {
        Line& line = lines[found.keyLine];
        line.text = line.text.left(line.text.indexOf('=') + 1) + value.toUtf8();
    } else if (found.sectionLine >= 0) {
        if (lines[found.lastSectionLine].ending.isEmpty())
            lines[found.lastSectionLine].ending = ending;
        lines.insert(found.lastSectionLine + 1, Line{key.toUtf8() + '=' + value.toUtf8(), ending});
    } else {
        if (!lines.isEmpty() && lines.last().ending.isEmpty())
            lines.last().ending = ending;
        lines.append(Line{'[' + section.toUtf8() + ']', ending});
        lines.append(Line{key.toUtf8() + '=' + value.toUtf8(), ending});
    }

    QByteArray bytes;
    bytes.reserve(original.size() + key.size() + value.size() + section.size() + 8);
    for (const Line& line : lines)
        bytes += line.text + line.ending;
    saveAtomically(path, bytes);
}
