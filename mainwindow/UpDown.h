#pragma once

#include <QWidget>

class QToolButton;

// A small stepper: an up and a down arrow over a position range. A step is
// raised only when the position really moves.
class UpDown : public QWidget {
    Q_OBJECT
public:
    enum class Button { Up, Down };

    UpDown(QWidget* parent, const QString& name, int position, int minimum = 8, int maximum = 30);

    int position() const { return m_position; }
    void stepUp() { step(+1); }
    void stepDown() { step(-1); }

signals:
    void clicked(UpDown::Button button);

private:
    void step(int delta);
    int m_position;
    int m_minimum;
    int m_maximum;
};
