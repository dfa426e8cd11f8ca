/*
 * Resolves a named server call to its declaration and checks what a peer sends against it.
 * methodOf strips the class prefix and looks the rest up in a table that is built once, on first
 * use. CallInputs then walks the sent parameters, matching each to a declared one by name in any
 * case. It keeps each coerced input value at the place of its declared parameter, where the typed
 * accessors read it by name. Any mismatch throws remote::ServerError, so a call yields either a
 * full set of checked inputs or nothing.
 */
#include "messageserver/core/MethodCalls.h"

#include "wire/Error.h"

#include <algorithm>

using remote::DataType;
using remote::ServerError;
using remote::protocol::Direction;
using remote::protocol::Param;

namespace msgserver {

namespace {

// The limit, in characters, on a text input after coercion; an input of 2001 characters is
// refused.
constexpr int MaxTextParam = 2000;
// Only names that begin with this prefix are looked up; the part after it is the table's key.
const QString ClassPrefix = QStringLiteral("TServerMethods2.");

const QHash<QString, MethodSpec>& methodSpecs()
{
    // Builds an input parameter; outputs and results are written out in full in the table below.
    const auto in = [](const char* n, DataType t) {
        return ParamSpec{QString::fromLatin1(n), t, Direction::Input};
    };
    // Yields a (name, spec) pair so the hash can be brace-initialised; beforeLogin marks a method
    // that may be called before sign-in.
    const auto method = [](const char* name, QList<ParamSpec> params, bool beforeLogin = false) {
        return std::pair(QString::fromLatin1(name),
                         MethodSpec{QString::fromLatin1(name), params, beforeLogin});
    };
    // A function-local static, so it is built on the first call, and C++11 makes that
    // initialisation thread-safe.
    static const QHash<QString, MethodSpec> specs = {
        method("ValidarBuzon",
               {in("Buzon", DataType::WideString),
                in("clave", DataType::WideString),
                {QStringLiteral("Idioma"), DataType::WideString, Direction::Output},
                {QStringLiteral("NombrePersona"), DataType::WideString, Direction::Result}},
               true),
        method("MensajesBuzon", {in("Buzon", DataType::WideString)}),
        method("MensajesNoLeidosBuzon", {in("Buzon", DataType::WideString)}),
        method("BuscarDocumento", {in("Cod_Mensaje", DataType::Integer)}),
        method("BusquedaComunidad", {in("comunidad", DataType::Integer)}),
        method("BusquedaAdministrador", {}, true),
        method("CambiarClaveBuzon",
               {in("Buzon", DataType::WideString),
                in("ClaveActual", DataType::WideString),
                in("NuevaClave", DataType::WideString),
                {QStringLiteral("TextoRdo"), DataType::WideString, Direction::InputOutput},
                {QStringLiteral("Rdo"), DataType::Boolean, Direction::Result}}),
        method("PonerAcceso", {in("Motivo", DataType::Integer),
                               in("Mensaje", DataType::Integer),
                               in("Buzon", DataType::WideString),
                               {QStringLiteral("Recibo"), DataType::Blob, Direction::Output}}),
        method("ResultadoAcceso", {in("Solicitud", DataType::Blob),
                                   {QStringLiteral("Recibo"), DataType::Blob, Direction::Output},
                                   {QStringLiteral("Registrado"), DataType::Boolean, Direction::Result}}),
    };
    return specs;
}

} // namespace

const MethodSpec& methodOf(const QString& qualifiedName)
{
    const auto unknown = [&] {
        return ServerError(QStringLiteral("Unknown server method '%1'").arg(qualifiedName));
    };
    if (!qualifiedName.startsWith(ClassPrefix))
        throw unknown();
    // This lookup is case-sensitive, unlike parameter names, so "TServerMethods2.validarbuzon" is
    // unknown.
    const auto spec = methodSpecs().constFind(qualifiedName.mid(ClassPrefix.size()));
    if (spec == methodSpecs().cend())
        throw unknown();
    // The reference points into the static table, so it stays valid for the rest of the program.
    return *spec;
}

namespace {

bool isText(DataType type)
{
    return type == DataType::String || type == DataType::WideString || type == DataType::WideMemo;
}

} // namespace

// A call is taken exactly as declared: each parameter once, with its
// declared direction; a text input may be null (the empty text), an input of
// any other type may not.
CallInputs::CallInputs(const MethodSpec& method, const QList<Param>& sent)
    : m_params(method.params), m_values(method.params.size())
{
    // Marks which declared parameters have been seen, so duplicates are caught here and missing
    // inputs after the loop.
    QList<bool> given(m_params.size(), false);
    for (const Param& param : sent) {
        const auto declared = std::find_if(m_params.cbegin(), m_params.cend(), [&](const ParamSpec& p) {
            return p.name.compare(param.name, Qt::CaseInsensitive) == 0;
        });
        if (declared == m_params.cend())
            throw ServerError(QStringLiteral("%1 has no parameter '%2'").arg(method.name, param.name));
        // This index is used for both given and m_values, so each value lines up with its
        // declaration.
        const qsizetype place = declared - m_params.cbegin();
        if (given[place])
            throw ServerError(QStringLiteral("Parameter '%1' is given more than once").arg(declared->name));
        given[place] = true;
        if (param.direction != declared->direction)
            throw ServerError(QStringLiteral("Parameter '%1' is declared with direction '%2', not '%3'")
                                  .arg(declared->name, remote::protocol::directionName(declared->direction),
                                       remote::protocol::directionName(param.direction)));
        // Output and result parameters still pass the name, duplicate and direction checks, but
        // any value sent is dropped and their slot stays an empty QVariant.
        if (declared->direction == Direction::Output || declared->direction == Direction::Result)
            continue;
        if (!remote::isCompatible(declared->type, param.type))
            throw ServerError(QStringLiteral("Parameter '%1' must be of type %2")
                                  .arg(declared->name, typeName(declared->type)));
        // A null text input is allowed, and text() later reads it as an empty string.
        if (param.value.isNull() && !isText(declared->type))
            throw ServerError(QStringLiteral("Parameter '%1' may not be null").arg(declared->name));
        const QVariant value = remote::coerce(declared->type, remote::fromWire(param.type, param.value));
        // The length is checked after coercion, so it counts the characters of the stored value,
        // not of its wire form.
        if (value.typeId() == QMetaType::QString && value.toString().size() > MaxTextParam)
            throw ServerError(QStringLiteral("Parameter '%1' is longer than %2 characters")
                                  .arg(declared->name)
                                  .arg(MaxTextParam));
        m_values[place] = value;
    }
    // Only pure inputs must be present; an InputOutput parameter may be left out, and it then
    // reads as null.
    for (qsizetype i = 0; i < m_params.size(); ++i) {
        if (m_params[i].direction == Direction::Input && !given[i])
            throw ServerError(QStringLiteral("Parameter '%1' is missing").arg(m_params[i].name));
    }
}

// A linear search by name in any case; an undeclared name returns an invalid QVariant, which the
// accessors turn into "", 0 or empty bytes.
QVariant CallInputs::value(const char* name) const
{
    for (qsizetype i = 0; i < m_params.size(); ++i) {
        if (m_params[i].name.compare(QLatin1StringView(name), Qt::CaseInsensitive) == 0)
            return m_values[i];
    }
    return QVariant();
}

} // namespace msgserver
