#pragma once

#include "remote/Filter.h"
#include "remote/RowStore.h"
#include "wire/DataType.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVector>
#include <functional>
#include <memory>
#include <optional>

namespace remote {

class Connection;
class ClientDataSet;

struct FieldDef {
    QString name;
    DataType type = DataType::WideString;
    int size = 0;
    bool required = false;
    bool readOnly = false;
    bool calculated = false; // filled on the client by the calculation hook
};

// One field of a dataset; its value is that of the current row.
class Field {
public:
    Field(ClientDataSet& dataSet, const FieldDef& def, int column)
        : m_dataSet(dataSet), m_def(def), m_column(column)
    {}

    const QString& name() const { return m_def.name; }
    const FieldDef& def() const { return m_def; }
    int column() const { return m_column; }

    QVariant value() const;
    bool isNull() const;
    QString asString() const;
    qint32 asInteger() const;
    qint64 asLargeInt() const;
    bool asBoolean() const;
    QDateTime asDateTime() const;
    QByteArray asBytes() const;

    // The text a view shows: the value with the field's display format.
    QString displayText() const { return displayText(value()); }
    QString displayText(const QVariant& value) const;
    void setDisplayFormat(const QString& format) { m_displayFormat = format; }

    // Only calculated fields are written, by the calculation hook.
    void setValue(const QVariant& value);

    // Writes a blob's bytes to a file, whole or not at all; throws
    // remote::Error when it cannot. A document that arrived into a file is
    // moved there instead of copied.
    void saveToFile(const QString& path) const;

private:
    ClientDataSet& m_dataSet;
    FieldDef m_def;
    int m_column;
    QString m_displayFormat;
};

// A read-only client dataset over one provider of the server: opening fetches
// every row at once; filtering is local. Views follow it through its signals.
class ClientDataSet : public QObject {
    Q_OBJECT
public:
    ClientDataSet(Connection& connection, const QString& providerName, QObject* parent = nullptr);
    ~ClientDataSet() override;

    const QString& providerName() const { return m_provider; }

    // Persistent fields, checked against what the provider delivers. A
    // dataset without them takes whatever fields arrive.
    Field* addField(const FieldDef& def);
    void setKeyField(const QString& name) { m_keyField = name; }
    void setCalcFieldsHook(std::function<void(ClientDataSet&)> hook) { m_calcHook = std::move(hook); }

    // Opening an open dataset fetches nothing.
    void open();
    void close();
    bool active() const { return m_active; }
    void setActive(bool active) { active ? open() : close(); }

    // Fetches anew and keeps the current record: the same key when it is
    // still listed, else the same row number.
    void refresh();

    // Rows as currently filtered; row numbers count from 1.
    int recordCount() const { return int(m_visible.size()); }
    bool isEmpty() const { return m_visible.isEmpty(); }
    int recNo() const { return m_current + 1; }
    void setRecNo(int recNo);
    void first() { setRecNo(1); }
    void next() { setRecNo(recNo() + 1); }
    bool eof() const { return m_current < 0 || m_current >= recordCount() - 1; }

    QList<Field*> fields() const;
    Field* findField(const QString& name) const;
    Field* fieldByName(const QString& name) const; // throws when missing

    // The value of a column in a listed row (0-based), for views.
    QVariant valueAt(int row, int column) const;

    // Documents that arrive in pieces are written into a file in this folder
    // (by default the system's temporary folder), so that saving them where
    // they belong is a rename. The folder is asked for at each fetch.
    void setBlobFolder(std::function<QString()> folder) { m_blobFolder = std::move(folder); }
    // Told how far a document that arrives in pieces has come, whenever
    // another hundredth of it is in.
    using ProgressHook = std::function<void(qint64 received, qint64 total)>;
    void setProgressHook(ProgressHook hook) { m_progressHook = std::move(hook); }

    // Filtering: the text is compiled when filtering is on; a bad text throws
    // and leaves the rows as they were.
    const QString& filter() const { return m_filterText; }
    void setFilter(const QString& text);
    bool filtered() const { return m_filtered; }
    void setFiltered(bool on);

signals:
    // The rows were replaced: opened, closed, refreshed or filtered.
    void rowsReset();
    // The current row or its data changed (after rowsReset too).
    void dataChanged();

private:
    friend class Field;
    class Loader;
    int currentRow() const;
    QVariant currentValue(int column) const;
    void setCurrentValue(int column, const QVariant& value);
    void load(bool keepPosition);
    void runCalcHook();
    int rowWithKey(int keyColumn, const QVariant& key) const;
    void applyFilter();
    void refilter();
    void changeFilter(const QString& text, bool on);
    Filter compileFilter(const QString& text) const;
    int columnOf(const QString& name) const;
    static int columnIn(const QList<std::shared_ptr<Field>>& fields, const QString& name);

    Connection& m_connection;
    QString m_provider;
    QList<std::shared_ptr<Field>> m_fields;
    bool m_dynamicFields = true;
    QString m_keyField;
    std::function<void(ClientDataSet&)> m_calcHook;

    std::function<QString()> m_blobFolder;
    ProgressHook m_progressHook;

    bool m_active = false;
    RowStore m_rows;
    QVector<int> m_visible; // rows that pass the filter
    int m_current = -1;     // index into m_visible
    int m_calcRow = -1;     // the row the calculation hook works on
    QString m_filterText;
    bool m_filtered = false;
    std::optional<Filter> m_filter;
};

// The link between a dataset and the views bound to it.
class DataSource : public QObject {
    Q_OBJECT
public:
    explicit DataSource(ClientDataSet* dataSet = nullptr, QObject* parent = nullptr);
    void setDataSet(ClientDataSet* dataSet);
    ClientDataSet* dataSet() const { return m_dataSet; }

signals:
    void dataChanged();

private:
    ClientDataSet* m_dataSet = nullptr;
};

} // namespace remote
