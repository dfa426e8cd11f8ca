#include "remote/ClientDataSet.h"

#include "remote/Connection.h"
#include "remote/Error.h"

#include <QLocale>
#include <QSaveFile>

namespace remote {

// ---- Field ----

QVariant Field::value() const
{
    return m_dataSet.currentValue(m_column);
}

QString Field::asString() const
{
    const QVariant v = value();
    if (v.isNull())
        return QString();
    if (m_def.type == DataType::Timestamp)
        return displayText(v);
    return v.toString();
}

qint32 Field::asInteger() const
{
    return coerce(DataType::Integer, value()).toInt();
}

qint64 Field::asLargeInt() const
{
    return coerce(DataType::LargeInt, value()).toLongLong();
}

bool Field::asBoolean() const
{
    return value().toBool();
}

QDateTime Field::asDateTime() const
{
    return value().toDateTime().toLocalTime();
}

QByteArray Field::asBytes() const
{
    return value().toByteArray();
}

QString Field::displayText(const QVariant& v) const
{
    if (v.isNull())
        return QString();
    switch (m_def.type) {
    case DataType::Timestamp: {
        const QDateTime local = v.toDateTime().toLocalTime();
        return m_displayFormat.isEmpty() ? QLocale().toString(local, QLocale::ShortFormat)
                                         : local.toString(m_displayFormat);
    }
    case DataType::Blob:
        return QStringLiteral("(BLOB)");
    case DataType::Boolean:
        return v.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    default:
        return v.toString();
    }
}

void Field::setValue(const QVariant& v)
{
    if (!m_def.calculated)
        throw Error(QStringLiteral("Field '%1' cannot be modified").arg(m_def.name));
    m_dataSet.setCurrentValue(m_column, coerce(m_def.type, v));
}

void Field::saveToFile(const QString& path) const
{
    const QByteArray bytes = asBytes();
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw Error(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
}

// ---- ClientDataSet ----

ClientDataSet::ClientDataSet(Connection& connection, const QString& providerName, QObject* parent)
    : QObject(parent), m_connection(connection), m_provider(providerName)
{}

ClientDataSet::~ClientDataSet() = default;

Field* ClientDataSet::addField(const FieldDef& def)
{
    if (m_dynamicFields) {
        m_fields.clear();
        m_dynamicFields = false;
    }
    m_fields.append(std::make_shared<Field>(*this, def, int(m_fields.size())));
    return m_fields.last().get();
}

QList<Field*> ClientDataSet::fields() const
{
    QList<Field*> list;
    for (const auto& f : m_fields)
        list.append(f.get());
    return list;
}

Field* ClientDataSet::findField(const QString& name) const
{
    const int column = columnOf(name);
    return column >= 0 ? m_fields[column].get() : nullptr;
}

Field* ClientDataSet::fieldByName(const QString& name) const
{
    if (Field* f = findField(name))
        return f;
    throw Error(QStringLiteral("%1: Field '%2' not found").arg(m_provider, name));
}

int ClientDataSet::columnOf(const QString& name) const
{
    return columnIn(m_fields, name);
}

int ClientDataSet::columnIn(const QList<std::shared_ptr<Field>>& fields, const QString& name)
{
    for (const auto& f : fields) {
        if (f->name().compare(name, Qt::CaseInsensitive) == 0)
            return f->column();
    }
    return -1;
}

const QVariant& ClientDataSet::valueAt(int row, int column) const
{
    return m_rows[m_visible[row]][column];
}

QVariant ClientDataSet::currentValue(int column) const
{
    const int row = m_calcRow >= 0 ? m_calcRow : (m_current >= 0 ? m_visible[m_current] : -1);
    if (row < 0 || column < 0 || column >= m_rows[row].size())
        return QVariant();
    return m_rows[row][column];
}

void ClientDataSet::setCurrentValue(int column, const QVariant& value)
{
    const int row = m_calcRow >= 0 ? m_calcRow : (m_current >= 0 ? m_visible[m_current] : -1);
    if (row >= 0)
        m_rows[row][column] = value;
}

void ClientDataSet::open()
{
    if (m_active)
        return;
    load(false);
}

void ClientDataSet::close()
{
    if (!m_active)
        return;
    m_active = false;
    m_rows.clear();
    m_visible.clear();
    m_current = -1;
    emit rowsReset();
    emit dataChanged();
}

void ClientDataSet::refresh()
{
    if (!m_active)
        throw Error(QStringLiteral("%1: Cannot refresh a closed dataset").arg(m_provider));
    load(true);
}

// Fetches the provider's rows and maps them onto our fields. Nothing changes
// when the fetch or the mapping fails.
void ClientDataSet::load(bool keepPosition)
{
    const protocol::RowSet set = m_connection.fetch(m_provider);

    QList<std::shared_ptr<Field>> fields = m_fields;
    if (m_dynamicFields) {
        fields.clear();
        for (const protocol::FieldDescriptor& d : set.fields)
            fields.append(std::make_shared<Field>(
                *this, FieldDef{d.name, d.type, d.size, d.required, d.readOnly, false}, int(fields.size())));
    }
    // Which delivered column fills each of our fields, -1 for calculated ones.
    QVector<int> source(fields.size(), -1);
    for (const auto& f : fields) {
        if (f->def().calculated)
            continue;
        int found = -1;
        for (int i = 0; i < set.fields.size(); ++i) {
            if (set.fields[i].name.compare(f->name(), Qt::CaseInsensitive) == 0)
                found = i;
        }
        if (found < 0)
            throw Error(QStringLiteral("%1: Field '%2' not found").arg(m_provider, f->name()));
        if (!isCompatible(f->def().type, set.fields[found].type))
            throw Error(
                QStringLiteral("%1: Type mismatch for field '%2', expecting: %3 actual: %4")
                    .arg(m_provider, f->name(), typeName(f->def().type), typeName(set.fields[found].type)));
        source[f->column()] = found;
    }

    QVector<QVector<QVariant>> rows;
    rows.reserve(set.rows.size());
    for (const QCborValue& wireRow : set.rows) {
        const QCborArray values = wireRow.toArray();
        QVector<QVariant> row(fields.size());
        for (int c = 0; c < fields.size(); ++c) {
            if (source[c] < 0)
                continue;
            const DataType delivered = set.fields[source[c]].type;
            row[c] = fromWire(delivered, values.at(source[c]));
            if (delivered != fields[c]->def().type)
                row[c] = coerce(fields[c]->def().type, row[c]);
        }
        rows.append(std::move(row));
    }

    // The key of the current record, to find it again after a refresh.
    const int keyColumn = m_keyField.isEmpty() ? -1 : columnOf(m_keyField);
    const QVariant oldKey = keepPosition && keyColumn >= 0 ? currentValue(keyColumn) : QVariant();
    const int oldRecNo = keepPosition ? recNo() : 1;

    // The fields may be new: the filter is compiled against them before
    // anything changes.
    std::optional<Filter> filter;
    if (m_filtered)
        filter =
            Filter::compile(m_filterText, [&fields](const QString& name) { return columnIn(fields, name); });

    m_fields = fields;
    m_filter = std::move(filter);
    m_rows = std::move(rows);
    m_active = true;
    if (m_calcHook) {
        for (m_calcRow = 0; m_calcRow < m_rows.size(); ++m_calcRow)
            m_calcHook(*this);
        m_calcRow = -1;
    }
    applyFilter();

    m_current = m_visible.isEmpty() ? -1 : std::clamp(oldRecNo, 1, int(m_visible.size())) - 1;
    if (!oldKey.isNull()) {
        for (int i = 0; i < m_visible.size(); ++i) {
            if (m_rows[m_visible[i]][keyColumn] == oldKey) {
                m_current = i;
                break;
            }
        }
    }
    emit rowsReset();
    emit dataChanged();
}

void ClientDataSet::applyFilter()
{
    m_visible.clear();
    m_visible.reserve(m_rows.size());
    for (int i = 0; i < m_rows.size(); ++i) {
        if (!m_filtered || !m_filter || m_filter->matches(m_rows[i]))
            m_visible.append(i);
    }
}

void ClientDataSet::setRecNo(int recNo)
{
    if (m_visible.isEmpty())
        return;
    const int index = std::clamp(recNo, 1, int(m_visible.size())) - 1;
    if (index == m_current)
        return;
    m_current = index;
    emit dataChanged();
}

void ClientDataSet::setFilter(const QString& text)
{
    if (text != m_filterText)
        changeFilter(text, m_filtered);
}

void ClientDataSet::setFiltered(bool on)
{
    if (on != m_filtered)
        changeFilter(m_filterText, on);
}

// Compiles before it changes anything, so that a bad text leaves the rows as
// they were.
void ClientDataSet::changeFilter(const QString& text, bool on)
{
    std::optional<Filter> compiled;
    if (on)
        compiled = compileFilter(text);
    const bool listChanges = on || m_filtered;
    m_filterText = text;
    m_filtered = on;
    m_filter = std::move(compiled);
    if (listChanges)
        refilter();
}

Filter ClientDataSet::compileFilter(const QString& text) const
{
    return Filter::compile(text, [this](const QString& name) { return columnOf(name); });
}

// Lists the rows that pass the filter; the current record stays current when
// it passes, else the first row becomes current.
void ClientDataSet::refilter()
{
    if (!m_active)
        return;
    const int currentRow = m_current >= 0 ? m_visible[m_current] : -1;
    applyFilter();
    m_current = m_visible.isEmpty() ? -1 : 0;
    for (int i = 0; i < m_visible.size(); ++i) {
        if (m_visible[i] == currentRow)
            m_current = i;
    }
    emit rowsReset();
    emit dataChanged();
}

// ---- DataSource ----

DataSource::DataSource(ClientDataSet* dataSet, QObject* parent) : QObject(parent)
{
    setDataSet(dataSet);
}

void DataSource::setDataSet(ClientDataSet* dataSet)
{
    if (m_dataSet)
        disconnect(m_dataSet, nullptr, this, nullptr);
    m_dataSet = dataSet;
    if (m_dataSet)
        connect(m_dataSet, &ClientDataSet::dataChanged, this, &DataSource::dataChanged);
}

} // namespace remote
