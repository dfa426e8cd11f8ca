#pragma once

#include "wire/DataType.h"
#include "wire/Protocol.h"

#include <QList>
#include <QString>
#include <QVariant>
#include <functional>

namespace remote {

class Connection;

// A declared parameter of a server method and its current value.
struct Param {
    QString name;
    DataType type = DataType::WideString;
    int precision = 0;
    int size = 0;
    protocol::Direction direction = protocol::Direction::Input;
    QVariant value;

    void setValue(const QVariant& v) { value = v; }
    QString asString() const { return value.toString(); }
    bool asBoolean() const { return value.toBool(); }
    qint32 asInteger() const;
};

// A caller of one server method. Parameters are found by name without regard
// to letter case, and keep their values after the caller is closed.
class ServerMethod {
public:
    ServerMethod(Connection& connection, const QString& method, const QList<Param>& params);

    const QString& method() const { return m_method; }
    const QList<Param>& params() const { return m_params; }

    // Throws remote::Error when the method has no such parameter.
    Param& param(const QString& name);

    // Sends the input parameters, waits, and fills the output and result
    // parameters. Opens the connection first when it is closed.
    void execute();

    // The name the next execute gives its call (the call's `request`), by
    // which the server can say later what became of it; execute forgets it.
    void setRequest(const QByteArray& name) { m_request = name; }

    // Hooks around execute: before sending, and after the answer is in.
    void setBeforeExecute(std::function<void()> hook) { m_beforeExecute = std::move(hook); }
    void setAfterExecute(std::function<void()> hook) { m_afterExecute = std::move(hook); }

    // Executing leaves the caller idle; closing changes no value.
    bool active() const { return m_active; }
    void setActive(bool active) { m_active = active; }
    void close() { m_active = false; }

private:
    Connection& m_connection;
    QString m_method;
    QList<Param> m_params;
    bool m_active = false;
    QByteArray m_request;
    std::function<void()> m_beforeExecute;
    std::function<void()> m_afterExecute;
};

} // namespace remote
