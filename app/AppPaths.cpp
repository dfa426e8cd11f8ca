#include "app/AppPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

QString settingsOverride;
QString documentsOverride;

bool programFolderWritable()
{
    return QFileInfo(QCoreApplication::applicationDirPath()).isWritable();
}

QString withSeparator(const QString& path)
{
    return path.endsWith(u'/') ? path : path + u'/';
}

} // namespace

QString AppPaths::iniPathFor(const QString& programPath)
{
    const QFileInfo info(programPath);
    const QString base = info.suffix().isEmpty() ? info.fileName() : info.completeBaseName();
    return info.path() + u'/' + base + QStringLiteral(".ini");
}

QString AppPaths::settingsFile()
{
    if (!settingsOverride.isEmpty())
        return settingsOverride;
    if (programFolderWritable())
        return iniPathFor(QCoreApplication::applicationFilePath());
    // A new account may not have its config folder yet.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    QDir().mkpath(folder);
    return folder + QStringLiteral("/tamarel.ini");
}

QString AppPaths::documentsFolder()
{
    if (!documentsOverride.isEmpty())
        return withSeparator(documentsOverride);
    if (programFolderWritable())
        return QCoreApplication::applicationDirPath() + QStringLiteral("/Documentos/");
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/tamarel/Documentos/");
}

void AppPaths::setSettingsFileForTesting(const QString& path)
{
    settingsOverride = path;
}

void AppPaths::setDocumentsFolderForTesting(const QString& path)
{
    documentsOverride = path;
}
