#pragma once

#include <QString>
#include <functional>

// The logon name of the effective user; empty when it is unknown or longer
// than 50 characters.
QString ObtenerNombreUsuario();

// " v" + major + "." + minor of the program's version, or the empty text when
// no version is known.
QString VersionAplicacion();

// Hands the file to the program that the desktop associates with it. Only
// FileName is used; the outcome is not examined and nothing waits for the
// opened program.
void EjecutarPrograma(const QString& FileName, const QString& Params, const QString& DefaultDir, int ShowCmd);

namespace SystemHelpers {

constexpr int MaxUserNameLength = 50;

// The length rule of ObtenerNombreUsuario applied to a name.
QString acceptedUserName(const QString& name);

// The version text for a major and minor number; empty when unknown.
QString versionText(int major, int minor, bool known = true);

// Tests replace the desktop's "open" so that no viewer starts.
void setOpenHookForTesting(std::function<void(const QString&)> hook);

} // namespace SystemHelpers
