// A settings file as a user or another tool may have left it, then one write
// and the typed reads of the program over it. The first byte chooses the
// setting written, the second its value; the rest is the file.

#include "FuzzSupport.h"
#include "app/IniFile.h"
#include "app/Settings.h"
#include "wire/Error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QVariant>

using namespace FuzzSupport;

namespace {

struct Name {
    QString section;
    QString key;
};

// Each write syncs the file to disk; memory-backed /dev/shm keeps that quick.
QString temporaryFolder()
{
    const QFileInfo shm(QStringLiteral("/dev/shm"));
    const QString parent = shm.isDir() && shm.isWritable() ? shm.filePath() : QDir::tempPath();
    return parent + QStringLiteral("/tamarel-fuzz-XXXXXX");
}

const QString& settingsPath()
{
    static QTemporaryDir dir(temporaryFolder());
    static const QString path = dir.filePath(QStringLiteral("tamarel.ini"));
    return path;
}

void setContents(const QByteArray& bytes)
{
    QFile file(settingsPath());
    require(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "the settings file cannot be written");
    file.write(bytes);
}

QByteArray contents()
{
    QFile file(settingsPath());
    require(file.open(QIODevice::ReadOnly), "the settings file cannot be read");
    return file.readAll();
}

bool writable(const QString& name, const QString& forbidden)
{
    for (QChar c : name) {
        if (c == u'\n' || c == u'\r' || forbidden.contains(c))
            return false;
    }
    return !name.isEmpty() && name == name.trimmed();
}

// Lines as other tools write them: UTF-8, or else Latin-1.
QString decoded(const QByteArray& line)
{
    QStringDecoder utf8(QStringDecoder::Utf8,
                        QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QString text = utf8(line);
    return utf8.hasError() ? QString::fromLatin1(line) : text;
}

// The program's own settings, and the sections and keys that the file names.
QList<Name> namesIn(const QByteArray& file)
{
    QList<Name> names = {{QStringLiteral("Conexion"), QStringLiteral("Servidor")},
                         {QStringLiteral("ConexionAna"), QStringLiteral("Usuario")},
                         {QStringLiteral("CONEXIONMARÍA"), QStringLiteral("usuario")}};
    QString section = QStringLiteral("Conexion");
    for (const QByteArray& line : file.split('\n')) {
        for (const QByteArray& part : line.split('\r')) {
            const QString text = decoded(part).trimmed();
            if (text.startsWith(u'[') && text.contains(u']'))
                section = text.mid(1, text.indexOf(u']') - 1).trimmed();
            else if (text.contains(u'='))
                names.append({section, text.left(text.indexOf(u'=')).trimmed()});
            if (names.size() == 12)
                return names;
        }
    }
    return names;
}

QString valueFor(uint8_t choice)
{
    static const QStringList values = {QString(),
                                       QStringLiteral("mi.servidor"),
                                       QStringLiteral("A0870001"),
                                       QStringLiteral("Peña Ñandú"),
                                       QStringLiteral("a=b;[c]"),
                                       QStringLiteral("x").repeated(IniFile::MaxValueLength + 5)};
    return values[choice % values.size()];
}

// The bytes that a write removed, between what it kept at the start and at
// the end of the file.
QByteArray removedBytes(const QByteArray& before, const QByteArray& after)
{
    qsizetype prefix = 0;
    while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix])
        ++prefix;
    qsizetype suffix = 0;
    while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
           before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
        ++suffix;
    return before.mid(prefix, before.size() - prefix - suffix);
}

// A write changes its own value and nothing else: every other setting reads
// as before, and no line break or byte of another line is lost.
void checkWrite(const QByteArray& file, const QList<Name>& names, const Name& target, const QString& value)
{
    if (!writable(target.section, QStringLiteral("]")) || !writable(target.key, QStringLiteral("=[;")))
        return;
    QList<std::optional<QString>> before;
    for (const Name& n : names)
        before.append(IniFile::read(settingsPath(), n.section, n.key));
    IniFile::write(settingsPath(), target.section, target.key, value);

    const auto same = [](const QString& a, const QString& b) {
        return a.compare(b, Qt::CaseInsensitive) == 0;
    };
    const std::optional<QString> written = IniFile::read(settingsPath(), target.section, target.key);
    require(written == value.left(IniFile::MaxValueLength), "the value written does not read back");
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (same(names[i].section, target.section) && same(names[i].key, target.key))
            continue;
        require(IniFile::read(settingsPath(), names[i].section, names[i].key) == before[i],
                "a write changed another setting");
    }
    const QByteArray removed = removedBytes(file, contents());
    require(!removed.contains('\n') && !removed.contains('\r'), "a write removed a line end");
}

QString shown(const QVariant& v)
{
    return QString::number(v.typeId()) + u':' + v.toString();
}

// The typed creating read gives the same answer the second time, when the
// default it stored is in the file.
void checkTypedReads(const Name& name)
{
    for (const char* code : {"B", "D", "F", "I", "S", "X"}) {
        const QString type = QString::fromLatin1(code);
        const QVariant fallback = QStringLiteral("1");
        try {
            const QVariant first = LeerCreandoIni(type, settingsPath(), name.section, name.key, fallback);
            const QVariant second = LeerCreandoIni(type, settingsPath(), name.section, name.key, fallback);
            require(shown(first) == shown(second), "a typed read changed", code);
        } catch (const remote::Error&) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const QByteArray file = bytesOf(data + 2, size - 2);
    const QList<Name> names = namesIn(file);
    const Name& target = names[data[0] % names.size()];

    setContents(file);
    checkWrite(file, names, target, valueFor(data[1]));
    setContents(file);
    checkTypedReads(target);
    return 0;
}
