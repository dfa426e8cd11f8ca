/*
 * Draws a flat edit box with centred text. The style's frame is off and the base takes the
 * button-face colour. Each paint runs Qt's own painting first, then the hint when the box is empty
 * and focused, then a one-pixel bevel last so nothing covers it.
 */
#include "login/CentredEdit.h"

#include <QPainter>

namespace {

const QColor bevelDark(0x8c, 0x8c, 0x8c);
const QColor bevelLight(0xb4, 0xb4, 0xb4);

} // namespace

CentredEdit::CentredEdit(QWidget* parent, const QString& name, const QRect& geometry, const QString& hint)
    : QLineEdit(parent)
{
    setObjectName(name);
    setGeometry(geometry);
    setAlignment(Qt::AlignCenter);
    setPlaceholderText(hint);
    // No frame of the style: the bevel is ours, on the button-face colour.
    setFrame(false);
    // One pixel on each side keeps the text off the bevel. paintHint removes these same margins,
    // so the hint and the typed text sit in one place.
    setTextMargins(1, 1, 1, 1);
    QPalette p = palette();
    p.setColor(QPalette::Base, p.color(QPalette::Button));
    setPalette(p);
}

void CentredEdit::paintEvent(QPaintEvent* event)
{
    QLineEdit::paintEvent(event);
    QPainter painter(this);
    if (text().isEmpty() && hasFocus())
        paintHint(painter);
    paintBevel(painter);
}

void CentredEdit::paintHint(QPainter& painter)
{
    if (placeholderText().isEmpty())
        return;
    painter.setPen(palette().color(QPalette::PlaceholderText));
    painter.drawText(rect().marginsRemoved(textMargins()), Qt::AlignCenter, placeholderText());
}

void CentredEdit::paintBevel(QPainter& painter)
{
    const QRect r = rect().adjusted(0, 0, -1, -1);
    painter.setPen(bevelLight);
    painter.drawLine(r.bottomLeft(), r.bottomRight());
    painter.drawLine(r.topRight(), r.bottomRight());
    painter.setPen(bevelDark);
    // Dark on the top and left, light on the bottom and right: the box reads as sunken.
    painter.drawLine(r.topLeft(), r.topRight());
    painter.drawLine(r.topLeft(), r.bottomLeft());
}
