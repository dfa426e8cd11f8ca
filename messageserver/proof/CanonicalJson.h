#pragma once

#include <QByteArray>
#include <QJsonObject>

namespace msgserver {

// JSON written the same way whatever Qt's version: an object's keys sorted
// by their UTF-16 code units, one member a line and indented by four
// spaces, arrays of plain values on one line; strings in UTF-8 with only
// '"', '\' and control characters escaped (\n, \r, \t, else \u00XX);
// whole numbers in decimal. Evidence reports hold their data so, and are
// made again from it byte for byte.
namespace CanonicalJson {
QByteArray write(const QJsonObject& object);
} // namespace CanonicalJson

} // namespace msgserver
