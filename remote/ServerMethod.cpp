/*
 * Runs one server method call: gathers the input parameters in wire form, sends them through the
 * connection, and writes each answered output back into its declared parameter, converted to the
 * declared type. Parameter names are matched without regard to letter case.
 */
#include "remote/ServerMethod.h"

#include "remote/Connection.h"
#include "wire/Error.h"

namespace remote {

using protocol::Direction;

qint32 Param::asInteger() const
{
    // Converts through coerce to the Integer type before taking the int.
    return coerce(DataType::Integer, value).toInt();
}

ServerMethod::ServerMethod(Connection& connection, const QString& method, const QList<Param>& params)
    : m_connection(connection), m_method(method), m_params(params)
{}

Param& ServerMethod::param(const QString& name)
{
    for (Param& p : m_params) {
        if (p.name.compare(name, Qt::CaseInsensitive) == 0)
            return p;
    }
    throw Error(QStringLiteral("No existe el parámetro '%1'").arg(name));
}

void ServerMethod::execute()
{
    if (m_beforeExecute)
        m_beforeExecute();
    protocol::Call call;
    call.method = m_method;
    // The request name is taken and cleared, so it applies to this call only.
    call.request = std::exchange(m_request, QByteArray());
    for (const Param& p : m_params) {
        if (p.direction == Direction::Input || p.direction == Direction::InputOutput)
            call.params.append({p.name, p.type, p.direction, toWire(p.type, p.value)});
    }
    const protocol::CallResult result = m_connection.call(call);
    for (const protocol::Param& answered : result.params) {
        Param* declared = nullptr;
        for (Param& p : m_params) {
            // Only output-capable parameters match; if several declared ones match, the last one
            // wins.
            if (p.name.compare(answered.name, Qt::CaseInsensitive) == 0 && p.direction != Direction::Input)
                declared = &p;
        }
        if (!declared)
            continue; // a newer server may answer more than we declared
        // An incompatible type throws, leaving parameters answered earlier already updated and the
        // after hook not run.
        if (!isCompatible(declared->type, answered.type))
            throw Error(QStringLiteral("El servidor respondió el parámetro '%1' con el tipo %2")
                            .arg(declared->name, typeName(answered.type)));
        declared->value = coerce(declared->type, fromWire(answered.type, answered.value));
    }
    if (m_afterExecute)
        m_afterExecute();
}

} // namespace remote
