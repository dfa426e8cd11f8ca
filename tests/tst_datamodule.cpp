/*
 * Integration tests of TClientModule1 against a TestServer process, started afresh for each test
 * with three mailboxes in two communities and three messages published to A0870001 a day apart.
 * init points the settings override at a temporary ini naming the server's address and installs
 * the module as the global ClientModule1; cleanup releases the module, clears the global, stops
 * the server and drops the override. Tests drive the module as its windows would: login sets the
 * port from the mailbox code and runs the validation method, then server methods are executed and
 * their client datasets opened, refreshed or filtered. They also check settings fallbacks and what
 * the connection does when the server is unreachable, frozen and killed mid-call, or restarted
 * between calls.
 */
#include "TestHelpers.h"
#include "TestServer.h"

#include "app/AppPaths.h"
#include "server/ClientModuleUnit1.h"
#include "wire/Error.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <thread>

namespace {

// Computed once for the whole run; every test's server listens on it and every ini written by init
// names it.
const QString Address = TestServer::uniqueAddress();

} // namespace

using namespace TestHelpers;

class TestDataModule : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestServer> m_server;
    std::unique_ptr<TClientModule1> m_module;
    // The directory lives as long as the test object, so the ini inside it stays valid across
    // tests until the run ends.
    QTemporaryDir m_dir;
    QString m_ini;
    // Filled by init in publication order; data rows refer to messages by index into this list.
    QList<int> m_messages; // of A0870001, newest first

    // Valid only between init and cleanup.
    TClientModule1& module() { return *m_module; }

    // The login window's steps: port from the code, then the validation call.
    QString login(const QString& code, const QString& password)
    {
        // The port is set after the parameters and before execute, because execute is what
        // connects. PuertoDeBuzon turns "A0870001" into "9087".
        auto& v = module().SqlServerMethodValidarBuzon;
        v.param(QStringLiteral("Clave")).setValue(password);
        v.param(QStringLiteral("Buzon")).setValue(code);
        module().SQLConnection1.params().setValue(QStringLiteral("Port"), PuertoDeBuzon(code));
        v.execute();
        // A refused login leaves NombrePersona empty, which is what
        // refusedLoginThenAnotherCommunity checks.
        return v.param(QStringLiteral("NombrePersona")).asString();
    }

    void loadMessages()
    {
        auto& m = module();
        // The dataset is closed first because opening an already open dataset fetches nothing new,
        // as mainWindowSequencesFetchEverything shows.
        m.ClientDataSetMensajes.close();
        // The mailbox is taken from the validation call, so loadMessages requires a prior login.
        m.SqlServerMethodMensajesBuzon.param(QStringLiteral("Buzon"))
            .setValue(m.SqlServerMethodValidarBuzon.param(QStringLiteral("Buzon")).value);
        m.SqlServerMethodMensajesBuzon.execute();
        m.ClientDataSetMensajes.open();
    }

