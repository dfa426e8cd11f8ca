#pragma once

#include <QString>
#include <QStringList>

// Where the client keeps its files: beside the program when the program's
// folder is writable, else in the user's XDG folders. A program in the
// system's program folder (/usr/bin with the package) always uses the XDG
// folders, even for root, so that nothing is written among the installed
// files.
namespace AppPaths {

// The user's own settings file: the program file's path with its extension
// replaced by ".ini", or "tamarel.ini" in the XDG config folder.
QString settingsFile();

// The file of the journal receipts the server signed for this user's
// accesses, beside the settings file: its name with ".recibos" for ".ini".
QString receiptsFile();

// The file of the journal heads this user's client has checked, beside the
// settings file: its name with ".testigo" for ".ini".
QString witnessFile();

// The documents folder, ending with a separator.
QString documentsFolder();

// The files whose values stand in for keys that the user's settings file
// lacks or holds empty, the first that holds a value winning: the file beside
// the program (when that is not the user's file) and the system-wide file.
QStringList settingsDefaultFiles();

// The system-wide settings file an administrator writes for every user:
// /etc/tamarel/tamarel.ini, or tamarel/tamarel.ini in the install's own
// configuration folder when installed elsewhere than under /usr.
QString systemSettingsFile();

// A check of the installation signs in as the user would, but leaves the
// user's files as they were: while this is set, the settings file and the
// receipts file are read and never written.
void setUserFilesReadOnly(bool readOnly);
bool userFilesReadOnly();

// The rule for a program path, shared with the tests.
QString iniPathFor(const QString& programPath);

// Whether the client keeps its files beside a program in this folder.
bool keepsFilesBeside(const QString& programFolder);

// Tests point the client at temporary locations; an empty path restores the
// normal rule. A test that sets its own settings file gets no default files
// but the system file it sets itself, so that no test reads /etc.
void setSettingsFileForTesting(const QString& path);
void setDocumentsFolderForTesting(const QString& path);
void setSystemSettingsFileForTesting(const QString& path);
void setProgramPathForTesting(const QString& path);

} // namespace AppPaths
