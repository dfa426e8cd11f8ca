/*
 * Keeps a provider's rows on the client as a current record, an optional filter and typed fields.
 * load passes a Loader to the connection's fetch; the Loader builds a new RowStore, turning
 * streamed cells into temporary files, and it replaces the old store only after the whole answer
 * has arrived. Next, the calculation hook runs once per row, and applyFilter lists the row-store
 * indexes that pass into m_visible. m_current is a position in m_visible, and each Field reads and
 * writes the current row through its column. DataSource forwards dataChanged from whichever data
 * set it is given.
 */
#include "remote/ClientDataSet.h"

#include "remote/Connection.h"
#include "wire/Error.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QSaveFile>
#include <QTemporaryFile>

#include <sys/stat.h>

namespace remote {

// ---- Field ----

QVariant Field::value() const
{
    return m_dataSet.currentValue(m_column);
}

bool Field::isNull() const
{
    // With no current record the field counts as null.
    const int row = m_dataSet.currentRow();
    return row < 0 || m_dataSet.m_rows.isNull(row, m_column);
}

QString Field::asString() const
{
    const QVariant v = value();
    if (v.isNull())
        return QString();
    // A timestamp is shown the same way as its display text rather than through
    // QVariant::toString.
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
        // An empty display format falls back to the locale's short date and time.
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
    // Only calculated fields accept values, and the value is first coerced to the field's type.
    if (!m_def.calculated)
        throw Error(QStringLiteral("El campo '%1' no se puede modificar").arg(m_def.name));
    // While runCalcHook is running, the current row is the one being calculated, not the one
    // shown.
    m_dataSet.setCurrentValue(m_column, coerce(m_def.type, v));
}

void Field::saveToFile(const QString& path) const
{
    const int row = m_dataSet.currentRow();
    if (row >= 0) {
        // A cell backed by a spooled file goes through that file's moveTo, which skips reading the
        // bytes into memory.
        if (const std::shared_ptr<BlobFile> file = m_dataSet.m_rows.file(row, m_column))
            return file->moveTo(path);
    }
    const QByteArray bytes = asBytes();
    QSaveFile file(path);
    // QSaveFile writes the whole file only on commit, so a failed write leaves no partial file at
    // path.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw Error(QStringLiteral("No se puede escribir %1: %2").arg(path, file.errorString()));
}

// ---- ClientDataSet ----

ClientDataSet::ClientDataSet(Connection& connection, const QString& providerName, QObject* parent)
    : QObject(parent), m_connection(connection), m_provider(providerName)
{}

ClientDataSet::~ClientDataSet() = default;

Field* ClientDataSet::addField(const FieldDef& def)
{
    // The first field added after a fetch that made its own fields throws those away and starts a
    // new list.
    if (m_dynamicFields) {
        m_fields.clear();
        m_dynamicFields = false;
    }
    // A field's column is its position in m_fields, and findField indexes m_fields by column on
    // that basis.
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
    throw Error(QStringLiteral("%1: no existe el campo '%2'").arg(m_provider, name));
}

int ClientDataSet::columnOf(const QString& name) const
{
    return columnIn(m_fields, name);
}

int ClientDataSet::columnIn(const QList<std::shared_ptr<Field>>& fields, const QString& name)
{
    for (const auto& f : fields) {
        // Names match ignoring case, and the first match wins.
        if (f->name().compare(name, Qt::CaseInsensitive) == 0)
            return f->column();
    }
    return -1;
}

QVariant ClientDataSet::valueAt(int row, int column) const
{
    // row is a listed position, mapped through m_visible to the row store.
    return m_rows.value(m_visible[row], column);
}

int ClientDataSet::currentRow() const
{
    // During the calculation hook, m_calcRow takes the place of the listed current record.
    if (m_calcRow >= 0)
        return m_calcRow;
    return m_current >= 0 ? m_visible[m_current] : -1;
}

QVariant ClientDataSet::currentValue(int column) const
{
    const int row = currentRow();
    // With no current row or a column out of range, the result is an invalid QVariant.
    if (row < 0 || column < 0 || column >= m_rows.columnCount())
        return QVariant();
    return m_rows.value(row, column);
}

void ClientDataSet::setCurrentValue(int column, const QVariant& value)
{
    const int row = currentRow();
    if (row >= 0)
        m_rows.setCalculated(row, column, value);
}

void ClientDataSet::open()
{
    if (m_active)
        return;
    // Opening an open data set does nothing; refresh is what fetches again.
    load(false);
}

void ClientDataSet::close()
{
    if (!m_active)
        return;
    m_active = false;
    // Closing drops the rows but keeps the fields and the filter.
    m_rows = RowStore();
    m_visible.clear();
    m_current = -1;
    emit rowsReset();
    emit dataChanged();
}

void ClientDataSet::refresh()
{
    if (!m_active)
        throw Error(QStringLiteral("%1: no se puede refrescar un conjunto de datos cerrado").arg(m_provider));
    load(true);
}

// Receives a fetch: maps the delivered fields onto ours and stores the cells
// in a new row store, which replaces the old one only once the whole answer
// is in.
class ClientDataSet::Loader : public protocol::RowSink {
public:
    explicit Loader(ClientDataSet& dataSet) : m_dataSet(dataSet) {}

