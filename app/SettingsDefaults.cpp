/*
 * Looks up a default for a settings key by walking the files from AppPaths::settingsDefaultFiles
 * in order and returning the first non-empty value IniFile::read finds. Before a file is read,
 * problemWith checks that it is a file, checks its size, and then checks its content line by line
 * through contentProblem and lineProblem. A rejected file is skipped and reported through
 * reportOnce. The static set in reportOnce keeps one warning per path and problem for the whole
 * process.
 */
#include "app/SettingsDefaults.h"

#include "app/AppPaths.h"
#include "app/IniFile.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QtDebug>

namespace {

// Blank, a comment, a "[section]" header or a "key=value" line.
QString lineProblem(const QByteArray& line, bool inSection, int number)
{
    const QByteArray trimmed = line.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(';') || trimmed.startsWith('#'))
        return QString();
    if (trimmed.startsWith('[')) {
        // The trimmed line starts with '[', so a missing ']' gives -1 and an empty name like "[]"
        // gives 1; both are rejected, while "[a]" gives 2 and passes.
        if (trimmed.indexOf(']') < 2)
            return QStringLiteral("line %1 opens a section but does not close it").arg(number);
        return QString();
    }
    const qsizetype equals = trimmed.indexOf('=');
    if (equals < 0)
        return QStringLiteral("line %1 is neither a section, a key with '=' nor a comment").arg(number);
    // The line is trimmed, so '=' at position 0 means the key is empty.
    if (equals == 0)
        return QStringLiteral("line %1 has no key before '='").arg(number);
    if (!inSection)
        return QStringLiteral("line %1 holds a key before any [section]").arg(number);
    return QString();
}

QString contentProblem(const QByteArray& bytes)
{
    if (bytes.contains('\0'))
        return QStringLiteral("it holds binary data");
    // Splitting on '\n' alone works for CRLF files because trimmed() drops the '\r'; a final
    // newline leaves an empty last line, which counts as blank.
    const QList<QByteArray> lines = bytes.split('\n');
    bool inSection = false;
    for (int i = 0; i < lines.size(); ++i) {
        const QString problem = lineProblem(lines[i], inSection, i + 1);
        if (!problem.isEmpty())
            return problem;
        // Once the first header is seen the flag stays set, and each line is judged by the state
        // before it.
        inSection = inSection || lines[i].trimmed().startsWith('[');
    }
    return QString();
}

// Each file's problem is told once per run, not at every read.
void reportOnce(const QString& path, const QString& problem)
{
    // The key joins path and problem, so the same file with a different problem is reported again.
    static QSet<QString> told;
    const QString line = path + u'\n' + problem;
    if (told.contains(line))
        return;
    told.insert(line);
    qWarning().noquote() << QStringLiteral("tamarel: skipping the settings file %1: %2").arg(path, problem);
}

} // namespace

QString SettingsDefaults::problemWith(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return QString();
    if (!info.isFile())
        return QStringLiteral("it is not a file");
    // With MaxFileSize at 1 << 20 the message says 1024 KiB.
    if (info.size() > MaxFileSize)
        return QStringLiteral("it is larger than %1 KiB").arg(MaxFileSize >> 10);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("it cannot be read (%1)").arg(file.errorString());
    // The read is capped at one byte past the limit, so it stays bounded even if the file grew
    // after the size check.
    return contentProblem(file.read(MaxFileSize + 1));
}

std::optional<QString> SettingsDefaults::value(const QString& section, const QString& key)
{
    for (const QString& path : AppPaths::settingsDefaultFiles()) {
        // Missing files are skipped silently, before any check or read.
        if (!QFileInfo::exists(path))
            continue;
        const QString problem = problemWith(path);
        if (!problem.isEmpty()) {
            reportOnce(path, problem);
            continue;
        }
        const std::optional<QString> found = IniFile::read(path, section, key);
        // An empty value counts as absent, so the search goes on to the next file.
        if (found && !found->isEmpty())
            return found;
    }
    return std::nullopt;
}
