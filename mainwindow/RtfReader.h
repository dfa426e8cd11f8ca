#pragma once

#include <QString>
#include <optional>

// A small reader of the rich text format, enough for a community's
// information: groups, paragraphs and line breaks, bold, italic, underline,
// font sizes, the colour table, \'hh and \uN characters. Destinations it does
// not know (font tables, pictures, \*) are skipped. Gives HTML, or no value
// for text it cannot read.
namespace RtfReader {

std::optional<QString> toHtml(const QString& rtf);

} // namespace RtfReader