    QList<std::shared_ptr<Field>> fields;
    RowStore rows;

    void beginRows(const QList<protocol::FieldDescriptor>& delivered) override
    {
        // Declared fields are kept as they are. With dynamic fields, one non-calculated field is
        // made per delivered descriptor, in delivered order.
        fields = m_dataSet.m_fields;
        if (m_dataSet.m_dynamicFields) {
            fields.clear();
            for (const protocol::FieldDescriptor& d : delivered)
                fields.append(std::make_shared<Field>(
                    m_dataSet, FieldDef{d.name, d.type, d.size, d.required, d.readOnly, false},
                    int(fields.size())));
        }
        // Which of our columns each delivered one fills, -1 for none.
        m_target = QVector<int>(delivered.size(), -1);
        // Every field gets a column in the new store, calculated ones included, but only
        // non-calculated fields are matched to a delivered field. If a name is delivered twice,
        // the later one is used.
        for (const auto& f : std::as_const(fields)) {
            rows.addColumn(f->def().type, f->def().calculated);
            if (f->def().calculated)
                continue;
            int found = -1;
            for (int i = 0; i < delivered.size(); ++i) {
                if (delivered[i].name.compare(f->name(), Qt::CaseInsensitive) == 0)
                    found = i;
            }
            const QString& provider = m_dataSet.m_provider;
            if (found < 0)
                throw Error(QStringLiteral("%1: no existe el campo '%2'").arg(provider, f->name()));
            if (!isCompatible(f->def().type, delivered[found].type))
                throw Error(
                    QStringLiteral("%1: tipo incorrecto en el campo '%2'; se esperaba %3 y llegó %4")
                        .arg(provider, f->name(), typeName(f->def().type), typeName(delivered[found].type)));
            // A delivered field that no field asks for keeps -1, and store drops its cells.
            m_target[found] = f->column();
        }
    }

    // m_cell counts the delivered cells of the row, so each one finds its target by position.
    void beginRow() override { m_cell = 0; }
    void null() override
    {
        store([&](int c) { rows.appendNull(c); });
    }
    void integer(qint64 value) override
    {
        store([&](int c) { rows.appendInteger(c, value); });
    }
    // Booleans are stored as integers, 1 or 0.
    void boolean(bool value) override { integer(value ? 1 : 0); }
    void text(QByteArrayView utf8) override
    {
        store([&](int c) { rows.appendText(c, utf8); });
    }
    void bytes(QByteArrayView bytes) override
    {
        store([&](int c) { rows.appendBytes(c, bytes); });
    }

