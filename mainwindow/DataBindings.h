#pragma once

#include <QList>
#include <QObject>
#include <functional>

class QLineEdit;
class QPlainTextEdit;

namespace remote {
class DataSource;
class Field;
} // namespace remote

// Data-aware controls: each shows a field of the current row and follows the
// data source. None of them can change the data.
class DataBindings : public QObject {
    Q_OBJECT
public:
    DataBindings(remote::DataSource& source, QObject* parent);

    void bind(QLineEdit* edit, remote::Field* field);
    void bind(QPlainTextEdit* memo, remote::Field* field);
    // Any other control: the updater reads the field itself.
    void bind(std::function<void()> updater);

    void refresh();

private:
    QList<std::function<void()>> m_updaters;
};
