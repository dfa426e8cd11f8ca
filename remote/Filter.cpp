/*
 * Compiles a filter text into a tree of nodes and tests rows against it. The Lexer turns the text
 * into tokens: bare or bracketed names, quoted text, numbers, TRUE and FALSE, the six comparison
 * operators, parentheses and the case-insensitive AND, OR and NOT. The Parser builds Filter::Node
 * trees by recursive descent, resolving each name to a column through the caller's fieldIndex
 * once, at compile time, and refusing trees deeper than Filter::MaxDepth. Matching walks the tree
 * and asks a Cells function for each column's value. Each syntax fault throws Error with a
 * position counted from 1.
 */
#include "remote/Filter.h"

#include "wire/Error.h"

#include <QDateTime>
#include <QHash>
#include <algorithm>

namespace remote {

namespace {

enum class Op { Eq, Ne, Lt, Gt, Le, Ge };

// position is the 0-based index of the token's first character after spaces; messages add 1 to it.
// value carries the literal for Text and Number tokens.
struct Token {
    enum Kind { Name, Text, Number, Operator, Open, Close, And, Or, Not, End } kind;
    QString text;
    QVariant value;
    int position;
};

// Bool counts as numeric, so TRUE compares as 1 and FALSE as 0 against integer columns.
bool isNumeric(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Bool:
        return true;
    default:
        return false;
    }
}

// -1, 0 or 1; no value when the two cannot be compared.
std::optional<int> compareValues(const QVariant& a, const QVariant& b)
{
    if (a.isNull() || b.isNull())
        return std::nullopt;
    // Two integral values are compared as 64-bit integers rather than doubles, so 9007199254740993
    // and 9007199254740992 stay unequal.
    if (isNumeric(a) && isNumeric(b) && a.typeId() != QMetaType::Double && b.typeId() != QMetaType::Double) {
        const qlonglong i = a.toLongLong();
        const qlonglong j = b.toLongLong();
        return i < j ? -1 : (i > j ? 1 : 0);
    }
    // With one side numeric and the other text, the text is trimmed and read as a double: ' 12 '
    // equals 12. Text that is no number leaves the pair incomparable.
    if (isNumeric(a) || isNumeric(b)) {
        bool okA = true;
        bool okB = true;
        const double x = isNumeric(a) ? a.toDouble() : a.toString().trimmed().toDouble(&okA);
        const double y = isNumeric(b) ? b.toDouble() : b.toString().trimmed().toDouble(&okB);
        if (!okA || !okB)
            return std::nullopt;
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (a.typeId() == QMetaType::QDateTime && b.typeId() == QMetaType::QDateTime) {
        const QDateTime x = a.toDateTime();
        const QDateTime y = b.toDateTime();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    // The last resort compares UTF-16 code units, case-sensitively: 'a' sorts after 'B'.
    const int c = QString::compare(a.toString(), b.toString(), Qt::CaseSensitive);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

class Lexer {
public:
    explicit Lexer(const QString& text) : m_text(text) {}

    // Returns one token per call, advancing past it; End repeats once the text is used up.
    Token next()
    {
        while (m_pos < m_text.size() && m_text[m_pos].isSpace())
            ++m_pos;
        const int start = int(m_pos);
        if (m_pos >= m_text.size())
            return {Token::End, QString(), QVariant(), start};
        const QChar c = m_text[m_pos];
        if (c == u'(' || c == u')') {
            ++m_pos;
            return {c == u'(' ? Token::Open : Token::Close, QString(c), QVariant(), start};
        }
        if (c == u'\'')
            return quoted(start);
        if (c == u'[')
            return bracketed(start);
        // A minus starts a number only when a digit follows it; '-x' falls through to the operator
        // loop and is rejected.
        if (c.isDigit() || (c == u'-' && m_pos + 1 < m_text.size() && m_text[m_pos + 1].isDigit()))
            return number(start);
        if (c.isLetter() || c == u'_')
            return word(start);
        // Two-character operators are tried first, so '<=' is not read as '<' followed by '='.
        for (const char* op : {"<>", "<=", ">=", "=", "<", ">"}) {
            const QString text = QString::fromLatin1(op);
            if (m_text.mid(m_pos, text.size()) == text) {
                m_pos += text.size();
                return {Token::Operator, text, QVariant(), start};
            }
        }
        throw Error(QStringLiteral("Invalid filter: unexpected '%1' at position %2").arg(c).arg(start + 1));
    }

private:
    // A doubled quote inside the text stands for one quote: 'it''s' yields it's. A quote with no
    // partner before the end throws.
    Token quoted(int start)
    {
        QString value;
        ++m_pos;
        for (;;) {
            if (m_pos >= m_text.size())
                throw Error(
                    QStringLiteral("Invalid filter: unterminated string at position %1").arg(start + 1));
            if (m_text[m_pos] == u'\'') {
                if (m_pos + 1 < m_text.size() && m_text[m_pos + 1] == u'\'') {
                    value += u'\'';
                    m_pos += 2;
                    continue;
                }
                ++m_pos;
                return {Token::Text, value, value, start};
            }
            value += m_text[m_pos++];
        }
    }

    // Everything up to the first ']' is the name, spaces included, so names that are not plain
    // words can still be used.
    Token bracketed(int start)
    {
        const qsizetype close = m_text.indexOf(u']', m_pos);
        if (close < 0)
            throw Error(
                QStringLiteral("Invalid filter: unterminated field name at position %1").arg(start + 1));
        const QString name = m_text.mid(m_pos + 1, close - m_pos - 1);
        m_pos = close + 1;
        return {Token::Name, name, QVariant(), start};
    }

    // Digits and dots are taken greedily. '12' becomes a 64-bit integer, '1.5' or a value too
    // large for 64 bits becomes a double, and '1.2.3' fails both and throws.
    Token number(int start)
    {
        qsizetype end = m_pos + 1;
        while (end < m_text.size() && (m_text[end].isDigit() || m_text[end] == u'.'))
            ++end;
        const QString text = m_text.mid(m_pos, end - m_pos);
        m_pos = end;
        bool ok = false;
        QVariant value = text.toLongLong(&ok);
        if (!ok)
            value = text.toDouble(&ok);
        if (!ok)
            throw Error(QStringLiteral("Invalid filter: '%1' is not a number").arg(text));
        return {Token::Number, text, value, start};
    }

    // TRUE and FALSE become Number tokens carrying a bool, so operand accepts them as literals;
    // any other word is a field name, like a bracketed one.
    Token word(int start)
    {
        qsizetype end = m_pos;
        while (end < m_text.size() && (m_text[end].isLetterOrNumber() || m_text[end] == u'_'))
            ++end;
        const QString text = m_text.mid(m_pos, end - m_pos);
        m_pos = end;
        const QString upper = text.toUpper();
        if (upper == u"AND")
            return {Token::And, text, QVariant(), start};
        if (upper == u"OR")
            return {Token::Or, text, QVariant(), start};
        if (upper == u"NOT")
            return {Token::Not, text, QVariant(), start};
        if (upper == u"TRUE" || upper == u"FALSE")
            return {Token::Number, text, QVariant(upper == u"TRUE"), start};
        return {Token::Name, text, QVariant(), start};
    }

    // The lexer keeps a reference, so the text must outlive it; compile uses both within one call.
    const QString& m_text;
    qsizetype m_pos = 0;
};

} // namespace

struct Filter::Node {
    enum Kind { And, Or, Not, Compare } kind;
    std::shared_ptr<const Node> left;
    std::shared_ptr<const Node> right;
    Op op = Op::Eq;
    int depth = 0;      // levels of AND, OR and NOT below and at this node
    int leftField = -1; // operands: a field's column, or a literal
    int rightField = -1;
    QVariant leftValue;
    QVariant rightValue;

    // AND and OR stop at the first operand that decides the result.
    bool evaluate(const Filter::Cells& cell) const
    {
        switch (kind) {
        case And:
            return left->evaluate(cell) && right->evaluate(cell);
        case Or:
            return left->evaluate(cell) || right->evaluate(cell);
        case Not:
            return !left->evaluate(cell);
        case Compare:
            break;
        }
        const QVariant a = leftField >= 0 ? cell(leftField) : leftValue;
        const QVariant b = rightField >= 0 ? cell(rightField) : rightValue;
        const std::optional<int> c = compareValues(a, b);
        // A null or incomparable pair fails every operator, <> included; wrapped in NOT it
        // matches, so NOT (Amount = 'abc') lists every row whose Amount is not null.
        if (!c)
            return false;
        switch (op) {
        case Op::Eq:
            return *c == 0;
        case Op::Ne:
            return *c != 0;
        case Op::Lt:
            return *c < 0;
        case Op::Gt:
            return *c > 0;
        case Op::Le:
            return *c <= 0;
        case Op::Ge:
            return *c >= 0;
        }
        return false;
    }
};

namespace {

using NodePtr = std::shared_ptr<Filter::Node>;

// or := and (OR and)* ; and := not (AND not)* ; not := NOT not | primary ;
// primary := '(' or ')' | operand op operand
class Parser {
public:
    Parser(const QString& text, const std::function<int(const QString&)>& fieldIndex)
        : m_lexer(text), m_fieldIndex(fieldIndex)
    {
        // The first token is read here, so m_token always holds the token not yet consumed.
        advance();
    }

    NodePtr parse()
    {
        NodePtr root = parseOr();
        // Tokens left after a complete expression are an error: 'A = 1 B' stops at B.
        if (m_token.kind != Token::End)
            unexpected();
        return root;
    }

private:
    void advance() { m_token = m_lexer.next(); }

    [[noreturn]] void unexpected() const
    {
        if (m_token.kind == Token::End)
            throw Error(QStringLiteral("Invalid filter: the expression ends too early"));
        throw Error(QStringLiteral("Invalid filter: unexpected '%1' at position %2")
                        .arg(m_token.text)
                        .arg(m_token.position + 1));
    }

    [[noreturn]] void tooDeep() const
    {
        throw Error(
            QStringLiteral("Invalid filter: the expression is more than %1 levels deep at position %2")
                .arg(Filter::MaxDepth)
                .arg(m_token.position + 1));
    }

    // Depth counts only AND, OR and NOT nodes; a comparison has depth 0. In 'a=1 AND b=2 OR c=3'
    // the AND has depth 1 and the OR depth 2.
    NodePtr joined(Filter::Node::Kind kind, NodePtr left, NodePtr right)
    {
        const int depth = 1 + std::max(left->depth, right ? right->depth : 0);
        if (depth > Filter::MaxDepth)
            tooDeep();
        auto node = std::make_shared<Filter::Node>();
        node->kind = kind;
        node->depth = depth;
        node->left = std::move(left);
        node->right = std::move(right);
        return node;
    }

    // OR is left-associative and binds looser than AND. Each OR in a chain adds a level, so a flat
    // chain of more than MaxDepth ORs throws even with no parentheses.
    NodePtr parseOr()
    {
        NodePtr node = parseAnd();
        while (m_token.kind == Token::Or) {
            advance();
            node = joined(Filter::Node::Or, node, parseAnd());
        }
        return node;
    }

    NodePtr parseAnd()
    {
        NodePtr node = parseNot();
        while (m_token.kind == Token::And) {
            advance();
            node = joined(Filter::Node::And, node, parseNot());
        }
        return node;
    }

    NodePtr parseNot()
    {
        if (m_token.kind != Token::Not && m_token.kind != Token::Open)
            return parseComparison();
        // Each NOT and parenthesis recurses: the nesting is checked before
        // the nodes exist.
        if (++m_nesting > Filter::MaxDepth)
            tooDeep();
        NodePtr node;
        if (m_token.kind == Token::Not) {
            advance();
            node = joined(Filter::Node::Not, parseNot(), nullptr);
        } else {
            advance();
            node = parseOr();
            if (m_token.kind != Token::Close)
                unexpected();
            advance();
        }
        // Leaving a NOT or a parenthesis gives its level back, so siblings such as '(a=1) AND
        // (b=2)' count one level each, not two.
        --m_nesting;
        return node;
    }

    // Fills either the column or the literal, leaving the other at its default; evaluate tells
    // them apart by the column being 0 or above.
    void operand(int& field, QVariant& value)
    {
        if (m_token.kind == Token::Name) {
            field = m_fieldIndex(m_token.text);
            if (field < 0)
                throw Error(QStringLiteral("Invalid filter: no field '%1'").arg(m_token.text));
        } else if (m_token.kind == Token::Text || m_token.kind == Token::Number) {
            value = m_token.value;
        } else {
            unexpected();
        }
        advance();
    }

    NodePtr parseComparison()
    {
        auto node = std::make_shared<Filter::Node>();
        node->kind = Filter::Node::Compare;
        operand(node->leftField, node->leftValue);
        if (m_token.kind != Token::Operator)
            unexpected();
        static const QHash<QString, Op> ops = {
            {QStringLiteral("="), Op::Eq}, {QStringLiteral("<>"), Op::Ne}, {QStringLiteral("<"), Op::Lt},
            {QStringLiteral(">"), Op::Gt}, {QStringLiteral("<="), Op::Le}, {QStringLiteral(">="), Op::Ge}};
        // The lexer only yields these six operator texts, so each lookup finds its entry.
        node->op = ops.value(m_token.text);
        advance();
        operand(node->rightField, node->rightValue);
        return node;
    }

    Lexer m_lexer;
    // A reference to the caller's function, used only while compile runs.
    const std::function<int(const QString&)>& m_fieldIndex;
    Token m_token;
    int m_nesting = 0; // NOT and parentheses open around the current token
};

} // namespace

Filter Filter::compile(const QString& text, const std::function<int(const QString&)>& fieldIndex)
{
    Filter filter;
    filter.m_root = Parser(text, fieldIndex).parse();
    return filter;
}

bool Filter::matches(const Cells& cell) const
{
    // A filter with no tree, as before any compile, lets every row through.
    return !m_root || m_root->evaluate(cell);
}

bool Filter::matches(const QVector<QVariant>& row) const
{
    // Columns are those fieldIndex gave at compile time, so the row's values must be laid out in
    // that same order.
    return matches([&row](int column) { return row[column]; });
}

} // namespace remote
