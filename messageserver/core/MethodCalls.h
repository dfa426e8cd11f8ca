#pragma once

#include "wire/DataType.h"
#include "wire/Protocol.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>

namespace msgserver {

// A parameter of a server method as the method declares it.
struct ParamSpec {
    QString name;
    remote::DataType type;
    remote::protocol::Direction direction;
};

// A server method as a peer may call it: its parameters, and whether it may
// be called before sign-in.
struct MethodSpec {
    QString name; // without the class's prefix
    QList<ParamSpec> params;
    bool beforeLogin = false;
};

// The server class's method that a call names ("TServerMethods2.Name");
// throws remote::ServerError for any other name.
const MethodSpec& methodOf(const QString& qualifiedName);

// The input values of a call by lower-case name, checked against the
// method's declaration: every parameter sent is declared, sent once and with
// its declared direction; every input is there, of its type, within its
// length, and not null unless it is a text; output and result values that a
// peer sends are ignored. Throws remote::ServerError.
class CallInputs {
public:
    CallInputs(const MethodSpec& method, const QList<remote::protocol::Param>& sent);

    QString text(const char* name) const { return value(name).toString(); }
    int integer(const char* name) const { return value(name).toInt(); }
    QByteArray bytes(const char* name) const { return value(name).toByteArray(); }
    // The call's name for itself (`request`), null for none.
    const QByteArray& request() const { return m_request; }
    void setRequest(const QByteArray& request) { m_request = request; }

private:
    // The value of the declared parameter `name` (any case); null when none.
    QVariant value(const char* name) const;

    QList<ParamSpec> m_params; // as declared
    QList<QVariant> m_values;  // by the place of each in m_params
    QByteArray m_request;
};

} // namespace msgserver