    void beginStreamed(qint64 size) override
    {
        // A streamed cell takes a delivered position like any other cell, but a file is spooled
        // even when that position is unmapped, so its bytes still have somewhere to go.
        const int target = m_target[m_cell++];
        auto file = std::make_unique<QTemporaryFile>(spoolTemplate());
        // Once the file is open, the umask is read by setting it to zero and setting it back, and
        // the file is given 0666 minus that mask; e.g. with mask 022 the file gets 0644.
        if (!file->open())
            throw Error(
                QStringLiteral("No se puede escribir %1: %2").arg(file->fileTemplate(), file->errorString()));
        // Saved documents get the permissions of any file the user creates.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(file->handle(), 0666 & ~mask);
        // m_streamed works as a queue: streamedBytes writes to its first entry, and endStreamed
        // takes that entry off.
        m_streamed.append({size, 0, file.get()});
        auto blob = std::make_shared<BlobFile>(std::move(file));
        if (target >= 0) {
            m_pendingFiles.append(blob);
            m_fileTargets.append(target);
        }
        m_keep.append(blob);
        // The missing third argument is 0, so the start is always reported, as long as there is a
        // hook and the size is above zero.
        progress(0, size);
    }

    void streamedBytes(QByteArrayView bytes) override
    {
        Streamed& s = m_streamed.first();
        if (s.file->write(bytes.data(), bytes.size()) != bytes.size())
            throw Error(
                QStringLiteral("No se puede escribir %1: %2").arg(s.file->fileName(), s.file->errorString()));
        // Progress is reported only when the whole percentage changes; with a size of 1000, going
        // from 5 to 15 bytes moves from 0% to 1% and is reported.
        progress(s.received, s.size, s.received + bytes.size());
        s.received += bytes.size();
    }

    void endStreamed() override
    {
        Streamed s = m_streamed.takeFirst();
        if (!s.file->flush())
            throw Error(
                QStringLiteral("No se puede escribir %1: %2").arg(s.file->fileName(), s.file->errorString()));
        s.file->close();
    }

    void endRow() override
    {
        // Streamed cells hold their file from the start; their bytes follow.
        for (const std::shared_ptr<BlobFile>& file : std::as_const(m_pendingFiles))
            rows.appendFile(m_fileTargets.takeFirst(), file);
        m_pendingFiles.clear();
        rows.endRow();
    }

    void endRows(qint64) override {}

private:
    struct Streamed {
        qint64 size;
        qint64 received;
        QTemporaryFile* file;
    };

    template <typename Append> void store(Append&& append)
    {
        // Each cell consumes one delivered position, whether or not it is stored.
        const int target = m_target[m_cell++];
        if (target >= 0)
            append(target);
    }

    QString spoolTemplate() const
    {
        // The folder comes from the blob-folder hook when that hook gives an existing directory,
        // and from the temporary directory otherwise.
        QString folder = m_dataSet.m_blobFolder ? m_dataSet.m_blobFolder() : QString();
        if (folder.isEmpty() || !QFileInfo(folder).isDir())
            folder = QDir::tempPath();
        // QTemporaryFile fills in the XXXXXX part of the name.
        return QDir(folder).filePath(QStringLiteral(".tamarel-XXXXXX.part"));
    }

    void progress(qint64 before, qint64 total, qint64 after = 0)
    {
        if (!m_dataSet.m_progressHook || total <= 0)
            return;
        if (after == 0 || after * 100 / total != before * 100 / total)
            m_dataSet.m_progressHook(after, total);
    }

