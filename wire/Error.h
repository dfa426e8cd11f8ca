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

// A peer's message that breaks the protocol: malformed, over a limit, of
// the wrong kind.
class ProtocolError : public Error {
public:
    using Error::Error;
};

// A failure of the transport (refused, unreachable, dropped, timed out).
class ConnectionError : public Error {
public:
    using Error::Error;
};

// An encrypted connection that could not be made as the settings ask: a
// certificate refused, a handshake that failed, or settings that say nothing
// clear. The message is the reason, in Spanish, for the user. Nothing of the
// protocol has been sent when it is thrown.
class TlsError : public ConnectionError {
public:
    using ConnectionError::ConnectionError;
};

// What kind of error the server answered (docs/protocol.md). A client decides
// by the code, never by the wording of the message.
enum class ErrorCode {
    Unknown,            // a code this side does not know
    BadRequest,         // malformed, or an unknown method, parameter or provider
    NotSignedIn,        // the request needs a signed-in session
    SessionEnded,       // the session expired or was revoked; the connection closes
    AccessDenied,       // another mailbox's or community's data
    TooManyAttempts,    // too many sign-in attempts waiting; try again later
    ServerFull,         // no connection slot left; the connection closes
    TimeLimit,          // a time limit ran out; the connection closes
    UnsupportedVersion, // the hello named another protocol version; the connection closes
    ServerFailure,      // the server could not carry out the request (storage)
};

QString errorCodeName(ErrorCode code);
ErrorCode errorCodeFromName(const QString& name);

// An error that the server answered with, or that the server's own code
// raises to be answered with.
class ServerError : public Error {
public:
    explicit ServerError(const QString& message, ErrorCode code = ErrorCode::BadRequest,
                         const QString& codeName = QString())
        : Error(message), m_code(code), m_codeName(codeName.isEmpty() ? errorCodeName(code) : codeName)
    {}
    ErrorCode code() const noexcept { return m_code; }
    // The code as it came on the wire, also when this side does not know it.
    const QString& codeName() const noexcept { return m_codeName; }

private:
    ErrorCode m_code;
    QString m_codeName;
};

} // namespace remote