private slots:
    void init()
    {
        m_ini = m_dir.filePath(QStringLiteral("tamarel.ini"));
        // The ini names the test server, so the module's connections go to it rather than to the
        // default host.
        setContents(m_ini, "[Conexion]\nServidor=" + Address.toUtf8() + "\n");
        AppPaths::setSettingsFileForTesting(m_ini);
        m_server = std::make_unique<TestServer>(Address);
        m_server->addCommunity(87, QStringLiteral("Los Almendros"));
        // Community 12 gets no name. Mailbox codes pick their community's port: A087... is reached
        // on 9087 and B012... on 9012.
        m_server->addCommunity(12);
        m_server->db().setAdministrator(QStringLiteral("Gestiones"), QString());
        m_server->addMailbox(QStringLiteral("A0870001"), QStringLiteral("secreto1"), QStringLiteral("María"));
        m_server->addMailbox(QStringLiteral("A0870002"), QStringLiteral("secreto2"), QStringLiteral("José"));
        // Only this mailbox has a language other than the default "es".
        m_server->addMailbox(QStringLiteral("B0120001"), QStringLiteral("secreto3"),
                             QStringLiteral("Antonio"), QStringLiteral("ca"));
        // One base time for all three messages, so their order is fixed: index 0 is newest and
        // index 2 oldest. Message 1 is a notice with no document.
        const QDateTime t = QDateTime::currentDateTimeUtc();
        m_messages.clear();
        m_messages << m_server->publish(
            QStringLiteral("A0870001"), QStringLiteral("Recibo de diciembre de 2026 pagado"),
            QStringLiteral("R"), QStringLiteral("recibo.pdf"), QByteArray("%PDF-recibo"), t);
        m_messages << m_server->publish(QStringLiteral("A0870001"), QStringLiteral("Aviso"),
                                        QStringLiteral("N"), QString(), QByteArray(), t.addDays(-1));
        m_messages << m_server->publish(QStringLiteral("A0870001"), QStringLiteral("Cuentas"),
                                        QStringLiteral("C"), QStringLiteral("cuentas.pdf"),
                                        QByteArray("%PDF-cuentas"), t.addDays(-2));
        m_server->start();
        m_module = std::make_unique<TClientModule1>();
        // The global is pointed at this instance and cleared in cleanup, so it does not refer to a
        // module that has been released.
        ClientModule1 = m_module.get();
    }

    void cleanup()
    {
        m_module.reset();
        ClientModule1 = nullptr;
        m_server.reset();
        AppPaths::setSettingsFileForTesting(QString());
    }

    void loginIdentityOutlivesTheCaller()
    {
        // A successful login returns the person's name.
        QCOMPARE(login(QStringLiteral("A0870001"), QStringLiteral("secreto1")), QString::fromUtf8("María"));
        auto& v = module().SqlServerMethodValidarBuzon;
        // After close, the parameters still hold the call's results, and names match regardless of
        // case ("BUZON", "nombrepersona").
        v.close();
        QCOMPARE(v.param(QStringLiteral("BUZON")).asString(), QStringLiteral("A0870001"));
        QCOMPARE(v.param(QStringLiteral("nombrepersona")).asString(), QString::fromUtf8("María"));
        QCOMPARE(v.param(QStringLiteral("Idioma")).asString(), QStringLiteral("es"));
        // Asking for a parameter that does not exist raises an error that names it.
        QVERIFY(errorOf([&] {
                    v.param(QStringLiteral("Nada"));
                }).contains(QStringLiteral("No existe el parámetro 'Nada'")));
        // The journal reads the mailbox from the closed caller.
        module().PonerAcceso(4, 0);
        // The journal key is {mailbox, message, access kind}; the single entry has the mailbox
        // read from the closed call with message 0 and kind 4.
        const auto entries = m_server->journal({QStringLiteral("A0870001"), 0, 4});
        QCOMPARE(entries.size(), 1);
    }

    void mainWindowSequencesFetchEverything()
    {
        auto& m = module();
        login(QStringLiteral("A0870001"), QStringLiteral("secreto1"));
        m.ClientDataSetAdministrador.close();
        m.SqlServerMethodAdministrador.execute();
        m.ClientDataSetAdministrador.open();
        QCOMPARE(m.ClientDataSetAdministradorNombre->asString(), QStringLiteral("Gestiones"));

        m.ClientDataSetComunidades.close();
        // Community 87 is the one named in init.
        m.SqlServerMethodComunidades.param(QStringLiteral("Comunidad")).setValue(87);
        m.SqlServerMethodComunidades.execute();
        m.ClientDataSetComunidades.open();
        QCOMPARE(m.ClientDataSetComunidadesNombre_Comunidad->asString(), QStringLiteral("Los Almendros"));

        loadMessages();
        QCOMPARE(m.ClientDataSetMensajes.recordCount(), 3);
        QCOMPARE(m.ClientDataSetMensajes.recNo(), 1);
        QCOMPARE(m.ClientDataSetMensajesCod_Mensaje->asInteger(), m_messages[0]);
        // The long subject is shortened and ends in an ellipsis.
        QCOMPARE(m.ClientDataSetMensajesAsuntoTemp->asString(), QStringLiteral("Recibo de diciembre…"));
        QCOMPARE(m.ClientDataSetMensajesNumAccesos->asLargeInt(), 0);
        // The document name is the message code, an underscore and the file name, e.g.
        // "<code>_recibo.pdf".
        QCOMPARE(m.ClientDataSetMensajesDocumento->asString(),
                 QStringLiteral("%1_recibo.pdf").arg(m_messages[0]));
        QVERIFY(m.ClientDataSetMensajesGenerado->asString().contains(QStringLiteral("   -  ")));
        // Opening an open dataset fetches nothing new.
        m_server->publish(QStringLiteral("A0870001"), QStringLiteral("Nuevo"));
        m.ClientDataSetMensajes.open();
        QCOMPARE(m.ClientDataSetMensajes.recordCount(), 3);

        m.ClientDataSetNoLeidos.close();
        m.SqlServerMethodNoLeidos.param(QStringLiteral("Buzon")).setValue(QStringLiteral("A0870001"));
        m.SqlServerMethodNoLeidos.execute();
        m.ClientDataSetNoLeidos.open();
        // Four rows: the unread list is executed after "Nuevo" was published, so it counts it,
        // while the message list opened earlier still shows 3.
        QCOMPARE(m.ClientDataSetNoLeidos.recordCount(), 4);
    }

    void emptyUnreadList()
    {
        auto& m = module();
        login(QStringLiteral("A0870002"), QStringLiteral("secreto2"));
        m.SqlServerMethodNoLeidos.param(QStringLiteral("Buzon")).setValue(QStringLiteral("A0870002"));
        m.SqlServerMethodNoLeidos.execute();
        // No close is needed here, since this dataset was not opened before in this test. An empty
        // result still leaves it active.
        m.ClientDataSetNoLeidos.open();
        QVERIFY(m.ClientDataSetNoLeidos.active());
        QCOMPARE(m.ClientDataSetNoLeidos.recordCount(), 0);
    }

    void refreshKeepsTheCurrentMessage()
    {
        auto& m = module();
        login(QStringLiteral("A0870001"), QStringLiteral("secreto1"));
        loadMessages();
        // Record numbers start at 1, so row 2 is m_messages[1].
        m.ClientDataSetMensajes.setRecNo(2);
        QSignalSpy changed(&m.ClientDataSetMensajes, &remote::ClientDataSet::dataChanged);
        // Marks the current message as accessed on the server, so the refresh must show a
        // NumAccesos above 0.
        m.PonerAcceso(1, m.ClientDataSetMensajesCod_Mensaje->asInteger());
        m.ClientDataSetMensajes.refresh();
        // A refresh emits dataChanged exactly once.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(m.ClientDataSetMensajes.recNo(), 2);
        QCOMPARE(m.ClientDataSetMensajesCod_Mensaje->asInteger(), m_messages[1]);
        QVERIFY(m.ClientDataSetMensajesNumAccesos->asLargeInt() > 0);

        // A message published meanwhile lands on top; the same message stays current.
        m_server->publish(QStringLiteral("A0870001"), QStringLiteral("Nuevo"));
        m.ClientDataSetMensajes.refresh();
        QCOMPARE(m.ClientDataSetMensajes.recordCount(), 4);
        QCOMPARE(m.ClientDataSetMensajesCod_Mensaje->asInteger(), m_messages[1]);
        // The refresh follows the message, not the row: one newer message on top pushes it from
        // row 2 to row 3.
        QCOMPARE(m.ClientDataSetMensajes.recNo(), 3);
    }

    void refreshFallsBackToTheRowNumber()
    {
        // Under the unread filter a revealed message leaves the list; the row now
        // at its place becomes current.
        auto& m = module();
        login(QStringLiteral("A0870001"), QStringLiteral("secreto1"));
        loadMessages();
        // With the filter on and nothing read yet, all three messages pass, so row 2 is
        // m_messages[1].
        m.ClientDataSetMensajes.setFilter(QStringLiteral(" NumAccesos = 0 "));
        m.ClientDataSetMensajes.setFiltered(true);
        m.ClientDataSetMensajes.setRecNo(2);
        m.PonerAcceso(1, m.ClientDataSetMensajesCod_Mensaje->asInteger());
        m.ClientDataSetMensajes.refresh();
        // The read message drops out; row 2 stays current and now holds m_messages[2], the one
        // that followed it.
        QCOMPARE(m.ClientDataSetMensajes.recordCount(), 2);
        QCOMPARE(m.ClientDataSetMensajes.recNo(), 2);
        QCOMPARE(m.ClientDataSetMensajesCod_Mensaje->asInteger(), m_messages[2]);
    }

    void localFilters_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QList<int>>("rows"); // indexes into m_messages
        // Message 1 is marked read in the test before loading, so "read" lists only index 1, and
        // "notices unread" is empty because the only notice is message 1.
        QTest::newRow("type") << " TipoDoc = 'C'" << QList<int>{2};
        QTest::newRow("read") << " NumAccesos > 0 " << QList<int>{1};
        QTest::newRow("unread") << " NumAccesos = 0 " << QList<int>{0, 2};
        QTest::newRow("receipts unread") << " TipoDoc = 'R' AND  NumAccesos = 0 " << QList<int>{0};
        QTest::newRow("notices unread") << " TipoDoc = 'N' AND  NumAccesos = 0 " << QList<int>{};
    }

    void localFilters()
    {
        QFETCH(QString, filter);
        QFETCH(QList<int>, rows);
        auto& m = module();
        login(QStringLiteral("A0870001"), QStringLiteral("secreto1"));
        m.PonerAcceso(1, m_messages[1]);
        loadMessages();
        m.ClientDataSetMensajes.setFilter(filter);
        m.ClientDataSetMensajes.setFiltered(true);
        QList<int> listed;
        // The rows are walked from 1 and each code is turned into its index in m_messages, so the
        // order compared is the filtered order.
        for (int i = 1; i <= m.ClientDataSetMensajes.recordCount(); ++i) {
            m.ClientDataSetMensajes.setRecNo(i);
            listed << m_messages.indexOf(m.ClientDataSetMensajesCod_Mensaje->asInteger());
        }
        QCOMPARE(listed, rows);
        // Turning the filter off brings all three back, so filtering hides rows without dropping
        // them.
        m.ClientDataSetMensajes.setFiltered(false);
        QCOMPARE(m.ClientDataSetMensajes.recordCount(), 3);
        // An incomplete expression set while filtering is on is rejected with an English "Invalid
        // filter" message.
        QVERIFY(errorOf([&] {
                    m.ClientDataSetMensajes.setFiltered(true);
                    m.ClientDataSetMensajes.setFilter(QStringLiteral("TipoDoc = "));
                }).startsWith("Invalid filter"));
    }

    void documentFetches()
    {
        auto& m = module();
        login(QStringLiteral("A0870001"), QStringLiteral("secreto1"));
        const auto fetchDocument = [&](int message) {
            // Only the method is closed before each fetch; the dataset stays open from the
            // previous one.
            m.SqlServerMethodBuscarDoc.close();
            m.SqlServerMethodBuscarDoc.param(QStringLiteral("Cod_Mensaje")).setValue(message);
            m.SqlServerMethodBuscarDoc.execute();
            m.ClientDataSetBuscarDoc.open();
        };
        // A failure left the dataset open with the first document: the next
        // fetch still delivers its own.
        fetchDocument(m_messages[0]);
        // The attachment bytes come back exactly as published.
        QCOMPARE(m.ClientDataSetBuscarDocDocumentoPDF->asBytes(), QByteArray("%PDF-recibo"));
        fetchDocument(m_messages[2]);
        QCOMPARE(m.ClientDataSetBuscarDocDocumentoPDF->asBytes(), QByteArray("%PDF-cuentas"));
        // A message without a document row opens empty and writes an empty file.
        fetchDocument(m_messages[1]);
        // Message 1 was published without a document, so the fetch opens an empty dataset instead
        // of failing.
        QCOMPARE(m.ClientDataSetBuscarDoc.recordCount(), 0);
        const QString file = m_dir.filePath(QStringLiteral("empty.pdf"));
        // Saving the field of an empty dataset writes an empty file.
        m.ClientDataSetBuscarDocDocumentoPDF->saveToFile(file);
        QCOMPARE(contents(file), QByteArray());
    }

    void beforeConnect_data()
    {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QByteArray>("afterwards");
        // With no settings file the default server is used and the file is created with an empty
        // Servidor key.
        QTest::newRow("no settings file")
            << QByteArray("<none>") << ServidorPorDefecto() << QByteArray("[Conexion]\nServidor=\n");
        QTest::newRow("empty Servidor") << QByteArray("[Conexion]\nServidor=\n") << ServidorPorDefecto()
                                        << QByteArray("[Conexion]\nServidor=\n");
        // Section and key names are read regardless of case, and the file is left with the casing
        // it had.
        QTest::newRow("host") << "[CONEXION]\nservidor=" + Address.toUtf8() + "\n"
                              << Address << "[CONEXION]\nservidor=" + Address.toUtf8() + "\n";
    }

    void beforeConnect()
    {
        QFETCH(QByteArray, settings);
        QFETCH(QString, host);
        QFETCH(QByteArray, afterwards);
        // The ini written by init is removed so the row decides alone what the file holds.
        QFile::remove(m_ini);
        if (settings != "<none>")
            setContents(m_ini, settings);
        // No login runs in this test, so the port is set by hand.
        module().SQLConnection1.params().setValue(QStringLiteral("Port"), QStringLiteral("9087"));
        // The default address has no server here unless it is ours; either way
        // the host tried is the one chosen.
        errorOf([&] { module().SqlServerMethodAdministrador.execute(); });
        QCOMPARE(module().SQLConnection1.params().value(QStringLiteral("HostName")), host);
        QCOMPARE(contents(m_ini), afterwards);
    }

    void portRule_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("port");
        // The port is "9" followed by the code's second to fourth characters, as many as exist:
        // "A087123456" gives "9" + "087" = "9087".
        QTest::newRow("one character") << "A"
                                       << "9";
        QTest::newRow("three characters") << "A08"
                                          << "908";
        QTest::newRow("four characters") << "A087"
                                         << "9087";
        QTest::newRow("ten characters") << "A087123456"
                                        << "9087";
    }

    void portRule()
    {
        QFETCH(QString, code);
        QFETCH(QString, port);
        QCOMPARE(PuertoDeBuzon(code), port);
    }

    void refusedLoginThenAnotherCommunity()
    {
        // The refused attempt leaves a connection open to 9087; the next code's
        // community is served on 9012 and must be reached there.
        QCOMPARE(login(QStringLiteral("A0870001"), QStringLiteral("mal")), QString());
        // The refused login leaves the connection open.
        QVERIFY(module().SQLConnection1.connected());
        QCOMPARE(login(QStringLiteral("B0120001"), QStringLiteral("secreto3")), QStringLiteral("Antonio"));
        // The second login is served on 9012, so the open connection on 9087 was not reused.
        QCOMPARE(module().SQLConnection1.connectedPort(), QStringLiteral("9012"));
        // The language comes from the mailbox that signed in last, here "ca".
        QCOMPARE(module().SqlServerMethodValidarBuzon.param(QStringLiteral("Idioma")).asString(),
                 QStringLiteral("ca"));
    }

    void failuresLeaveTheConnectionClosed()
    {
        auto& m = module();
        // With the server gone, the login's connect fails; the message names the host and port it
        // tried.
        m_server->kill();
        const QString refused =
            errorOf([&] { login(QStringLiteral("A0870001"), QStringLiteral("secreto1")); });
        QVERIFY2(refused.contains(QStringLiteral("No se pudo conectar con %1:9087").arg(Address)),
                 qPrintable(refused));
        QVERIFY(!m.SQLConnection1.connected());

        // A port that is not a number is reported before anything is dialled.
        m.SQLConnection1.params().setValue(QStringLiteral("Port"), QStringLiteral("9x"));
        QVERIFY(errorOf([&] {
                    m.SqlServerMethodAdministrador.execute();
                }).contains(QStringLiteral("no es un puerto válido")));

        // The ini is rewritten mid-test, and the next connect reads the host from it again.
        setContents(m_ini, "[Conexion]\nServidor=no-such-host.invalid\n");
        m.SQLConnection1.params().setValue(QStringLiteral("Port"), QStringLiteral("9087"));
        // The unresolvable host is named in the error, and the connection stays closed afterwards.
        QVERIFY(errorOf([&] { m.SqlServerMethodAdministrador.execute(); }).contains("no-such-host.invalid"));
        QVERIFY(!m.SQLConnection1.connected());
    }

    void serverDyingMidCallThenBack()
    {
        auto& m = module();
        QCOMPARE(login(QStringLiteral("A0870001"), QStringLiteral("secreto1")), QString::fromUtf8("María"));
        // Freeze the server so that the call is under way when it dies.
        m_server->signal(SIGSTOP);
        std::thread killer([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            m_server->signal(SIGKILL);
        });
        const QString lost = errorOf([&] { loadMessages(); });
        // The thread is joined before any check, so it never outlives the test even when a check
        // fails.
        killer.join();
        QVERIFY2(lost.contains(QStringLiteral("Se ha perdido la conexión")), qPrintable(lost));
        QVERIFY(!m.SQLConnection1.connected());
        // Back again: the next call opens anew and continues the session.
        m_server->start();
        loadMessages();
        QCOMPARE(m.ClientDataSetMensajes.recordCount(), 3);
    }

    void restartBetweenCallsIsInvisible()
    {
        auto& m = module();
        login(QStringLiteral("A0870001"), QStringLiteral("secreto1"));
        loadMessages();
        m_server->kill();
        // The restart happens between calls, so the next two calls must succeed without any error.
        m_server->start();
        m.PonerAcceso(1, m_messages[0]);
        m.ClientDataSetMensajes.refresh();
        QCOMPARE(m.ClientDataSetMensajesNumAccesos->asLargeInt(), 1);
        // Exactly one journal entry records access kind 1 on message 0 after the restart.
        QCOMPARE(m_server->journal({QStringLiteral("A0870001"), m_messages[0], 1}).size(), 1);
    }

    void missingOrIncompatibleFieldsAreNamed()
    {
        auto& m = module();
        login(QStringLiteral("A0870001"), QStringLiteral("secreto1"));
        // A dataset built by hand on the same provider declares its own fields, which are checked
        // against what the server sends.
        remote::ClientDataSet wrongType(m.SQLConnection1, QStringLiteral("DataSetProviderAdministrador"));
        wrongType.addField({QStringLiteral("Nombre"), remote::DataType::Integer});
        // One execute serves both datasets below.
        m.SqlServerMethodAdministrador.execute();
        QVERIFY(errorOf([&] {
                    wrongType.open();
                }).contains(QStringLiteral("tipo incorrecto en el campo 'Nombre'")));
        remote::ClientDataSet missing(m.SQLConnection1, QStringLiteral("DataSetProviderAdministrador"));
        missing.addField({QStringLiteral("Telefono"), remote::DataType::String});
        // A missing field is named in the error, and the dataset does not become active.
        QVERIFY(errorOf([&] { missing.open(); }).contains(QStringLiteral("no existe el campo 'Telefono'")));
        QVERIFY(!missing.active());
    }
};

QTEST_GUILESS_MAIN(TestDataModule)
#include "tst_datamodule.moc"
