#pragma once

#include <QByteArray>
#include <QList>

// The text files of the journal's key and of its kept head: a header line,
// then lines of "name: value" with binary values in hex.
namespace msgserver::FieldLines {

// The value of "name: value" among the lines, or nothing.
QByteArray field(const QList<QByteArray>& lines, const QByteArray& name);

// The bytes of exactly `size` bytes' worth of hex digits (either case), or
// nothing for any other text.
QByteArray exactHex(const QByteArray& digits, int size);

} // namespace msgserver::FieldLines
