/*
 * Drives the message server end to end, over TCP on port 9087 and through its command-line
 * program. init builds a server with communities 87 and 12, an administrator, three mailboxes and
 * three messages, one of them carrying a PDF, and starts it. Client wraps a remote::Connection
 * that calls "TServerMethods2." methods and fetches providers, which is how most tests sign in,
 * select and read rows. RawPeer and rawExchange instead send hand-built frames for the
 * protocol-level cases. The command tests run the server program as a child process on databases
 * of their own.
 */
#include "RawPeer.h"
#include "TestHelpers.h"
#include "TestServer.h"

#include "messageserver/core/PasswordHasher.h"
#include "remote/ClientDataSet.h"
#include "remote/Connection.h"
#include "remote/ServerMethod.h"
#include "wire/Error.h"
#include "wire/Frame.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using remote::DataType;
using remote::protocol::Direction;
using remote::protocol::Param;

namespace {

// One address for every server this file starts on port 9087; rawExchange and the raw peers
// connect there directly.
const QString Address = TestServer::uniqueAddress();
// The port as text, as the connection's Port setting takes it; it matches the 9087 the raw sockets
// use.
const QString Port87 = QStringLiteral("9087");

// A client connection speaking the protocol directly.
using namespace TestHelpers;

// Each Client is its own connection, so two Clients are two separate sessions even for the same
// mailbox.
class Client {
public:
    explicit Client(const QString& port = Port87)
    {
        connection.params().setValue(QStringLiteral("HostName"), Address);
        connection.params().setValue(QStringLiteral("Port"), port);
    }

    // Prefixes the method with "TServerMethods2." and turns each returned parameter from its wire
    // type into a QVariant keyed by name. A server error escapes as an exception, which the tests
    // catch with errorOf, codeOf or a try block.
    QHash<QString, QVariant> call(const char* method, const QList<Param>& params = {})
    {
        const auto result =
            connection.call({QStringLiteral("TServerMethods2.") + QLatin1String(method), params});
        QHash<QString, QVariant> values;
        for (const Param& p : result.params)
            values.insert(p.name, remote::fromWire(p.type, p.value));
        return values;
    }

    // Returns the owner's name, or an empty string when the server refuses the sign-in.
    QString login(const QString& code, const QString& password)
    {
        return call("ValidarBuzon", {textParam("Buzon", code), textParam("clave", password)})
            .value(QStringLiteral("NombrePersona"))
            .toString();
    }

    remote::protocol::RowSet fetch(const char* provider)
    {
        return connection.fetch(QString::fromLatin1(provider));
    }

    remote::Connection connection;
};

// Finds a field by its exact name, or returns -1.
int column(const remote::protocol::RowSet& set, const char* name)
{
    for (int i = 0; i < set.fields.size(); ++i) {
        if (set.fields[i].name == QLatin1String(name))
            return i;
    }
    return -1;
}

// Reads one cell of a fetched row set by column name and converts it with that field's declared
// type.
QVariant cell(const remote::protocol::RowSet& set, int row, const char* name)
{
    const int c = column(set, name);
    return remote::fromWire(set.fields[c].type, set.rows.at(row).toArray().at(c));
}

// Sends raw bytes and waits for the server to close the connection; returns
// the error message it answered with.
QString rawExchange(const QByteArray& bytes, int waitMs = 5000)
{
    QTcpSocket socket;
    socket.connectToHost(Address, 9087);
    if (!socket.waitForConnected(2000))
        return QStringLiteral("<no connection>");
    socket.write(bytes);
    socket.waitForBytesWritten(2000);
    QByteArray received;
    QElapsedTimer clock;
    clock.start();
    // Reads until the server closes the socket or waitMs runs out, then collects whatever came in
    // the final moment.
    while (socket.state() == QAbstractSocket::ConnectedState && clock.elapsed() < waitMs) {
        socket.waitForReadyRead(100);
        received += socket.readAll();
    }
    received += socket.readAll();
    // A connection still open when time runs out is reported as "<still open>" rather than
    // decoded.
    if (socket.state() == QAbstractSocket::ConnectedState)
        return QStringLiteral("<still open>");
    // Every frame received, up to the 1 MiB limit, is decoded. The message of the last error frame
    // is returned, or an empty string when no error came.
    remote::FrameReader reader(1 << 20);
    reader.append(received);
    QString last;
    while (auto payload = reader.next()) {
        const QCborValue message = remote::decodePayload(*payload);
        if (remote::protocol::kindOf(message) == remote::protocol::Kind::Error)
            last = remote::protocol::decodeError(message).message();
    }
    return last;
}

// A raw peer connected to the server, its hello answered.
bool greeted(RawPeer& peer, const QByteArray& token = QByteArray())
{
    // The peer is greeted only if it connects, sends a hello with the given token, and the
    // server's first answer is a map.
    if (!peer.connectTo(Address, 9087))
        return false;
    peer.hello(token);
    return peer.read().isMap();
}

// A raw peer's sign-in: the token, or nothing when refused.
QByteArray signIn(RawPeer& peer, const QString& code, const QString& password)
{
    // Waits up to 10 seconds for the answer. A result yields its session token; an error or no
    // answer yields an empty array.
    peer.call(QStringLiteral("ValidarBuzon"), {textParam("Buzon", code), textParam("clave", password)});
    const QCborValue answer = peer.read(10000);
    return answer.isMap() && RawPeer::kind(answer) == remote::protocol::Kind::Result
               ? remote::protocol::decodeResult(answer).sessionToken
               : QByteArray();
}

// The next answer's kind, or its error's code name.
QString answerOf(RawPeer& peer)
{
    const QCborValue answer = peer.read(10000);
    if (!answer.isMap())
        return QStringLiteral("<none>");
    if (RawPeer::kind(answer) == remote::protocol::Kind::Error)
        return RawPeer::error(answer).codeName();
    return RawPeer::kind(answer) == remote::protocol::Kind::Result ? QStringLiteral("result")
                                                                   : QStringLiteral("other");
}

QByteArray helloFrame(const QByteArray& token = QByteArray())
{
    // Builds a hello frame by hand, so a test can offer any session token, including one the
    // server never issued.
    remote::protocol::Hello hello;
    hello.sessionToken = token;
    return remote::encodeFrame(remote::protocol::encode(hello));
}

} // namespace

