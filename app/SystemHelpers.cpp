/*
 * Supplies the logon name, the build's version text and the desktop's "open" action. The length
 * and version rules live in SystemHelpers so tests can call them directly. A non-empty hook from
 * setOpenHookForTesting takes the place of QDesktopServices.
 */
#include "app/SystemHelpers.h"

#include <QDesktopServices>
#include <QUrl>

#include <pwd.h>
#include <unistd.h>
#include <vector>

#ifndef TAMAREL_VERSION_MAJOR
// With no version defined at build time, -1 makes versionText return the empty text.
#define TAMAREL_VERSION_MAJOR -1
#define TAMAREL_VERSION_MINOR -1
#endif

namespace {
std::function<void(const QString&)> openHook;
}

QString SystemHelpers::acceptedUserName(const QString& name)
{
    // A name of exactly 50 characters is kept; 51 gives the empty text.
    return name.size() > MaxUserNameLength ? QString() : name;
}

QString SystemHelpers::versionText(int major, int minor, bool known)
{
    if (!known || major < 0 || minor < 0)
        return QString();
    return QStringLiteral(" v%1.%2").arg(major).arg(minor);
}

void SystemHelpers::setOpenHookForTesting(std::function<void(const QString&)> hook)
{
    openHook = std::move(hook);
}

QString ObtenerNombreUsuario()
{
    passwd entry{};
    passwd* result = nullptr;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when there is no fixed limit; a 16384-byte buffer is used then.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    // An error, or no entry for the effective uid, gives the empty name.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result)
        return QString();
    return SystemHelpers::acceptedUserName(QString::fromLocal8Bit(result->pw_name));
}

QString VersionAplicacion()
{
    return SystemHelpers::versionText(TAMAREL_VERSION_MAJOR, TAMAREL_VERSION_MINOR);
}

void EjecutarPrograma(const QString& FileName, const QString& Params, const QString& DefaultDir, int ShowCmd)
{
    Q_UNUSED(Params)
    Q_UNUSED(DefaultDir)
    Q_UNUSED(ShowCmd)
    if (openHook) {
        openHook(FileName);
        return;
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(FileName));
}
