#include "app/MessageBoxes.h"

#include <QApplication>
#include <QGridLayout>
#include <QMessageBox>
#include <QScreen>
#include <QSpacerItem>
#include <QWindow>

namespace {

std::function<void(const MessageBoxes::Shown&)> hook;

// Room for the caption beside the buttons that window managers put in a
// title bar: a box as narrow as its shortest text would show it cut.
constexpr int MinimumWidth = 240;

// The frame the window manager gave the last box: the best guess for the
// next one before it has its own.
QMargins lastFrame;

// A message box centred on the window it opens over (on the screen without
// one), frame included, as the person sees them; with a title and a close
// button only. Qt's own placement guesses the frame of a box it has not
// shown yet, which can leave a box half its height too high: the box is
// placed by a guess before it is shown, and again by its real frame as soon
// as the window manager has framed it.
class CentredBox : public QMessageBox {
public:
    CentredBox(Icon icon, const QString& caption, const QString& text, QWidget* owner)
        : QMessageBox(icon, caption, text, QMessageBox::Ok, owner,
                      Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
    {
        if (auto* grid = qobject_cast<QGridLayout*>(layout()))
            grid->addItem(new QSpacerItem(MinimumWidth, 0, QSizePolicy::Minimum, QSizePolicy::Minimum),
                          grid->rowCount(), 0, 1, grid->columnCount());
    }

protected:
    void showEvent(QShowEvent* event) override
    {
        QMessageBox::showEvent(event);
        const QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
        const QMargins guess = owner && !frameOf(owner).isNull() ? frameOf(owner) : lastFrame;
        centre(guess);
        if (QWindow* window = windowHandle())
            window->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        QWindow* window = windowHandle();
        if (watched == window && event->type() == QEvent::Expose && window->isExposed() && m_placing) {
            m_placing = false;
            lastFrame = window->frameMargins();
            centre(lastFrame);
        }
        return QMessageBox::eventFilter(watched, event);
    }

private:
    static QMargins frameOf(const QWidget* window)
    {
        return window->windowHandle() ? window->windowHandle()->frameMargins() : QMargins();
    }

    // Moves the box so that its frame's centre is the owner's frame's centre.
    void centre(const QMargins& frame)
    {
        const QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
        QRect area;
        if (owner)
            area = owner->frameGeometry();
        else if (const QScreen* shown = screen())
            area = shown->availableGeometry();
        else
            return;
        const QSize outer = size().grownBy(frame);
        const QPoint outerTopLeft =
            area.topLeft() + QPoint((area.width() - outer.width()) / 2, (area.height() - outer.height()) / 2);
        const QPoint clientTopLeft = outerTopLeft + QPoint(frame.left(), frame.top());
        if (clientTopLeft != geometry().topLeft())
            setGeometry(QRect(clientTopLeft, size()));
    }

    bool m_placing = true;
};

void present(MessageBoxes::Icon icon, const QString& text, QWidget* over)
{
    const QString caption = MessageBoxes::caption();
    QWidget* owner = over ? over->window() : MessageBoxes::ownerWindow();
    if (hook) {
        hook({caption, icon, text, owner});
        return;
    }
    CentredBox box(icon == MessageBoxes::Icon::Stop ? QMessageBox::Critical : QMessageBox::NoIcon, caption,
                   text, owner);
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
