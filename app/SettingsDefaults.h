#pragma once

#include <QString>
#include <optional>

// Values that stand in for keys the user's settings file lacks or holds empty:
// the system-wide file an administrator writes for every user of a machine,
// and the file beside a read-only program (AppPaths::settingsDefaultFiles).
// A file that cannot be read, or that is no settings file, is skipped with one
// line on standard error; it never stops the client.
namespace SettingsDefaults {

// Files above this size are no settings file.
constexpr qint64 MaxFileSize = 1 << 20;

// The first non-empty value of the key among the default files.
std::optional<QString> value(const QString& section, const QString& key);

// Why the file cannot serve as a settings file, or the empty text when it can.
// A missing file is no problem: it is simply not there.
QString problemWith(const QString& path);

} // namespace SettingsDefaults
