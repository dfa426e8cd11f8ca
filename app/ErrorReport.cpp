/*
 * Turns exceptions escaping an event handler into one Spanish error box. runHandler catches the
 * failure and picks a text by exception type. Server errors get a text chosen by their code
 * through serverErrorText, and withFullStop finishes every message before it is shown.
 */
#include "app/ErrorReport.h"

#include "app/MessageBoxes.h"
#include "remote/Connection.h"
#include "wire/Error.h"

QString withFullStop(const QString& message)
{
    // "Hola" becomes "Hola.", while "Hecho." and "(texto)" stay as they are, since neither '.' nor
    // ')' sorts above '.'.
    if (!message.isEmpty() && message.back() > QChar(u'.'))
        return message + u'.';
    return message;
}

QString serverErrorText(const remote::ServerError& error)
{
    using remote::ErrorCode;
    // Codes known here get a fixed Spanish text; Unknown leaves the switch and shows the server's
    // own message.
    switch (error.code()) {
    case ErrorCode::BadRequest:
        return QStringLiteral("El servidor no ha aceptado la petición");
    case ErrorCode::NotSignedIn:
        return QStringLiteral("No hay ninguna sesión iniciada con el servidor. Vuelva a iniciar el programa");
    case ErrorCode::SessionEnded:
        return sessionEndedText();
    case ErrorCode::AccessDenied:
        return QStringLiteral("No tiene acceso a estos datos");
    case ErrorCode::TooManyAttempts:
        return QStringLiteral("Demasiados intentos de acceso. Inténtelo de nuevo más tarde");
    case ErrorCode::ServerFull:
        return QStringLiteral("El servidor está ocupado. Inténtelo de nuevo más tarde");
    case ErrorCode::TimeLimit:
        return QStringLiteral("Se ha agotado el tiempo de espera del servidor");
    case ErrorCode::UnsupportedVersion:
        return QStringLiteral("Esta versión del programa no es compatible con la del servidor");
    case ErrorCode::ServerFailure:
        return QStringLiteral("El servidor no ha podido completar la operación");
    case ErrorCode::Unknown:
        break;
    }
    return error.message();
}

QString sessionEndedText()
{
    return QStringLiteral("La sesión ha terminado. Vuelva a iniciar el programa");
}

bool runHandler(const std::function<void()>& handler) noexcept
{
    // The outer try keeps an exception thrown while showing the box inside this noexcept function,
    // where escaping would call std::terminate.
    try {
        try {
            handler();
            return true;
        } catch (const remote::ServerError& e) {
            // Catch clauses are tried in order, so a type listed later that is a base of an
            // earlier one would take its exceptions; the more specific types stay first.
            MessageBoxes::showError(withFullStop(serverErrorText(e)));
        } catch (const remote::ProtocolError&) {
            // Its text is the protocol's, in English.
            MessageBoxes::showError(withFullStop(remote::invalidAnswerText()));
        } catch (const remote::Error& e) {
            MessageBoxes::showError(withFullStop(e.message()));
        } catch (const std::bad_alloc&) {
            MessageBoxes::showError(withFullStop(QStringLiteral("No queda memoria suficiente")));
        } catch (const std::exception& e) {
            MessageBoxes::showError(withFullStop(QString::fromUtf8(e.what())));
        } catch (...) {
            MessageBoxes::showError(withFullStop(QStringLiteral("Error inesperado")));
        }
    } catch (...) {
        // Showing the report failed as well; there is nobody left to tell.
    }
    // Reached after any caught exception, whether or not its box could be shown.
    return false;
}
