#pragma once

#include "TestHelpers.h"

#include "remote/Connection.h"

// A member's connection to a server, as the client's data module uses it:
// signing in, recording a sign-in in the journal, listing the messages.
class Member {
public:
    Member(const QString& address, const QString& code, const QString& password = QStringLiteral("secreto1"))
        : m_code(code), m_password(password)
    {
        connection.params().setValue(QStringLiteral("HostName"), address);
        connection.params().setValue(QStringLiteral("Port"), QStringLiteral("9087"));
    }

    void signIn()
    {
        connection.call(
            {QStringLiteral("TServerMethods2.ValidarBuzon"),
             {TestHelpers::textParam("Buzon", m_code), TestHelpers::textParam("clave", m_password)}});
    }
    void recordLogin()
    {
        connection.call({QStringLiteral("TServerMethods2.PonerAcceso"),
                         {TestHelpers::integerParam("Motivo", 4), TestHelpers::integerParam("Mensaje", 0),
                          TestHelpers::textParam("Buzon", m_code)}});
    }
    int messages()
    {
        connection.call(
            {QStringLiteral("TServerMethods2.MensajesBuzon"), {TestHelpers::textParam("Buzon", m_code)}});
        return int(connection.fetch(QStringLiteral("DataSetProviderMensajes")).rows.size());
    }
    // Where the connection opens next time (it opens again once lost).
    void moveTo(const QString& address) { connection.params().setValue(QStringLiteral("HostName"), address); }

    remote::Connection connection;

private:
    QString m_code;
    QString m_password;
};
