/*
 * Works out where the client's settings, receipts, witness and documents live, and which files
 * supply default settings. Each path is worked out anew on every call. A test override held in
 * this file's state wins when it is set. Otherwise the program's folder decides: when
 * keepsFilesBeside accepts it, the files sit beside the program, and else in the XDG config and
 * data folders. The receipts and witness files are derived from settingsFile, so they follow its
 * override and its choice of folder.
 */
#include "app/AppPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

// An empty string means no override, so each accessor falls back to its normal rule.
QString settingsOverride;
QString documentsOverride;
QString systemSettingsOverride;
QString programOverride;
// Only stored here and handed back by userFilesReadOnly; the writers of the user's files consult
// it.
bool readOnlyUserFiles = false;

QString programPath()
{
    // Overriding the program path lets tests move the "beside" location without moving the
    // executable.
    return programOverride.isEmpty() ? QCoreApplication::applicationFilePath() : programOverride;
}

QString programFolder()
{
    return QFileInfo(programPath()).absolutePath();
}

bool hasWriteBits(const QFileInfo& info)
{
    return info.permissions() & (QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther);
}

// Folders where the system's package manager keeps programs.
bool isSystemProgramFolder(const QString& folder)
{
    // Empty when the folder does not exist, and then only the literal comparison below can match.
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    const QStringList systemFolders = {QStringLiteral(TAMAREL_INSTALL_BINDIR), QStringLiteral("/usr/bin"),
                                       QStringLiteral("/usr/local/bin"), QStringLiteral("/bin")};
    for (const QString& system : systemFolders) {
        // Comparing resolved paths also catches a folder reached through a symbolic link to one of
        // the system folders.
        if (folder == system || (!canonical.isEmpty() && canonical == QFileInfo(system).canonicalFilePath()))
            return true;
    }
    return false;
}

QString withSeparator(const QString& path)
{
    // "/tmp/docs" becomes "/tmp/docs/", while "/tmp/docs/" is returned unchanged.
    return path.endsWith(u'/') ? path : path + u'/';
}

} // namespace

QString AppPaths::iniPathFor(const QString& programPath)
{
    const QFileInfo info(programPath);
    // Only the last extension is replaced: "/opt/t/tamarel" gives "/opt/t/tamarel.ini" and
    // "/opt/t/tamarel.bin.x" gives "/opt/t/tamarel.bin.ini".
    const QString base = info.suffix().isEmpty() ? info.fileName() : info.completeBaseName();
    return info.path() + u'/' + base + QStringLiteral(".ini");
}

bool AppPaths::keepsFilesBeside(const QString& folder)
{
    // Root may write anywhere; a folder without write bits still counts as
    // read-only, as the settings writer sees it.
    const QFileInfo info(folder);
    // A folder that does not exist fails isDir, so the files go to the XDG folders.
    return info.isDir() && info.isWritable() && hasWriteBits(info) && !isSystemProgramFolder(folder);
}

QString AppPaths::settingsFile()
{
    if (!settingsOverride.isEmpty())
        return settingsOverride;
    if (keepsFilesBeside(programFolder()))
        return iniPathFor(programPath());
    // A new account may not have its config folder yet.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    // The result of mkpath is not checked; a folder that could not be made only shows when the
    // file is written.
    QDir().mkpath(folder);
    return folder + QStringLiteral("/tamarel.ini");
}

QString AppPaths::receiptsFile()
{
    const QFileInfo settings(settingsFile());
    // A settings file "tamarel.ini" gives "tamarel.recibos" in the same folder.
    return settings.path() + u'/' + settings.completeBaseName() + QStringLiteral(".recibos");
}

QString AppPaths::witnessFile()
{
    const QFileInfo settings(settingsFile());
    return settings.path() + u'/' + settings.completeBaseName() + QStringLiteral(".testigo");
}

QString AppPaths::documentsFolder()
{
    if (!documentsOverride.isEmpty())
        return withSeparator(documentsOverride);
    if (keepsFilesBeside(programFolder()))
        return programFolder() + QStringLiteral("/Documentos/");
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/tamarel/Documentos/");
}

QString AppPaths::systemSettingsFile()
{
    return systemSettingsOverride.isEmpty() ? QStringLiteral(TAMAREL_SYSTEM_SETTINGS_FILE)
                                            : systemSettingsOverride;
}

QStringList AppPaths::settingsDefaultFiles()
{
    if (!settingsOverride.isEmpty())
        return systemSettingsOverride.isEmpty() ? QStringList() : QStringList{systemSettingsOverride};
    QStringList files;
    const QString beside = iniPathFor(programPath());
    // When the user's file is itself the one beside the program, it is left out. In that case the
    // list holds only the system file; otherwise it holds the beside file and then the system
    // file, in order of priority.
    if (beside != settingsFile())
        files << beside;
    files << systemSettingsFile();
    return files;
}

void AppPaths::setSettingsFileForTesting(const QString& path)
{
    settingsOverride = path;
}

void AppPaths::setDocumentsFolderForTesting(const QString& path)
{
    documentsOverride = path;
}

void AppPaths::setSystemSettingsFileForTesting(const QString& path)
{
    systemSettingsOverride = path;
}

void AppPaths::setProgramPathForTesting(const QString& path)
{
    programOverride = path;
}

void AppPaths::setUserFilesReadOnly(bool readOnly)
{
    readOnlyUserFiles = readOnly;
}

bool AppPaths::userFilesReadOnly()
{
    return readOnlyUserFiles;
}
