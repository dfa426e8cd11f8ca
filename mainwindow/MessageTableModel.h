#pragma once

#include <QAbstractTableModel>
#include <QList>

namespace remote {
class ClientDataSet;
class Field;
} // namespace remote

// The rows of a dataset as its current filter lists them, one column per
// field. Nothing is copied: the view reads the dataset's rows, so a mailbox of
// any size costs only what is painted.
class MessageTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // The row's access count, for the row painting.
    static constexpr int NumAccesosRole = Qt::UserRole + 1;

    struct Column {
        remote::Field* field;
        QString title;
        // The field whose whole text is the column's tooltip, when the column
        // shows less of it (the subject in its short column).
        remote::Field* toolTip = nullptr;
    };

    MessageTableModel(remote::ClientDataSet& dataSet, const QList<Column>& columns, remote::Field* numAccesos,
                      QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    remote::ClientDataSet& m_dataSet;
    QList<Column> m_columns;
    remote::Field* m_numAccesos;
};
