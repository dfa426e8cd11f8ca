#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace msgserver {

// A PDF file (ISO 32000-1) written object by object, in the order of their
// numbers, then its cross-reference table and trailer. Nothing is added
// that the caller does not give: the same objects make the same bytes.
class PdfWriter {
public:
    // A stretch of the file and what it holds, to say where two files part.
    struct Part {
        qsizetype offset = 0;
        QString what;
    };

    // `header`: the first line, and a comment of high bytes that marks the
    // file as binary.
    explicit PdfWriter(const QByteArray& header);

    // Object `number`, which must be the one after the last written.
    void object(int number, const QByteArray& body, const QString& what);
    // A stream object: its dictionary's entries other than /Length, and
    // its data, unfiltered.
    void stream(int number, const QByteArray& entries, const QByteArray& data, const QString& what);
    // The cross-reference table and the trailer, with these entries besides
    // /Size; the whole file.
    QByteArray finish(const QByteArray& trailerEntries);

    const QList<Part>& parts() const { return m_parts; }

private:
    void begin(int number, const QString& what);

    QByteArray m_file;
    QList<qsizetype> m_offsets; // of objects 1, 2, ...
    QList<Part> m_parts;
};

// Values in PDF syntax.
namespace Pdf {
// A fixed-point number: `value` in units of 10^-decimals, with no trailing
// zeros ("12.5", "-3", "0.0125"); never an exponent nor the locale's comma.
QByteArray number(qint64 value, int decimals);
// "N 0 R"
QByteArray reference(int number);
// A text string: literal for printable ASCII, else UTF-16BE with its byte
// order mark, in hex.
QByteArray text(const QString& value);
} // namespace Pdf

} // namespace msgserver
