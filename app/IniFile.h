#pragma once

#include <QString>
#include <optional>

// A small editor for Windows-style INI files that changes only the line it
// writes: every other byte of the file stays as it was. Section and key names
// match without regard to letter case. Nothing is cached; each call reads the
// file anew.
class IniFile {
public:
    static constexpr int MaxValueLength = 2047;

    // The value of the key, cut at MaxValueLength characters; no value when the
    // file, the section or the key is missing. A missing or unreadable file
    // reads as missing keys.
    static std::optional<QString> read(const QString& path, const QString& section, const QString& key);

    // Replaces the key's value where it stands, adds the key at the end of its
    // section, or adds the section at the end of the file. The file is replaced
    // atomically, so a crash never leaves it half written. Throws
    // "Unable to write to <path>" when the system refuses the write.
    static void write(const QString& path, const QString& section, const QString& key, const QString& value);
};
