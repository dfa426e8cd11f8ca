#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

namespace remote {

// The one exception type of the program. Every failure that is reported to
// the user travels as an Error up to the handler that started the work.
class Error : public std::exception {
public:
    explicit Error(const QString& message) : m_message(message), m_utf8(message.toUtf8()) {}
    const QString& message() const noexcept { return m_message; }
    const char* what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

// A failure of the transport (refused, unreachable, dropped, timed out).
class ConnectionError : public Error {
public:
    using Error::Error;
};

// An error that the server answered with.
class ServerError : public Error {
public:
    using Error::Error;
};

} // namespace remote