class TestMessageServer : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestServer> m_server;
    // The database that the refused administrator's commands run on.
    std::unique_ptr<TestServer> m_refusing;
    int m_mine = 0;  // a message of A0870001 with a document
    int m_other = 0; // a message of A0870002

private slots:
    // A fresh server for each test. A0870001 gets two messages, the older receipt and, a day old,
    // the account with the PDF; A0870002 gets one.
    void init()
    {
        m_server = std::make_unique<TestServer>(Address);
        m_server->addCommunity(87, QStringLiteral("Los Almendros"), QStringLiteral("Información"));
        m_server->addCommunity(12);
        m_server->db().setAdministrator(QStringLiteral("Gestiones"), QString());
        m_server->addMailbox(QStringLiteral("A0870001"), QStringLiteral("secreto1"), QStringLiteral("María"),
                             QStringLiteral("es"));
        m_server->addMailbox(QStringLiteral("A0870002"), QStringLiteral("secreto2"), QStringLiteral("José"));
        m_server->addMailbox(QStringLiteral("B0120001"), QStringLiteral("secreto3"),
                             QStringLiteral("Antonio"));
        const QDateTime base = QDateTime::currentDateTimeUtc();
        m_server->publish(QStringLiteral("A0870001"), QStringLiteral("Antiguo"), QStringLiteral("R"),
                          QString(), QByteArray(), base.addDays(-3));
        m_mine = m_server->publish(QStringLiteral("A0870001"), QStringLiteral("Con documento"),
                                   QStringLiteral("C"), QStringLiteral("cuentas.pdf"),
                                   QByteArray("%PDF-1.4 fake"), base.addDays(-1));
        m_other = m_server->publish(QStringLiteral("A0870002"), QStringLiteral("De José"));
        m_server->start();
    }

    // Only m_server is reset here. m_refusing lives on for the rest of the run, so every row of
    // administratorCommandErrors shares it.
    void cleanup() { m_server.reset(); }

    void validation_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("owner");
        QTest::addColumn<QString>("language");
        QTest::newRow("valid") << "A0870001"
                               << "secreto1" << QString::fromUtf8("María") << "es";
        // A wrong password, an unknown code, the right code in lower case, and a mailbox of
        // community 12 with its own correct password are all refused on Port87 with an empty name
        // and language.
        QTest::newRow("wrong password") << "A0870001"
                                        << "secreto2"
                                        << ""
                                        << "";
        QTest::newRow("unknown mailbox") << "A0879999"
                                         << "secreto1"
                                         << ""
                                         << "";
        QTest::newRow("code in other case") << "a0870001"
                                            << "secreto1"
                                            << ""
                                            << "";
        QTest::newRow("other community's mailbox") << "B0120001"
                                                   << "secreto3"
                                                   << ""
                                                   << "";
    }

    void validation()
    {
        QFETCH(QString, code);
        QFETCH(QString, password);
        QFETCH(QString, owner);
        QFETCH(QString, language);
        Client client;
        const auto answer =
            client.call("ValidarBuzon", {textParam("buzon", code), textParam("Clave", password)});
        QCOMPARE(answer.value(QStringLiteral("NombrePersona")).toString(), owner);
        QCOMPARE(answer.value(QStringLiteral("Idioma")).toString(), language);
    }

    void providersDeliverTheContractFields()
    {
        Client client;
        QCOMPARE(client.login(QStringLiteral("A0870001"), QStringLiteral("secreto1")),
                 QString::fromUtf8("María"));
        client.call("MensajesBuzon", {textParam("Buzon", QStringLiteral("A0870001"))});
        const auto messages = client.fetch("DataSetProviderMensajes");
        QStringList names;
        for (const auto& f : messages.fields)
            names << f.name;
        // The field list and its order are part of what the client expects, so a renamed or
        // reordered column fails here.
        QCOMPARE(names, QStringList({"Cod_Mensaje", "Buzon", "Asunto", "Mensaje", "Generado", "TipoDoc",
                                     "Finca", "Empleado", "Documento", "Leido", "NumAccesos"}));
        QCOMPARE(messages.fields[column(messages, "NumAccesos")].type, DataType::LargeInt);
        QCOMPARE(messages.fields[column(messages, "Asunto")].size, 100);
        QCOMPARE(messages.rows.size(), 2);
        // Newest first, so the day-old message with the PDF comes before the three-day-old one.
        QCOMPARE(cell(messages, 0, "Asunto").toString(), QStringLiteral("Con documento")); // newest first
        // The stored document name is the message number, an underscore, then the file name;
        // message 2 would give "2_cuentas.pdf".
        QCOMPARE(cell(messages, 0, "Documento").toString(), QStringLiteral("%1_cuentas.pdf").arg(m_mine));
        QCOMPARE(cell(messages, 0, "NumAccesos").toLongLong(), 0);

        // Each provider returns what the matching method last selected on this session, so the
        // call must come before the fetch.
        client.call("BuscarDocumento", {integerParam("Cod_Mensaje", m_mine)});
        const auto document = client.fetch("DataSetProviderDocumentos");
        QCOMPARE(cell(document, 0, "DocumentoPDF").toByteArray(), QByteArray("%PDF-1.4 fake"));

        client.call("BusquedaComunidad", {integerParam("comunidad", 87)});
        const auto community = client.fetch("DataSetProviderComunidades");
        QCOMPARE(cell(community, 0, "Nombre_Comunidad").toString(), QStringLiteral("Los Almendros"));
        QCOMPARE(cell(community, 0, "Informacion").toString(), QString::fromUtf8("Información"));

        client.call("BusquedaAdministrador");
        QCOMPARE(cell(client.fetch("DataSetProviderAdministrador"), 0, "Nombre").toString(),
                 QStringLiteral("Gestiones"));
    }

    void journalEntriesShowInTheNextFetch()
    {
        Client client;
        client.login(QStringLiteral("A0870001"), QStringLiteral("secreto1"));
        client.call("MensajesBuzon", {textParam("Buzon", QStringLiteral("A0870001"))});
        client.call("MensajesNoLeidosBuzon", {textParam("Buzon", QStringLiteral("A0870001"))});
        QCOMPARE(client.fetch("DataSetProviderNoLeidos").rows.size(), 2);
        // Reason 1 and reason 3 on the same message give it two accesses. Leido becomes true and
        // one unread message is left.
        client.call("PonerAcceso", {integerParam("motivo", 1), integerParam("Mensaje", m_mine),
                                    textParam("Buzon", QStringLiteral("A0870001"))});
        client.call("PonerAcceso", {integerParam("Motivo", 3), integerParam("Mensaje", m_mine),
                                    textParam("Buzon", QStringLiteral("A0870001"))});
        // The selections are evaluated anew on each fetch.
        QCOMPARE(cell(client.fetch("DataSetProviderMensajes"), 0, "NumAccesos").toLongLong(), 2);
        QCOMPARE(cell(client.fetch("DataSetProviderMensajes"), 0, "Leido").toBool(), true);
        QCOMPARE(client.fetch("DataSetProviderNoLeidos").rows.size(), 1);
        // The journal filter is mailbox, message and reason, so only the reason-1 entry matches.
        QCOMPARE(m_server->journal({QStringLiteral("A0870001"), m_mine, 1}).size(), 1);
        // The entry records the client's address as the server saw the connection.
        QCOMPARE(m_server->journal().last().peer, QStringLiteral("127.0.0.1"));
    }

    void selectionsArePerSession()
    {
        Client maria;
        Client jose;
        maria.login(QStringLiteral("A0870001"), QStringLiteral("secreto1"));
        jose.login(QStringLiteral("A0870002"), QStringLiteral("secreto2"));
        maria.call("MensajesBuzon", {textParam("Buzon", QStringLiteral("A0870001"))});
        // Each session keeps its own selection, so María's fetch sees her two messages and José's
        // sees only his one.
        jose.call("MensajesBuzon", {textParam("Buzon", QStringLiteral("A0870002"))});
        QCOMPARE(maria.fetch("DataSetProviderMensajes").rows.size(), 2);
        const auto joses = jose.fetch("DataSetProviderMensajes");
        QCOMPARE(joses.rows.size(), 1);
        QCOMPARE(cell(joses, 0, "Cod_Mensaje").toInt(), m_other);
    }

    // Who may call what: each row is a call on a connection signed in as
    // A0870001 on port 9087 (or not signed in), and the error it must get.
    void authorization_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QList<Param>>("params");
        QTest::addColumn<QString>("error");
        const QString other = QStringLiteral("A0870002");
        QTest::newRow("messages before login")
            << false << "MensajesBuzon" << QList<Param>{textParam("Buzon", other)} << "Not signed in";
        QTest::newRow("password change before login")
            << false << "CambiarClaveBuzon"
            << QList<Param>{textParam("Buzon", other), textParam("ClaveActual", "x"),
                            textParam("NuevaClave", "yyyyyy")}
            << "Not signed in";
        QTest::newRow("journal before login")
            << false << "PonerAcceso"
            << QList<Param>{integerParam("Motivo", 4), integerParam("Mensaje", 0), textParam("Buzon", other)}
            << "Not signed in";
        // An empty error means the call must succeed; the administrator's search is the one method
        // open before sign-in.
        QTest::newRow("administrator before login")
            << false << "BusquedaAdministrador" << QList<Param>{} << "";
        QTest::newRow("other mailbox's messages")
            << true << "MensajesBuzon" << QList<Param>{textParam("Buzon", other)} << "Access denied";
        QTest::newRow("other mailbox's unread")
            << true << "MensajesNoLeidosBuzon" << QList<Param>{textParam("Buzon", other)} << "Access denied";
        QTest::newRow("other mailbox's journal")
            << true << "PonerAcceso"
            << QList<Param>{integerParam("Motivo", 4), integerParam("Mensaje", 0), textParam("Buzon", other)}
            << "Access denied";
        QTest::newRow("other mailbox's password")
            << true << "CambiarClaveBuzon"
            << QList<Param>{textParam("Buzon", other), textParam("ClaveActual", "secreto2"),
                            textParam("NuevaClave", "yyyyyy")}
            << "Access denied";
        QTest::newRow("other community")
            << true << "BusquedaComunidad" << QList<Param>{integerParam("comunidad", 12)} << "Access denied";
        QTest::newRow("unknown reason") << true << "PonerAcceso"
                                        << QList<Param>{integerParam("Motivo", 9), integerParam("Mensaje", 0),
                                                        textParam("Buzon", "A0870001")}
                                        << "Unknown access reason";
        // The server's own reasons: a publication, a notice sent.
        for (int reason : {0, 6, 7})
            QTest::addRow("reason %d", reason)
                << true << "PonerAcceso"
                << QList<Param>{integerParam("Motivo", reason), integerParam("Mensaje", 0),
                                textParam("Buzon", "A0870001")}
                << "Unknown access reason";
        QTest::newRow("unknown method") << true << "Borrar" << QList<Param>{} << "Unknown server method";
        QTest::newRow("missing parameter")
            << true << "MensajesBuzon" << QList<Param>{} << "Parameter 'Buzon' is missing";
        QTest::newRow("wrong type") << true << "BuscarDocumento"
                                    << QList<Param>{textParam("Cod_Mensaje", "1")} << "must be of type";
        QTest::newRow("text too long")
            << true << "MensajesBuzon" << QList<Param>{textParam("Buzon", QString(2001, u'x'))}
            << "longer than";
        const QString own = QStringLiteral("A0870001");
        QTest::newRow("an input sent as out")
            << true << "MensajesBuzon" << QList<Param>{textParam("Buzon", own, Direction::Output)}
            << "declared with direction 'in', not 'out'";
        QTest::newRow("an input sent as result")
            << true << "PonerAcceso"
            << QList<Param>{{QStringLiteral("Motivo"), DataType::Integer, Direction::Result, QCborValue(4)},
                            integerParam("Mensaje", 0),
                            textParam("Buzon", own)}
            << "declared with direction 'in', not 'result'";
        QTest::newRow("an input and output sent as in")
            << true << "CambiarClaveBuzon"
            << QList<Param>{textParam("Buzon", own), textParam("ClaveActual", "secreto1"),
                            textParam("NuevaClave", "nueva123"), textParam("TextoRdo", QString())}
            << "declared with direction 'inout', not 'in'";
        QTest::newRow("a parameter given twice, the same")
            << true << "MensajesBuzon" << QList<Param>{textParam("Buzon", own), textParam("Buzon", own)}
            << "given more than once";
        // Parameter names clash regardless of case, so "Buzon" and "BUZON" count as one parameter
        // given twice.
        QTest::newRow("a parameter given twice, in another case")
            << true << "MensajesBuzon" << QList<Param>{textParam("Buzon", other), textParam("BUZON", own)}
            << "given more than once";
        QTest::newRow("null for an integer") << true << "PonerAcceso"
                                             << QList<Param>{integerParam("Motivo", 4),
                                                             {QStringLiteral("Mensaje"), DataType::Integer,
                                                              Direction::Input, QCborValue(nullptr)},
                                                             textParam("Buzon", own)}
                                             << "Parameter 'Mensaje' may not be null";
        // A null text is read as the empty text, so the check fails on mailbox '' rather than on
        // the null itself.
        QTest::newRow("null for a text, the empty text")
            << true << "MensajesBuzon"
            << QList<Param>{{QStringLiteral("Buzon"), DataType::WideString, Direction::Input,
                             QCborValue(nullptr)}}
            << "Access denied: mailbox '' is not the one signed in";
    }

    void authorization()
    {
        QFETCH(bool, signedIn);
        QFETCH(QString, method);
        QFETCH(QList<Param>, params);
        QFETCH(QString, error);
        Client client;
        if (signedIn)
            client.login(QStringLiteral("A0870001"), QStringLiteral("secreto1"));
        // The call is expected to fail with a message containing the row's text, or to succeed
        // when the row expects nothing.
        const QString got = errorOf([&] { client.call(method.toLatin1().constData(), params); });
        QVERIFY2(error.isEmpty() ? got.isEmpty() : got.contains(error), qPrintable(got));
        // A refused call leaves the connection usable.
        QVERIFY(errorOf([&] { client.call("BusquedaAdministrador"); }).isEmpty());
    }

    void otherMailboxsDocumentAndJournalAreRefused()
    {
        Client client;
        client.login(QStringLiteral("A0870001"), QStringLiteral("secreto1"));
        QVERIFY(errorOf([&] {
                    // The message number belongs to A0870002, so both the document search and
                    // recording an access to it are refused even though the Buzon given is the
                    // caller's own.
                    client.call("BuscarDocumento", {integerParam("Cod_Mensaje", m_other)});
                }).contains("Access denied"));
        QVERIFY(errorOf([&] {
                    client.call("PonerAcceso", {integerParam("Motivo", 1), integerParam("Mensaje", m_other),
                                                textParam("Buzon", "A0870001")});
                }).contains("Access denied"));
        // The other mailbox's message has its publication entry only.
        QVERIFY(m_server->journal({QString(), m_other, 1}).isEmpty());
        // Before any login only the administrator's provider answers.
        Client anonymous;
        QVERIFY(errorOf([&] { anonymous.fetch("DataSetProviderMensajes"); }).contains("Not signed in"));
        // Before sign-in only the administrator's provider answers; the messages provider says
        // "Not signed in".
        QVERIFY(errorOf([&] { anonymous.fetch("DataSetProviderAdministrador"); }).isEmpty());
    }

    // Recording an access checks the session and the message as it writes
    // the entry: a refused one writes nothing, and says what a check made
    // before the write would say, the session first.
    void recordingAnAccessChecksAsItWrites_data()
    {
        QTest::addColumn<int>("reason");
        QTest::addColumn<QString>("message"); // mine, other's, none
        QTest::addColumn<bool>("sessionEnded");
        QTest::addColumn<int>("error"); // an ErrorCode, or -1 for none
        const int none = -1;
        const int denied = int(remote::ErrorCode::AccessDenied);
        const int ended = int(remote::ErrorCode::SessionEnded);
        QTest::newRow("own message") << 1 << "mine" << false << none;
        // Reason 4 needs no message, so message 0 is accepted with it. Reason 3 is about a
        // message, so the same 0 is refused.
        QTest::newRow("about no message") << 4 << "none" << false << none;
        QTest::newRow("another's message") << 2 << "other's" << false << denied;
        QTest::newRow("a message's reason, no message") << 3 << "none" << false << denied;
        QTest::newRow("session ended") << 4 << "none" << true << ended;
        // An ended session is reported ahead of any refusal about the message.
        QTest::newRow("session ended, own message") << 1 << "mine" << true << ended;
        QTest::newRow("session ended, another's message") << 1 << "other's" << true << ended;
    }

    void recordingAnAccessChecksAsItWrites()
    {
        QFETCH(int, reason);
        QFETCH(QString, message);
        QFETCH(bool, sessionEnded);
        QFETCH(int, error);
        Client client;
        client.login(QStringLiteral("A0870001"), QStringLiteral("secreto1"));
        // Deleting every session row behind the connection's back ends this session while it stays
        // connected.
        if (sessionEnded)
            m_server->sql(QStringLiteral("DELETE FROM sessions"));
        const int number = message == u"mine" ? m_mine : message == u"other's" ? m_other : 0;
        const qsizetype before = m_server->journal().size();
        const std::optional<remote::ErrorCode> got = [&]() -> std::optional<remote::ErrorCode> {
            try {
                client.call("PonerAcceso", {integerParam("Motivo", reason), integerParam("Mensaje", number),
                                            textParam("Buzon", QStringLiteral("A0870001"))});
            } catch (const remote::ServerError& e) {
                return e.code();
            }
            return std::nullopt;
        }();
        QCOMPARE(got ? int(*got) : -1, error);
        // The journal grows by exactly one entry when the call succeeds and stays the same size
        // when it is refused.
        QCOMPARE(m_server->journal().size(), before + (error < 0 ? 1 : 0));
    }

    void passwordChange()
    {
        Client elsewhere;
        elsewhere.login(QStringLiteral("A0870001"), QStringLiteral("secreto1"));
        Client client;
        client.login(QStringLiteral("A0870001"), QStringLiteral("secreto1"));
        const auto change = [&](const QString& current, const QString& wanted) {
            return client
                .call("CambiarClaveBuzon",
                      {textParam("Buzon", QStringLiteral("A0870001")), textParam("ClaveActual", current),
                       textParam("NuevaClave", wanted),
                       textParam("TextoRdo", QString(), Direction::InputOutput)})
                .value(QStringLiteral("Rdo"))
                .toBool();
        };
        QCOMPARE(change(QStringLiteral("wrong!"), QStringLiteral("nueva123")), false);
        // The current password is right but "corta" is refused, so the password stays "secreto1"
        // for the next call.
        QCOMPARE(change(QStringLiteral("secreto1"), QStringLiteral("corta")), false);
        QCOMPARE(change(QStringLiteral("secreto1"), QStringLiteral("nueva123")), true);
        // The changer's session goes on; another one with the old password ends
        // at its next connection.
        client.call("MensajesBuzon", {textParam("Buzon", QStringLiteral("A0870001"))});
        // The restart drops both connections. On reconnecting, the changer's session carries on
        // and the one opened elsewhere is told its session ended.
        m_server->kill();
        m_server->start();
        QCOMPARE(client.fetch("DataSetProviderMensajes").rows.size(), 2);
        QCOMPARE(codeOf([&] { elsewhere.fetch("DataSetProviderMensajes"); }),
                 remote::ErrorCode::SessionEnded);
        Client again;
        // After the change only the new password is accepted.
        QCOMPARE(again.login(QStringLiteral("A0870001"), QStringLiteral("secreto1")), QString());
        QCOMPARE(again.login(QStringLiteral("A0870001"), QStringLiteral("nueva123")),
                 QString::fromUtf8("María"));
    }

    void sessionOutlivesTheConnection()
    {
        Client client;
        client.login(QStringLiteral("A0870001"), QStringLiteral("secreto1"));
        client.call("MensajesBuzon", {textParam("Buzon", QStringLiteral("A0870001"))});
        // A restart drops every connection; the next call continues the session,
        // selections included.
        m_server->kill();
        m_server->start();
        QCOMPARE(client.fetch("DataSetProviderMensajes").rows.size(), 2);
        client.call("PonerAcceso", {integerParam("Motivo", 1), integerParam("Mensaje", m_mine),
                                    textParam("Buzon", QStringLiteral("A0870001"))});

        // An expired session does not continue.
        m_server->sql(QStringLiteral("UPDATE sessions SET expires_at = 0"));
        m_server->kill();
        m_server->start();
        QCOMPARE(codeOf([&] { client.fetch("DataSetProviderMensajes"); }), remote::ErrorCode::SessionEnded);
        // The ended session is reported once; the call after that finds the connection simply not
        // signed in.
        QCOMPARE(codeOf([&] { client.fetch("DataSetProviderMensajes"); }), remote::ErrorCode::NotSignedIn);
    }

    void unknownTokenStartsAfresh()
    {
        QTcpSocket socket;
        socket.connectToHost(Address, 9087);
        QVERIFY(socket.waitForConnected(2000));
        // A 32-byte token the server never issued is offered in the hello.
        socket.write(helloFrame(QByteArray(32, 'x')));
        remote::FrameReader reader(1 << 20);
        std::optional<QByteArray> payload;
        // Bytes are read until one whole frame can be taken out, or until 2 seconds pass without
        // any new data.
        while (!payload && socket.waitForReadyRead(2000)) {
            reader.append(socket.readAll());
            payload = reader.next();
        }
        QVERIFY(payload);
        QCOMPARE(remote::protocol::decodeHello(remote::decodePayload(*payload)).resumed, false);
    }

    void orderlyCloseEndsTheSession()
    {
        Client client;
        client.login(QStringLiteral("A0870001"), QStringLiteral("secreto1"));
        client.connection.setConnected(false);
        // A second disconnect on a connection already closed must do nothing.
        client.connection.setConnected(false); // twice does nothing
        // The closing goodbye ended the session, so the call that opens a new connection is not
        // signed in.
        QVERIFY(errorOf([&] {
                    client.call("MensajesBuzon", {textParam("Buzon", QStringLiteral("A0870001"))});
                }).contains("Not signed in"));
    }

    // A fetch from a provider whose selecting method was not called is no
    // error: the provider's fields, and no row.
    void aFetchWithNothingSelectedHasNoRows_data()
    {
        QTest::addColumn<QString>("provider");
        for (const char* provider :
             {"DataSetProviderMensajes", "DataSetProviderNoLeidos", "DataSetProviderDocumentos",
              "DataSetProviderComunidades", "DataSetProviderAdministrador"})
            QTest::newRow(provider) << QString::fromLatin1(provider);
    }

    void aFetchWithNothingSelectedHasNoRows()
    {
        QFETCH(QString, provider);
        Client client;
        QCOMPARE(client.login(QStringLiteral("A0870001"), QStringLiteral("secreto1")),
                 QStringLiteral("María"));
        const remote::protocol::RowSet set = client.fetch(provider.toLatin1().constData());
        // The provider's field list is sent even when nothing was selected; only the rows are
        // empty.
        QVERIFY(!set.fields.isEmpty());
        QCOMPARE(set.rows.size(), 0);
    }

    // A second sign-in on a signed-in connection: with a wrong password the
    // connection stays as it was; with a right one its session ends and a
    // new one, perhaps of another mailbox, takes its place.
    void aSecondSignInOnAConnection()
    {
        RawPeer peer;
        QVERIFY(greeted(peer));
        const QByteArray first = signIn(peer, QStringLiteral("A0870001"), QStringLiteral("secreto1"));
        QVERIFY(!first.isEmpty());
        // The refused second sign-in leaves the first session in place, so the following call for
        // A0870001 still succeeds.
        QVERIFY(signIn(peer, QStringLiteral("A0870001"), QStringLiteral("mal")).isEmpty());
        peer.call(QStringLiteral("MensajesBuzon"), {textParam("Buzon", QStringLiteral("A0870001"))});
        QCOMPARE(answerOf(peer), QStringLiteral("result"));

        const QByteArray second = signIn(peer, QStringLiteral("A0870002"), QStringLiteral("secreto2"));
        QVERIFY(!second.isEmpty() && second != first);
        peer.call(QStringLiteral("MensajesBuzon"), {textParam("Buzon", QStringLiteral("A0870001"))});
        // After a right sign-in as A0870002 the connection belongs to that mailbox, and A0870001's
        // messages are refused.
        QCOMPARE(answerOf(peer), QStringLiteral("access-denied"));
        peer.call(QStringLiteral("MensajesBuzon"), {textParam("Buzon", QStringLiteral("A0870002"))});
        QCOMPARE(answerOf(peer), QStringLiteral("result"));
        for (const QByteArray& token : {first, second}) {
            RawPeer later;
            QVERIFY(later.connectTo(Address, 9087));
            later.hello(token);
            // Only the second token still resumes a session; the first one ended when it was
            // replaced.
            QCOMPARE(remote::protocol::decodeHello(later.read()).resumed, token == second);
        }
    }

    // One token on two connections: both are the same signed-in mailbox,
    // each with the selections made on it; a goodbye on one ends both.
    void oneTokenOnTwoConnections()
    {
        RawPeer first;
        QVERIFY(greeted(first));
        const QByteArray token = signIn(first, QStringLiteral("A0870001"), QStringLiteral("secreto1"));
        RawPeer second;
        QVERIFY(second.connectTo(Address, 9087));
        second.hello(token);
        // The second connection resumes with the first one's token, so both are the same signed-in
        // session.
        QCOMPARE(remote::protocol::decodeHello(second.read()).resumed, true);

        first.call(QStringLiteral("MensajesBuzon"), {textParam("Buzon", QStringLiteral("A0870001"))});
        QCOMPARE(answerOf(first), QStringLiteral("result"));
        const auto rows = [](RawPeer& peer) {
            // Sends a fetch and skips messages until the End, whose count it returns; it returns
            // -1 if the stream stops without one.
            peer.sendMessage(remote::protocol::encodeFetch(QStringLiteral("DataSetProviderMensajes")));
            int count = -1;
            for (QCborValue message = peer.read(); message.isMap(); message = peer.read()) {
                if (RawPeer::kind(message) == remote::protocol::Kind::End) {
                    count = int(remote::protocol::decodeEnd(message));
                    break;
                }
            }
            return count;
        };
        QCOMPARE(rows(first), 2);
        // The selection was made on the first connection only, so the second sees no rows.
        QCOMPARE(rows(second), 0);

        second.sendMessage(remote::protocol::encodeBye());
        // After a goodbye the server closes the connection without sending anything more.
        QVERIFY(second.readUntilClosed().isEmpty());
        first.ping();
        // The goodbye ended the shared session, so the first connection's next answer is
        // session-ended.
        QCOMPARE(answerOf(first), QStringLiteral("session-ended"));
    }

    void badPeersDoNotDisturbOthers_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("error");
        // Each row's bytes must make the server answer with an error containing the text and then
        // close the connection.
        QTest::newRow("not cbor") << helloFrame() + QByteArray::fromHex("00000003ffffff")
                                  << "Malformed message";
        QTest::newRow("oversized") << QByteArray::fromHex("7fffffff") << "over the limit";
        QTest::newRow("call before hello")
            << remote::encodeFrame(remote::protocol::encode(remote::protocol::Call{QStringLiteral("X"), {}}))
            << "The first message must be a hello";
        QTest::newRow("wrong version")
            << remote::encodeFrame(QCborMap{{QStringLiteral("type"), QStringLiteral("hello")},
                                            {QStringLiteral("version"), 99}})
            << "Protocol version 99 is not supported";
    }

    void badPeersDoNotDisturbOthers()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, error);
        Client good;
        good.login(QStringLiteral("A0870001"), QStringLiteral("secreto1"));
        // A row whose expected text starts with '<', one of rawExchange's own results, waits only
        // 500 ms instead of 5 seconds.
        const QString got = rawExchange(bytes, error.startsWith(u'<') ? 500 : 5000);
        QVERIFY2(got.contains(error), qPrintable(got));
        // The client signed in before the bad peer must still be served afterwards.
        good.call("MensajesBuzon", {textParam("Buzon", QStringLiteral("A0870001"))});
        QCOMPARE(good.fetch("DataSetProviderMensajes").rows.size(), 2);
    }

    void documentOfHundredMegabytesTravels()
    {
        // 100,000,000 bytes, starting with a PDF header.
        QByteArray pdf(100 * 1000 * 1000, 'x');
        pdf.replace(0, 8, "%PDF-1.7");
        const int big = m_server->publish(QStringLiteral("A0870001"), QStringLiteral("Planos"),
                                          QStringLiteral("C"), QStringLiteral("planos.pdf"), pdf);
        Client client;
        client.login(QStringLiteral("A0870001"), QStringLiteral("secreto1"));
        client.call("BuscarDocumento", {integerParam("Cod_Mensaje", big)});
        const auto document = client.fetch("DataSetProviderDocumentos");
        // The whole document must come back with its length intact.
        QCOMPARE(cell(document, 0, "DocumentoPDF").toByteArray().size(), pdf.size());
    }

    void journalIsDurable()
    {
        Client client;
        client.login(QStringLiteral("A0870001"), QStringLiteral("secreto1"));
        client.call("PonerAcceso", {integerParam("Motivo", 4), integerParam("Mensaje", 0),
                                    textParam("Buzon", QStringLiteral("A0870001"))});
        // The journal is read from the database right after the process is killed, so only an
        // entry already written to disk is counted.
        m_server->kill();
        const auto entries = m_server->journal({QStringLiteral("A0870001"), 0, 4});
        QCOMPARE(entries.size(), 1);
    }

    void administratorCommands()
    {
        // A database of its own, on the engine that the suite runs on.
        TestServer scratch(TestServer::uniqueAddress());
        const QString db = scratch.databasePath();
        QTemporaryDir dir;
        const QString pdf = dir.filePath(QStringLiteral("acta junta.pdf"));
        QFile file(pdf);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("%PDF-1.4\n%test\n");
        file.close();
        const auto run = [&](QStringList args, const QByteArray& input = QByteArray(),
                             QByteArray* out = nullptr) {
            // Every command is run with --db pointing at the scratch database appended.
            return TestServer::runCommand(args << QStringLiteral("--db") << db, input, out);
        };
        QByteArray out;
        QCOMPARE(run({"init"}), 0);
        QCOMPARE(run({"community", "add", "--number", "7", "--name", "Siete"}), 0);
        QCOMPARE(run({"admin", "set", "--name", "Gestiones"}), 0);
        // The new mailbox's password is read from the command's standard input.
        QCOMPARE(run({"mailbox", "add", "--code", "X0070001", "--owner", "Ana"}, "clave123\n"), 0);
        QCOMPARE(run({"mailbox", "add", "--code", "X0070002", "--owner", "Luis", "--language", "ca"},
                     "clave456\n"),
                 0);
        QCOMPARE(run({"publish", "--community", "7", "--subject", "Acta", "--type", "A", "--employee",
                      "Lucía", "--pdf", pdf},
                     QByteArray(), &out),
                 0);
        // Publishing to community 7 reaches each of its two mailboxes.
        QVERIFY2(out.contains("published to X0070001") && out.contains("published to X0070002"),
                 out.constData());
        QCOMPARE(
            run({"publish", "--to", "X0070001", "--subject", "Recibo", "--type", "R", "--employee", "Lucía"}),
            0);
        QCOMPARE(run({"passwd", "--code", "X0070001"}, "otra1234\n"), 0);

        msgserver::Database check(db);
        // The passwd command must store a hash that the new password verifies against.
        QVERIFY(msgserver::PasswordHasher::verify(check.mailbox(QStringLiteral("X0070001"))->passwordHash,
                                                  QStringLiteral("otra1234")));
        const auto rows = check.messages(QStringLiteral("X0070002"), false);
        QCOMPARE(rows.rows.size(), 1);
        // Every published document gets a name of its own on the server.
        const QString first =
            check.messages(QStringLiteral("X0070001"), false).rows.last().toArray().at(8).toString();
        const QString second = rows.rows.first().toArray().at(8).toString();
        QVERIFY(first.endsWith(QStringLiteral("_acta junta.pdf")) &&
                second.endsWith(QStringLiteral("_acta junta.pdf")));
        // The same file published to two mailboxes must be stored under two different names.
        QVERIFY(first != second);

        check.addJournalEntry(4, 0, QStringLiteral("X0070001"), QStringLiteral("10.0.0.9"));
        QCOMPARE(run({"journal", "--mailbox", "X0070001", "--reason", "4"}, QByteArray(), &out), 0);
        QVERIFY2(out.contains("4 login") && out.contains("10.0.0.9"), out.constData());
        // The demo command must fail with exit code 1 on this database.
        QCOMPARE(run({"demo"}), 1);
    }

    // The commands as an operator meets them: a password from a pipe is
    // read without a prompt, and a key file that this user may not reach is
    // said to be out of reach, not missing.
    void commandsSayWhatIsTheMatter()
    {
        QTemporaryDir dir; // its folder is its owner's only
        const QString db = dir.filePath(QStringLiteral("traps.db"));
        const QString key = dir.filePath(QStringLiteral("private/journal.key"));
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("private"))));
        QByteArray out;
        QByteArray errors;
        // The key file is created in a folder of its own, so its permissions can be taken away.
        QCOMPARE(TestServer::runCommand({"init", "--db", db, "--key", key}), 0);
        QCOMPARE(TestServer::runCommand({"community", "add", "--number", "7", "--name", "Siete", "--db", db}),
                 0);
        QCOMPARE(
            TestServer::runCommand({"mailbox", "add", "--code", "X0070001", "--owner", "Ana", "--db", db},
                                   "clave123\n", &out, &errors),
            0);
        // Input from a pipe gets no password prompt on the error stream.
        QVERIFY2(!errors.contains("Password"), errors.constData());
        QVERIFY2(out.contains("Mailbox X0070001 added"), out.constData());

        // Another user than the folder's owner; as root, nobody.
        QProcess show;
        // When the test runs as root, the child drops to user and group 65534 before it runs, and
        // exits with 99 if it cannot. That way the folder's permissions still keep it out.
        show.setChildProcessModifier([] {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(99);
        });
        // As any other user, removing every permission from the folder has the same effect.
        if (::geteuid() != 0)
            QVERIFY(
                QFile::setPermissions(dir.filePath(QStringLiteral("private")), QFileDevice::Permissions()));
        show.start(TestServer::serverProgram(), {"key", "show", "--key", key});
        QVERIFY(show.waitForFinished(30000));
        // The owner's permissions are restored so the temporary folder can be removed afterwards.
        QFile::setPermissions(dir.filePath(QStringLiteral("private")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QByteArray said = show.readAllStandardError();
        QCOMPARE(show.exitCode(), 1);
        // The error must name the permission problem and must not claim the key file is missing.
        QVERIFY2(said.contains("Permission denied") && !said.contains("no key file"), said.constData());
    }

    void administratorCommandErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("error");
        const QStringList add = {"mailbox", "add", "--owner", "Ana", "--code"};
        // Exit code 1 is expected when a value is rejected; 2 is expected for usage errors such as
        // a missing or conflicting option, an unknown command or option, or a number out of range.
        QTest::newRow("code too long")
            << (add + QStringList{"X0070001111"}) << QByteArray("clave123\n") << 1 << "4 to 10 characters";
        QTest::newRow("code too short")
            << (add + QStringList{"X00"}) << QByteArray("clave123\n") << 1 << "4 to 10 characters";
        QTest::newRow("community not three digits")
            << (add + QStringList{"X07A0001"}) << QByteArray("clave123\n") << 1 << "three digits";
        QTest::newRow("unknown community") << (add + QStringList{"X0080001"}) << QByteArray("clave123\n") << 1
                                           << "Community 8 does not exist";
        QTest::newRow("space in code")
            << (add + QStringList{"X007 001"}) << QByteArray("clave123\n") << 1 << "no spaces";
        QTest::newRow("short password")
            << (add + QStringList{"X0070009"}) << QByteArray("abc\n") << 1 << "at least 6";
        QTest::newRow("empty owner") << QStringList{"mailbox", "add", "--owner", " ", "--code", "X0070009"}
                                     << QByteArray("clave123\n") << 1 << "may not be empty";
        QTest::newRow("long language")
            << QStringList{"mailbox", "add", "--owner", "Ana", "--code", "X0070009", "--language", "español"}
            << QByteArray("clave123\n") << 1 << "at most 5 fit";
        QTest::newRow("existing mailbox")
            << (add + QStringList{"X0070001"}) << QByteArray("clave123\n") << 1 << "exists already";
        const QStringList publish = {"publish", "--to", "X0070001", "--employee", "Lucía"};
        QTest::newRow("bad type") << (publish + QStringList{"--subject", "S", "--type", "Z"}) << QByteArray()
                                  << 1 << "letters C, R, N and A";
        QTest::newRow("long subject")
            << (publish + QStringList{"--subject", QString(101, u'x'), "--type", "N"}) << QByteArray() << 1
            << "at most 100 fit";
        // Any existing file without a PDF header serves here.
        QTest::newRow("not a pdf") << (publish +
                                       QStringList{"--subject", "S", "--type", "N", "--pdf", "/etc/hostname"})
                                   << QByteArray() << 1 << "is not a PDF file";
        QTest::newRow("missing subject")
            << (publish + QStringList{"--type", "N"}) << QByteArray() << 2 << "--subject is required";
        QTest::newRow("two targets") << (publish +
                                         QStringList{"--community", "7", "--subject", "S", "--type", "N"})
                                     << QByteArray() << 2 << "either --to";
        QTest::newRow("unknown command")
            << QStringList{"frobnicate"} << QByteArray() << 2 << "unknown command";
        QTest::newRow("unknown option")
            << QStringList{"journal", "--colour"} << QByteArray() << 2 << "Unknown option";
        QTest::newRow("community out of range")
            << QStringList{"community", "add", "--number", "1000", "--name", "x"} << QByteArray() << 2
            << "from 0 to 999";
    }

    void administratorCommandErrors()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, input);
        QFETCH(int, exitCode);
        QFETCH(QString, error);
        // Every case fails and changes nothing, so they share one database.
        if (!m_refusing) {
            m_refusing = std::make_unique<TestServer>(TestServer::uniqueAddress(1));
            const QString db = m_refusing->databasePath();
            QCOMPARE(
                TestServer::runCommand({"community", "add", "--number", "7", "--name", "Siete", "--db", db}),
                0);
            QCOMPARE(
                TestServer::runCommand({"mailbox", "add", "--code", "X0070001", "--owner", "Ana", "--db", db},
                                       "clave123\n"),
                0);
        }
        const QString db = m_refusing->databasePath();
        QByteArray errors;
        QCOMPARE(TestServer::runCommand(args << QStringLiteral("--db") << db, input, nullptr, &errors),
                 exitCode);
        // The error text is looked for in the command's standard error, as UTF-8.
        QVERIFY2(QString::fromUtf8(errors).contains(error), errors.constData());
    }
};

// No GUI is needed, since everything here talks to the server over sockets or runs its program.
QTEST_GUILESS_MAIN(TestMessageServer)
#include "tst_messageserver.moc"
