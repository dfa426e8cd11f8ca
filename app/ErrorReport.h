#pragma once

#include <QString>
#include <functional>

namespace remote {
class ServerError;
}

// The message as the default error report shows it: a full stop is appended
// when its last character sorts above ".".
QString withFullStop(const QString& message);

// What the user reads for an error the server answered with: a Spanish text
// chosen by its code; for a code this program does not know, the server's
// own message as it came.
QString serverErrorText(const remote::ServerError& error);

// What the user reads when the server has ended the session.
QString sessionEndedText();

// Runs one event handler. An exception that escapes it ends the handler's
// work and is reported in the default error box; nothing ever crosses the
// event loop. Returns false when the handler failed.
bool runHandler(const std::function<void()>& handler) noexcept;
