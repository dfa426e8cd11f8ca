#pragma once

#include "messageserver/proof/EvidenceReport.h"

#include <QByteArray>
#include <QString>

namespace msgserver {

// The evidence report as a PDF: pages in Spanish drawn with Qt's PDF writer,
// and the report's data attached to the file as "verificacion.json" (an
// embedded file, which PDF readers list among the attachments).
namespace EvidencePdf {

extern const QString AttachmentName;

// The whole report: pages, then the data attached. Needs a QGuiApplication
// (fonts).
QByteArray write(const Evidence& evidence);

// The report's data from a PDF; throws remote::Error when the bytes are not
// a PDF or the PDF carries no report data.
Evidence read(const QByteArray& pdf);

// The pages: what a reader sees. Exposed for the tests.
QByteArray renderPages(const Evidence& evidence);
// The text the pages of a report of this data say, derived from the data
// alone; and the text that a PDF's pages say (poppler), in the order it is
// drawn. Throws remote::Error when the pages cannot be read.
QString pagesTextOf(const Evidence& evidence);
QString pagesText(const QByteArray& pdf);

// Appends a file attachment to a PDF as an incremental update, leaving the
// original bytes as they were. Throws remote::Error when the PDF's trailer
// cannot be followed.
QByteArray attach(const QByteArray& pdf, const QString& name, const QByteArray& data);
// An attachment of that name added by `attach`, if any; throws
// remote::Error when its description is there but its data is not whole.
std::optional<QByteArray> attachment(const QByteArray& pdf, const QString& name);

} // namespace EvidencePdf

} // namespace msgserver
