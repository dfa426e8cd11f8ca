#pragma once

#include <QString>
#include <QVariant>
#include <QVector>
#include <functional>
#include <memory>

namespace remote {

// A compiled filter expression over the fields of a row: comparisons (=, <>,
// <, >, <=, >=) of field names, quoted strings ('it''s') and numbers, joined
// by AND, OR, NOT and parentheses. A comparison with an empty (null) value is
// false.
class Filter {
public:
    struct Node;

    // How deep an expression may be, in parentheses and NOTs nested, and in
    // levels of AND, OR and NOT (a chain of n comparisons joined by AND is
    // n - 1 levels). Deeper text is refused: parsing and evaluating recurse.
    static constexpr int MaxDepth = 256;

    // Compiles the text; fieldIndex gives a name's column or -1. Throws
    // remote::Error for text that is not an expression or names no field.
    static Filter compile(const QString& text, const std::function<int(const QString&)>& fieldIndex);

    // A row given by the value of each column it is asked for.
    using Cells = std::function<QVariant(int column)>;
    bool matches(const Cells& cell) const;
    bool matches(const QVector<QVariant>& row) const;

private:
    std::shared_ptr<const Node> m_root;
};

} // namespace remote
