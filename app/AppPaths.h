#pragma once

#include <QString>

// Where the client keeps its files: beside the program when the program's
// folder is writable, else in the user's XDG folders.
namespace AppPaths {

// The program file's path with its extension replaced by ".ini".
QString settingsFile();

// The documents folder, ending with a separator.
QString documentsFolder();

// The rule for a program path, shared with the tests.
QString iniPathFor(const QString& programPath);

// Tests point the client at temporary locations; an empty path restores the
// normal rule.
void setSettingsFileForTesting(const QString& path);
void setDocumentsFolderForTesting(const QString& path);

} // namespace AppPaths
