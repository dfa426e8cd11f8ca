#pragma once

#include "wire/DataType.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QVariant>
#include <QVector>
#include <memory>

class QIODevice;
class QTemporaryFile;

namespace remote {

// A document's bytes kept in a file while the dataset holds them. The file
// goes with the last holder, unless it was moved into place.
class BlobFile {
public:
    explicit BlobFile(std::unique_ptr<QTemporaryFile> file);
    ~BlobFile();

    QString path() const;
    qint64 size() const;
    QByteArray readAll() const;
    // Moves the file to `target`, replacing what stands there; afterwards the
    // bytes live at `target`. Throws remote::Error when it cannot.
    void moveTo(const QString& target);

private:
    std::unique_ptr<QTemporaryFile> m_temporary; // until it is moved
    QString m_movedTo;
};

// Writes everything `source` holds into `target` through a file saved in
// place: `target` changes only when every byte was read and written. Throws
// remote::Error otherwise.
void copyWhole(QIODevice& source, const QString& target);

// The rows of a dataset, stored by column: integers, Booleans and timestamps
// as 64-bit numbers, texts as UTF-8 side by side, bytes as they came or in a
// file. A cell becomes a QVariant only when it is read.
class RowStore {
public:
    // One column per field; `calculated` columns hold what the calculation
    // hook sets.
    void addColumn(DataType type, bool calculated);
    int columnCount() const { return int(m_columns.size()); }
    int rowCount() const { return m_rows; }

    // Filling, row by row and column by column.
    void appendNull(int column);
    void appendInteger(int column, qint64 value);
    void appendText(int column, QByteArrayView utf8);
    void appendBytes(int column, QByteArrayView bytes);
    void appendFile(int column, std::shared_ptr<BlobFile> file);
    // Closes a row: columns left without a value (calculated ones) get null.
    void endRow();

    bool isNull(int row, int column) const;
    QVariant value(int row, int column) const;
    // Integer-like cells without a QVariant; null reads as 0.
    qint64 integer(int row, int column) const;
    std::shared_ptr<BlobFile> file(int row, int column) const;
    void setCalculated(int row, int column, const QVariant& value);

private:
    enum class Storage { Integer, Text, Bytes, Calculated };
    struct Column {
        DataType type;
        Storage storage;
        QVector<qint64> integers;
        QByteArray text;
        QVector<qsizetype> textEnds;
        QVector<QByteArray> bytes;
        QVector<std::shared_ptr<BlobFile>> files;
        QVector<QVariant> calculated;
        QVector<bool> nulls;
    };
    static Storage storageOf(DataType type);

    QVector<Column> m_columns;
    int m_rows = 0;
};

} // namespace remote
