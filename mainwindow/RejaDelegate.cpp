/*
 * Chooses how a message-grid cell is coloured and weighted, and gives a cell its whole text as a
 * tooltip when the cell's width cuts that text off.
 */
#include "mainwindow/RejaDelegate.h"

#include "mainwindow/MessageTableModel.h"
#include "mainwindow/Theme.h"

#include <QAbstractItemView>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QToolTip>

RowLook rowLookFor(qint64 numAccesos, int recNo, bool current)
{
    RowLook look;
    // A message counts as read once it has been accessed at least once; with 0 accesses it is
    // drawn red and bold.
    const bool read = numAccesos > 0;
    look.text = read ? Theme::windowText : Theme::red;
    look.bold = !read;
    // The current row overrides the stripes; otherwise odd recNo gives oddRow and even gives
    // evenRow, e.g. 1 is odd and 2 is even.
    if (current)
        look.background = Theme::currentRow;
    else
        look.background = recNo % 2 == 1 ? Theme::oddRow : Theme::evenRow;
    return look;
}

QRect cellTextArea(const QRect& cell)
{
    return cell.adjusted(2, 0, -2, 0);
}

QString cutText(const QString& text, const QFont& font, const QRect& cell)
{
    // A 100-pixel cell leaves 96 pixels for text, so text 97 pixels wide comes back whole and text
    // 96 wide comes back empty.
    return QFontMetrics(font).horizontalAdvance(text) > cellTextArea(cell).width() ? text : QString();
}

bool RejaDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                             const QModelIndex& index)
{
    // A tooltip the model gives itself wins, and events other than tooltips go to the base class.
    if (event->type() != QEvent::ToolTip || !index.isValid() || index.data(Qt::ToolTipRole).isValid())
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    QFont font = option.font;
    // Only the bold flag affects the text's width, and it depends on numAccesos alone, so the row
    // number and current flag passed here change nothing.
    font.setBold(rowLookFor(index.data(MessageTableModel::NumAccesosRole).toLongLong(), 1, false).bold);
    const QString whole = cutText(index.data().toString(), font, option.rect);
    // Empty means the text fits, so any tooltip still showing is hidden.
    if (whole.isEmpty())
        QToolTip::hideText();
    else
        QToolTip::showText(event->globalPos(), whole, view->viewport(), option.rect);
    // Returns true in both cases, so the base class never adds a tooltip of its own.
    return true;
}
