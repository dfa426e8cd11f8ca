/*
 * Serves the grid straight from the dataset: row count, cell text, alignment and tooltip are read
 * from it on each request. A replacement of the dataset's rows resets the whole model. A change of
 * current row repaints only the row header.
 */
#include "mainwindow/MessageTableModel.h"

#include "remote/ClientDataSet.h"

MessageTableModel::MessageTableModel(remote::ClientDataSet& dataSet, const QList<Column>& columns,
                                     remote::Field* numAccesos, QObject* parent)
    : QAbstractTableModel(parent), m_dataSet(dataSet), m_columns(columns), m_numAccesos(numAccesos)
{
    connect(&m_dataSet, &remote::ClientDataSet::rowsReset, this, [this] {
        beginResetModel();
        endResetModel();
    });
    // The current row moved: its indicator in the row header moves with it.
    connect(&m_dataSet, &remote::ClientDataSet::dataChanged, this,
            [this] { emit headerDataChanged(Qt::Vertical, 0, std::max(0, rowCount() - 1)); });
}

int MessageTableModel::rowCount(const QModelIndex& parent) const
{
    // An inactive dataset, or any child index, has no rows.
    return parent.isValid() || !m_dataSet.active() ? 0 : m_dataSet.recordCount();
}

int MessageTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_columns.size());
}

QVariant MessageTableModel::data(const QModelIndex& index, int role) const
{
    // A row beyond the dataset's count gets no data, so the dataset is never read outside its
    // rows.
    if (!index.isValid() || index.row() >= rowCount())
        return QVariant();
    const Column& column = m_columns[index.column()];
    const remote::Field* field = column.field;
    switch (role) {
    case Qt::DisplayRole:
        return field->displayText(m_dataSet.valueAt(index.row(), field->column()));
    case Qt::TextAlignmentRole: {
        const remote::DataType type = field->def().type;
        // Whole-number fields align right and everything else left, both centred vertically.
        const bool numeric = type == remote::DataType::Integer || type == remote::DataType::LargeInt ||
                             type == remote::DataType::AutoInc;
        return QVariant::fromValue(Qt::AlignVCenter | (numeric ? Qt::AlignRight : Qt::AlignLeft));
    }
    case Qt::ToolTipRole:
        return column.toolTip
                   ? column.toolTip->displayText(m_dataSet.valueAt(index.row(), column.toolTip->column()))
                   : QVariant();
    // Read from its own field, which needs no column of its own in the grid.
    case NumAccesosRole:
        return m_dataSet.valueAt(index.row(), m_numAccesos->column());
    default:
        return QVariant();
    }
}

QVariant MessageTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal)
        return role == Qt::DisplayRole && section < m_columns.size() ? QVariant(m_columns[section].title)
                                                                     : QVariant();
    // The row indicator: an arrow at the current row.
    if (role == Qt::DisplayRole)
        return section == m_dataSet.recNo() - 1 ? QStringLiteral("\u25B6") : QString();
    return QVariant();
}
