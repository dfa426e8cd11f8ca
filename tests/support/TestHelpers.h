#pragma once

#include "wire/Error.h"
#include "wire/Protocol.h"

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

// The code of the ServerError that the work throws; Unknown for any other
// outcome.
inline remote::ErrorCode codeOf(const std::function<void()>& work)
{
    try {
        work();
    } catch (const remote::ServerError& e) {
        return e.code();
    } catch (const remote::Error&) {
    }
    return remote::ErrorCode::Unknown;
}

// A file's bytes, or "<missing>".
inline QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Parameters of a call, as a peer sends them.
inline remote::protocol::Param
textParam(const char* name, const QString& value,
          remote::protocol::Direction direction = remote::protocol::Direction::Input)
{
    return {QString::fromLatin1(name), remote::DataType::WideString, direction, QCborValue(value)};
}

inline remote::protocol::Param integerParam(const char* name, qint64 value)
{
    return {QString::fromLatin1(name), remote::DataType::Integer, remote::protocol::Direction::Input,
            QCborValue(value)};
}

inline void setContents(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    file.write(bytes);
}

} // namespace TestHelpers
