// Filter text, as UTF-8, compiled over the message list's kind of fields and
// evaluated over rows with values of every kind and nulls.

#include "FuzzSupport.h"
#include "remote/Filter.h"
#include "wire/Error.h"

#include <QDateTime>
#include <QStringList>
#include <limits>

using namespace remote;
using namespace FuzzSupport;

namespace {

const QStringList& fieldNames()
{
    static const QStringList names = {QStringLiteral("TipoDoc"), QStringLiteral("NumAccesos"),
                                      QStringLiteral("Asunto"),  QStringLiteral("Fecha"),
                                      QStringLiteral("Leido"),   QStringLiteral("Importe")};
    return names;
}

// Compares names without regard to case and returns the position in fieldNames, which is also the
// column that each row holds that field at. For example, "asunto" gives 2; a name not in the list
// gives -1.
int fieldIndex(const QString& name)
{
    for (int i = 0; i < fieldNames().size(); ++i) {
        if (fieldNames()[i].compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

const QList<QVector<QVariant>>& rows()
{
    const QDateTime when(QDate(2024, 3, 1), QTime(10, 30), Qt::UTC);
    // Each row holds its values in fieldNames order. The third row holds extremes: an empty
    // string, the lowest qint64, a date 200 years back, a null and NaN. The last row is all nulls.
    static const QList<QVector<QVariant>> rows = {
        {QStringLiteral("C"), qint64(2), QStringLiteral("it's"), when, true, 1.5},
        {QStringLiteral("R"), qint32(0), QStringLiteral("12"), QDateTime(), false, -0.0},
        {QString(), std::numeric_limits<qint64>::min(), QStringLiteral(" 1e3 "), when.addYears(-200),
         QVariant(), std::numeric_limits<double>::quiet_NaN()},
        {QVariant(), QVariant(), QVariant(), QVariant(), QVariant(), QVariant()},
    };
    return rows;
}

// When the compiler throws Error, the text is refused and the input is skipped. Any other
// exception is not caught here.
std::optional<Filter> compile(const QString& text)
{
    try {
        return Filter::compile(text, fieldIndex);
    } catch (const Error&) {
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Any byte sequence yields some text, since invalid UTF-8 is decoded with replacement
    // characters.
    const QString text = QString::fromUtf8(bytesOf(data, size));
    const std::optional<Filter> filter = compile(text);
    if (!filter)
        return 0;
    // An expression in parentheses is an expression; NOT turns each answer
    // round. Only the depth limit may refuse it.
    const QString negated = QStringLiteral("NOT (") + text + u')';
    std::optional<Filter> negation;
    try {
        negation = Filter::compile(negated, fieldIndex);
    } catch (const Error& e) {
        require(e.message().contains(QStringLiteral("levels deep")), "negation refused:", e.what());
        return 0;
    }
    // The two must disagree on every row, even the all-null row and the NaN row.
    for (const QVector<QVariant>& row : rows())
        require(filter->matches(row) != negation->matches(row), "NOT", "does not turn the answer round");
    return 0;
}
