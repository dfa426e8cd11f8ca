/*
 * Keeps a dataset's rows column by column, and keeps documents either in memory or in a temporary
 * file. Each column picks a storage from its data type when it is added. The append calls fill one
 * cell of the current row, endRow pads the columns that got nothing with null and counts the row,
 * and value rebuilds a QVariant from the column's arrays only when read. BlobFile owns its
 * temporary file until moveTo hands the bytes to a path; copyWhole is the fallback that writes
 * through a saved file.
 */
#include "remote/RowStore.h"

#include "wire/Error.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace remote {

// ---- BlobFile ----

BlobFile::BlobFile(std::unique_ptr<QTemporaryFile> file) : m_temporary(std::move(file)) {}

BlobFile::~BlobFile() = default;

QString BlobFile::path() const
{
    // After a move, the path is wherever the bytes were put.
    return m_temporary ? m_temporary->fileName() : m_movedTo;
}

qint64 BlobFile::size() const
{
    return QFileInfo(path()).size();
}

QByteArray BlobFile::readAll() const
{
    QFile file(path());
    if (!file.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("No se puede leer %1: %2").arg(path(), file.errorString()));
    return file.readAll();
}

void BlobFile::moveTo(const QString& target)
{
    const QString from = path();
    if (from == target)
        return;
    // A rename within one file system is atomic: the file appears whole or not at all.
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(target).constData()) != 0) {
        const int error = errno;
        // EXDEV means the target is on another file system; every other failure is final.
        if (error != EXDEV)
            throw Error(QStringLiteral("No se puede escribir %1: %2")
                            .arg(target, QString::fromLocal8Bit(strerror(error))));
        // Another file system: copied through a file saved in place.
        QFile in(from);
        if (!in.open(QIODevice::ReadOnly))
            throw Error(QStringLiteral("No se puede leer %1: %2").arg(from, in.errorString()));
        copyWhole(in, target);
        m_movedTo = target;
        m_temporary.reset(); // removes the copy's source
        return;
    }
    // The file now belongs at target, so auto-removal is turned off before the temporary object is
    // dropped.
    m_temporary->setAutoRemove(false);
    m_temporary.reset();
    m_movedTo = target;
}

void copyWhole(QIODevice& source, const QString& target)
{
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly))
        throw Error(QStringLiteral("No se puede escribir %1: %2").arg(target, out.errorString()));
    // Data is copied through one 1 MiB buffer, whatever the document's size.
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    qint64 n;
    while ((n = source.read(buffer.data(), buffer.size())) > 0) {
        if (out.write(buffer.constData(), n) != n)
            throw Error(QStringLiteral("No se puede escribir %1: %2").arg(target, out.errorString()));
    }
    // A read that failed part way leaves the target as it was: a cut copy
    // would later pass for the whole document.
    if (n < 0)
        throw Error(
            QStringLiteral("No se puede leer el documento para %1: %2").arg(target, source.errorString()));
    // Only commit replaces the target; an exception thrown earlier leaves the QSaveFile
    // uncommitted, so the target stays as it was.
    if (!out.commit())
        throw Error(QStringLiteral("No se puede escribir %1: %2").arg(target, out.errorString()));
}

// ---- RowStore ----

RowStore::Storage RowStore::storageOf(DataType type)
{
    // Every type other than text and blob is stored as a 64-bit number, Boolean and Timestamp
    // included.
    switch (type) {
    case DataType::String:
    case DataType::WideString:
    case DataType::WideMemo:
        return Storage::Text;
    case DataType::Blob:
        return Storage::Bytes;
    default:
        return Storage::Integer;
    }
}

void RowStore::addColumn(DataType type, bool calculated)
{
    Column column;
    column.type = type;
    // A calculated column ignores its type for storage.
    column.storage = calculated ? Storage::Calculated : storageOf(type);
    m_columns.append(std::move(column));
}

