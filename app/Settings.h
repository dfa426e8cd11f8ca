#pragma once

#include <QString>
#include <QVariant>

// Typed access to the settings file. The type code says as what a value is
// stored: "B" Boolean, "D" date, "F" floating-point, "I" 32-bit integer,
// "S" text; any other code stores and reads nothing.

// Reads a value, first storing ValorPorDefecto when the key is missing. With
// an empty file, section or key name the default comes back untouched. For
// the user's own settings file (AppPaths::settingsFile), a key that it lacks
// or holds empty takes the value of the system-wide settings
// (SettingsDefaults) when they hold one; nothing is written to those.
QVariant LeerCreandoIni(const QString& Tipo, const QString& Fichero, const QString& seccion,
                        const QString& identificador, const QVariant& ValorPorDefecto);

// Reads a text value and stores nothing: the user's own non-empty value, else
// that of the system-wide settings as for LeerCreandoIni, else the empty text.
// For settings that the file should not list unless someone writes them.
QString LeerIni(const QString& Fichero, const QString& seccion, const QString& identificador);

// Writes a value for "B", "D", "I" and "S"; "F" and unknown codes write nothing.
void GrabarIni(const QString& Tipo, const QString& Fichero, const QString& seccion,
               const QString& identificador, const QVariant& Valor);
