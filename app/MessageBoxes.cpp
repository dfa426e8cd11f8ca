#include "app/MessageBoxes.h"

#include <QApplication>
#include <QMessageBox>

namespace {

std::function<void(const MessageBoxes::Shown&)> hook;

void present(MessageBoxes::Icon icon, const QString& text)
{
    const QString caption = QGuiApplication::applicationDisplayName();
    if (hook) {
        hook({caption, icon, text});
        return;
    }
    QMessageBox box(icon == MessageBoxes::Icon::Stop ? QMessageBox::Critical : QMessageBox::NoIcon, caption,
                    text, QMessageBox::Ok, QApplication::activeWindow());
    box.exec();
}

} // namespace

void MessageBoxes::show(const QString& text)
{
    present(Icon::None, text);
}

void MessageBoxes::showError(const QString& text)
{
    present(Icon::Stop, text);
}

void MessageBoxes::setHookForTesting(std::function<void(const Shown&)> newHook)
{
    hook = std::move(newHook);
}
