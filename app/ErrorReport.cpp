#include "app/ErrorReport.h"

#include "app/MessageBoxes.h"
#include "remote/Error.h"

QString withFullStop(const QString& message)
{
    if (!message.isEmpty() && message.back() > QChar(u'.'))
        return message + u'.';
    return message;
}

bool runHandler(const std::function<void()>& handler) noexcept
{
    try {
        try {
            handler();
            return true;
        } catch (const remote::Error& e) {
            MessageBoxes::showError(withFullStop(e.message()));
        } catch (const std::bad_alloc&) {
            MessageBoxes::showError(withFullStop(QStringLiteral("Out of memory")));
        } catch (const std::exception& e) {
            MessageBoxes::showError(withFullStop(QString::fromUtf8(e.what())));
        } catch (...) {
            MessageBoxes::showError(withFullStop(QStringLiteral("Unexpected error")));
        }
    } catch (...) {
        // Showing the report failed as well; there is nobody left to tell.
    }
    return false;
}
