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

// Hands the painting of each cell to the window's handler.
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

private:
    Painter m_painter;
};
