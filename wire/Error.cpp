/*
 * Converts between ErrorCode values and the hyphenated names sent on the wire, by a linear search
 * of one table in both directions.
 */
#include "wire/Error.h"

namespace remote {

namespace {

struct CodeName {
    ErrorCode code;
    const char16_t* name;
};

constexpr CodeName codeNames[] = {
    {ErrorCode::BadRequest, u"bad-request"},
    {ErrorCode::NotSignedIn, u"not-signed-in"},
    {ErrorCode::SessionEnded, u"session-ended"},
    {ErrorCode::AccessDenied, u"access-denied"},
    {ErrorCode::TooManyAttempts, u"too-many-attempts"},
    {ErrorCode::ServerFull, u"server-full"},
    {ErrorCode::TimeLimit, u"time-limit"},
    {ErrorCode::UnsupportedVersion, u"unsupported-version"},
    {ErrorCode::ServerFailure, u"server-failure"},
};

} // namespace

QString errorCodeName(ErrorCode code)
{
    for (const CodeName& c : codeNames) {
        if (c.code == code)
            return QString::fromUtf16(c.name);
    }
    return QString();
}

ErrorCode errorCodeFromName(const QString& name)
{
    for (const CodeName& c : codeNames) {
        if (name == QStringView(c.name))
            return c.code;
    }
    // Unknown is not in the table: any unlisted name maps to it, and errorCodeName(Unknown) gives
    // an empty string.
    return ErrorCode::Unknown;
}

} // namespace remote