    ClientDataSet& m_dataSet;
    QVector<int> m_target;
    int m_cell = 0;
    QList<Streamed> m_streamed;
    QList<std::shared_ptr<BlobFile>> m_pendingFiles;
    QList<int> m_fileTargets;
    // m_keep holds every spooled file for the life of the loader, unmapped ones included.
    QList<std::shared_ptr<BlobFile>> m_keep;
};

// Fetches the provider's rows and maps them onto our fields. Nothing changes
// when the fetch or the mapping fails.
void ClientDataSet::load(bool keepPosition)
{
    Loader loader(*this);
    // The fetch fills only the local loader, so if it throws, the data set is left as it was.
    m_connection.fetch(m_provider, loader);

    // The key of the current record, to find it again after a refresh.
    const int keyColumn = m_keyField.isEmpty() ? -1 : columnOf(m_keyField);
    // The old key and position are read from the old fields and rows before these are replaced.
    const QVariant oldKey = keepPosition && keyColumn >= 0 ? currentValue(keyColumn) : QVariant();
    const int oldRecNo = keepPosition ? recNo() : 1;

    // The fields may be new: the filter is compiled against them before
    // anything changes.
    std::optional<Filter> filter;
    // The filter is compiled against the loader's new fields; if compiling throws, nothing has
    // changed yet.
    if (m_filtered)
        filter = Filter::compile(m_filterText,
                                 [&loader](const QString& name) { return columnIn(loader.fields, name); });

    m_fields = loader.fields;
    m_filter = std::move(filter);
    m_rows = std::move(loader.rows);
    m_active = true;
    runCalcHook();
    applyFilter();

    // The old position is kept where possible: for example, record 7 with only 5 rows listed
    // becomes position 4, the last one.
    m_current = m_visible.isEmpty() ? -1 : std::clamp(oldRecNo, 1, int(m_visible.size())) - 1;
    // If the old key is found among the listed rows, its position wins; otherwise the clamped
    // position stays.
    if (!oldKey.isNull()) {
        const int found = rowWithKey(keyColumn, oldKey);
        if (found >= 0)
            m_current = found;
    }
    emit rowsReset();
    emit dataChanged();
}

void ClientDataSet::runCalcHook()
{
    if (!m_calcHook)
        return;
    // m_calcRow makes each row current in turn for the hook and is set back to -1 afterwards.
    for (m_calcRow = 0; m_calcRow < m_rows.rowCount(); ++m_calcRow)
        m_calcHook(*this);
    m_calcRow = -1;
}

// The listed position of the row whose key is `key`, or -1.
int ClientDataSet::rowWithKey(int keyColumn, const QVariant& key) const
{
    // Keys are compared as 64-bit integers, and only listed rows are searched.
    const qint64 wanted = key.toLongLong();
    for (int i = 0; i < m_visible.size(); ++i) {
        const int row = m_visible[i];
        if (!m_rows.isNull(row, keyColumn) && m_rows.integer(row, keyColumn) == wanted)
            return i;
    }
    return -1;
}

void ClientDataSet::applyFilter()
{
    m_visible.clear();
    m_visible.reserve(m_rows.rowCount());
    for (int i = 0; i < m_rows.rowCount(); ++i) {
        // With filtering off, or with no compiled filter, every row is listed.
        if (!m_filtered || !m_filter ||
            m_filter->matches([this, i](int column) { return m_rows.value(i, column); }))
            m_visible.append(i);
    }
}

void ClientDataSet::setRecNo(int recNo)
{
    if (m_visible.isEmpty())
        return;
    // recNo counts from 1 and is clamped into range, so 0 selects the first record; no signal is
    // sent when the position does not change.
    const int index = std::clamp(recNo, 1, int(m_visible.size())) - 1;
    if (index == m_current)
        return;
    m_current = index;
    emit dataChanged();
}

void ClientDataSet::setFilter(const QString& text)
{
    // Setting the same text again is a no-op.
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
    // While filtering stays off, changing only the text leaves the list alone.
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
    // The current record is remembered as a row-store index, because listed positions move when
    // the list is rebuilt.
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
    // The connection to the old data set is cut first, so only the new one drives dataChanged.
    if (m_dataSet)
        disconnect(m_dataSet, nullptr, this, nullptr);
    m_dataSet = dataSet;
    if (m_dataSet)
        connect(m_dataSet, &ClientDataSet::dataChanged, this, &DataSource::dataChanged);
}

} // namespace remote
