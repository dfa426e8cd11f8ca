#pragma once

#include <QLineEdit>

// The login window's edit box: text centred, flat with a soft bevel, and its
// hint shown while the box is empty, also while it has the focus (Qt hides
// the hint of a centred box that has the focus).
class CentredEdit : public QLineEdit {
    Q_OBJECT
public:
    CentredEdit(QWidget* parent, const QString& name, const QRect& geometry, const QString& hint);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void paintHint(QPainter& painter);
    void paintBevel(QPainter& painter);
};
