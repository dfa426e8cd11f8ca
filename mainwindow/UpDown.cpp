/*
 * Builds a stepper from two auto-repeating arrow buttons stacked with no margins. Each click calls
 * step, which moves the position by one within the minimum and maximum and emits clicked only when
 * the position changed.
 */
#include "mainwindow/UpDown.h"

#include <QToolButton>
#include <QVBoxLayout>

UpDown::UpDown(QWidget* parent, const QString& name, int position, int minimum, int maximum)
    : QWidget(parent), m_position(position), m_minimum(minimum), m_maximum(maximum)
{
    setObjectName(name);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (const auto& [arrow, delta] : {std::pair{Qt::UpArrow, +1}, std::pair{Qt::DownArrow, -1}}) {
        auto* button = new QToolButton(this);
        button->setArrowType(arrow);
        button->setAutoRepeat(true);
        // Clicking leaves keyboard focus where it was.
        button->setFocusPolicy(Qt::NoFocus);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        // With name "size" the buttons are named "sizeUp" and "sizeDown".
        button->setObjectName(name + (delta > 0 ? QStringLiteral("Up") : QStringLiteral("Down")));
        connect(button, &QToolButton::clicked, this, [this, d = delta] { step(d); });
        layout->addWidget(button);
    }
}

void UpDown::step(int delta)
{
    const int next = m_position + delta;
    // At the edge the step is dropped without a signal, e.g. position 30 with maximum 30 ignores
    // Up.
    if (next < m_minimum || next > m_maximum)
        return;
    m_position = next;
    emit clicked(delta > 0 ? Button::Up : Button::Down);
}
