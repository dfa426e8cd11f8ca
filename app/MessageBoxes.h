#pragma once

#include <QString>
#include <functional>

// Every message box of the program goes through here, so that tests can see
// what would be shown and answer at once.
namespace MessageBoxes {

enum class Icon { None, Stop };

struct Shown {
    QString caption;
    Icon icon;
    QString text;
};

// The program's own messages: a modal box with a fixed text and one OK button.
void show(const QString& text);

// The default error report: a modal box with a stop icon and one OK button.
void showError(const QString& text);

// While a hook is set no box is shown: the hook gets what would have been.
void setHookForTesting(std::function<void(const Shown&)> hook);

} // namespace MessageBoxes
