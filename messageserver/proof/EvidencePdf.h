#pragma once

#include "messageserver/proof/EvidenceReport.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace msgserver {

// The evidence report as a PDF that this program writes itself, the same
// bytes from the same data on any machine: the report's data first, as the
// embedded file "verificacion.json" (which PDF readers list among the
// attachments), then the document's structure, the fonts (DejaVu, compiled
// into the program, embedded as subsets) and the pages in Spanish. A report
// is checked by making it again from its data and comparing the bytes.
namespace EvidencePdf {

extern const QString AttachmentName;

// The whole file. Throws remote::Error when the data's layout is not one
// this program makes, or its time zone is unknown here.
QByteArray write(const Evidence& evidence);

// What a PDF holds as a report, before anything in it is trusted.
struct ReportFile {
    enum class Form {
        AsMade,       // laid out as this program makes reports: checkable byte for byte
        SavedAgain,   // a report's data in a file that another program saved again
        EarlierLayout // a report made by an earlier version, drawn by Qt
    };
    Form form = Form::AsMade;
    // The data; for a file saved again, nothing when it cannot be read.
    std::optional<Evidence> evidence;
    QString dataProblem;
};

// Throws remote::Error when the bytes are not a PDF, the PDF carries no
// report data, or that data is cut short or damaged.
ReportFile read(const QByteArray& pdf);

// How a file differs from the one made from the data: nothing when it is
// that file, byte for byte. Throws remote::Error when the file cannot be
// made from the data (see write).
QString difference(const QByteArray& pdf, const Evidence& evidence);

} // namespace EvidencePdf

} // namespace msgserver