void RowStore::appendNull(int c)
{
    Column& column = m_columns[c];
    switch (column.storage) {
    case Storage::Integer:
        // A null integer is stored as 0, which is why integer() reads null as 0.
        column.integers.append(0);
        break;
    case Storage::Text:
        // A null text records the previous end again, an empty slice that keeps textEnds at one
        // entry per row.
        column.textEnds.append(column.text.size());
        break;
    case Storage::Bytes:
        // bytes and files stay parallel, so a null blob has no file.
        column.bytes.append(QByteArray());
        column.files.append(nullptr);
        break;
    case Storage::Calculated:
        column.calculated.append(QVariant());
        break;
    }
    // Every append adds one null flag, so nulls.size() tells how many rows of this column have a
    // cell.
    column.nulls.append(true);
}

void RowStore::appendInteger(int c, qint64 value)
{
    Column& column = m_columns[c];
    column.integers.append(value);
    column.nulls.append(false);
}

void RowStore::appendText(int c, QByteArrayView utf8)
{
    Column& column = m_columns[c];
    column.text.append(utf8);
    // Texts share one buffer and record their end offsets: "ab" then "cde" give "abcde" with ends
    // 2 and 5.
    column.textEnds.append(column.text.size());
    column.nulls.append(false);
}

void RowStore::appendBytes(int c, QByteArrayView bytes)
{
    Column& column = m_columns[c];
    // The view is copied, since its bytes need not outlive the call.
    column.bytes.append(bytes.toByteArray());
    column.files.append(nullptr);
    column.nulls.append(false);
}

void RowStore::appendFile(int c, std::shared_ptr<BlobFile> file)
{
    Column& column = m_columns[c];
    // An empty entry in bytes keeps that vector aligned with files by row.
    column.bytes.append(QByteArray());
    column.files.append(std::move(file));
    column.nulls.append(false);
}

void RowStore::endRow()
{
    for (int c = 0; c < m_columns.size(); ++c) {
        // A column whose nulls are no longer than m_rows got no cell in this row: with m_rows 3
        // and 3 flags, a null is appended.
        if (m_columns[c].nulls.size() <= m_rows)
            appendNull(c);
    }
    ++m_rows;
}

bool RowStore::isNull(int row, int c) const
{
    return m_columns[c].nulls[row];
}

qint64 RowStore::integer(int row, int c) const
{
    const Column& column = m_columns[c];
    if (column.storage == Storage::Integer)
        return column.integers[row];
    // Other storages convert through the QVariant; a null there reads as 0.
    return value(row, c).toLongLong();
}

QVariant RowStore::value(int row, int c) const
{
    const Column& column = m_columns[c];
    // Calculated cells return whatever was set, without consulting the null flags.
    if (column.storage == Storage::Calculated)
        return column.calculated[row];
    if (column.nulls[row])
        return QVariant();
    switch (column.storage) {
    case Storage::Text: {
        // Row 0 starts at 0, and every later row starts at the previous end: with ends 2 and 5,
        // row 1 is 3 bytes from offset 2, "cde".
        const qsizetype start = row == 0 ? 0 : column.textEnds[row - 1];
        return QString::fromUtf8(column.text.constData() + start, column.textEnds[row] - start);
    }
    case Storage::Bytes:
        // A file-backed cell is read from disk on every call.
        return column.files[row] ? column.files[row]->readAll() : column.bytes[row];
    default:
        break;
    }
    const qint64 n = column.integers[row];
    switch (column.type) {
    case DataType::Integer:
    case DataType::AutoInc:
        // Integer and AutoInc come back as 32-bit values.
        return qint32(n);
    case DataType::Boolean:
        return n != 0;
    case DataType::Timestamp:
        // Timestamps are kept as milliseconds since the epoch, in UTC.
        return QDateTime::fromMSecsSinceEpoch(n, Qt::UTC);
    default:
        return n;
    }
}

std::shared_ptr<BlobFile> RowStore::file(int row, int c) const
{
    const Column& column = m_columns[c];
    return column.storage == Storage::Bytes ? column.files[row] : nullptr;
}

void RowStore::setCalculated(int row, int c, const QVariant& value)
{
    Column& column = m_columns[c];
    // Writes to a non-calculated column are ignored.
    if (column.storage == Storage::Calculated)
        column.calculated[row] = value;
}

} // namespace remote
