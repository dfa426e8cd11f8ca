#pragma once

#include "remote/Error.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTest>
#include <functional>

// Small helpers shared by the suites.
namespace TestHelpers {

// The message of the remote::Error that the work throws, or the empty text.
inline QString errorOf(const std::function<void()>& work)
{
    try {
        work();
    } catch (const remote::Error& e) {
        return e.message();
    }
    return QString();
}

// A file's bytes, or "<missing>".
inline QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

inline void setContents(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    file.write(bytes);
}

} // namespace TestHelpers
