#pragma once

#include <QColor>
#include <QStyledItemDelegate>
#include <functional>

// How a data cell of the message grid is painted: read messages black and
// regular, unread ones red and bold, on stripes by position in the list.
struct RowLook {
    QColor text;
    bool bold = false;
    QColor background;
};

// recNo counts from 1 in the list as filtered; the current row stands out.
RowLook rowLookFor(qint64 numAccesos, int recNo, bool current);

// Where a data cell writes its text, inside the cell's lines.
QRect cellTextArea(const QRect& cell);

// The cell's whole text when the painted cell shows it cut (`font` is the
// one it is written in), else the empty text.
QString cutText(const QString& text, const QFont& font, const QRect& cell);

// Hands the painting of each cell to the window's handler. A cell whose
// model gives no tooltip of its own has its whole text as the tooltip when
// it shows the text cut.
class RejaDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using Painter = std::function<void(QPainter*, const QStyleOptionViewItem&, const QModelIndex&)>;
    RejaDelegate(Painter painter, QObject* parent)
        : QStyledItemDelegate(parent), m_painter(std::move(painter))
    {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        m_painter(painter, option, index);
    }

    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

private:
    Painter m_painter;
};
