#include "app/MessageBoxes.h"

#include <QApplication>
#include <QMessageBox>

namespace {

std::function<void(const MessageBoxes::Shown&)> hook;

void present(MessageBoxes::Icon icon, const QString& text, QWidget* over)
{
    const QString caption = MessageBoxes::caption();
    QWidget* owner = over ? over->window() : MessageBoxes::ownerWindow();
    if (hook) {
        hook({caption, icon, text, owner});
        return;
    }
    QMessageBox box(icon == MessageBoxes::Icon::Stop ? QMessageBox::Critical : QMessageBox::NoIcon, caption,
                    text, QMessageBox::Ok, owner);
    box.exec();
}

} // namespace

QString MessageBoxes::caption()
{
    return QStringLiteral("Tamarel");
}

QWidget* MessageBoxes::ownerWindow()
{
    if (QWidget* modal = QApplication::activeModalWidget())
        return modal;
    if (QWidget* active = QApplication::activeWindow())
        return active;
    // The window manager may not have handed the focus to our window yet; a
    // box must still open over it, not in a corner of the screen.
    QWidget* shown = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible() || qobject_cast<QMessageBox*>(w) || !(w->windowType() & Qt::Window) ||
            w->windowType() == Qt::ToolTip || w->windowType() == Qt::Popup)
            continue;
        if (shown)
            return nullptr;
        shown = w;
    }
    return shown;
}

void MessageBoxes::show(const QString& text, QWidget* over)
{
    present(Icon::None, text, over);
}

void MessageBoxes::showError(const QString& text, QWidget* over)
{
    present(Icon::Stop, text, over);
}

void MessageBoxes::setHookForTesting(std::function<void(const Shown&)> newHook)
{
    hook = std::move(newHook);
}
