#pragma once

#include <QString>
#include <functional>

class QWidget;

// Every message box of the program goes through here, so that tests can see
// what would be shown and answer at once.
namespace MessageBoxes {

enum class Icon { None, Stop };

struct Shown {
    QString caption;
    Icon icon;
    QString text;
    QWidget* owner = nullptr; // the window the box opens over
};

// The application's title, the caption of every box.
QString caption();

// The program's own messages: a modal box with a fixed text and one OK button,
// over the given window, or over the window the user is working in.
void show(const QString& text, QWidget* over = nullptr);

// The default error report: a modal box with a stop icon and one OK button.
void showError(const QString& text, QWidget* over = nullptr);

// The window a box without an explicit owner opens over: the modal dialog
// that runs, else the active window, else the one window of ours that is
// shown. Null when none qualifies.
QWidget* ownerWindow();

// While a hook is set no box is shown: the hook gets what would have been.
void setHookForTesting(std::function<void(const Shown&)> hook);

} // namespace MessageBoxes
