/*
 * Tests the application layer's rules and failure paths: version text, the user-name length limit,
 * the ini path derived from the program path, handing a file to the system opener, the full-stop
 * rule, how exceptions thrown in a handler become a single Stop box, the Spanish texts for server
 * and client failures, and the order and gate of the startup sequence. Tests that would open a
 * file or show a box install a testing hook that records the call instead, and remove it again so
 * later tests do not see it. Most client failures are provoked for real, through a one-shot
 * loopback server or a temporary ini file.
 */
#include "app/AppPaths.h"
#include "app/ErrorReport.h"
#include "app/MessageBoxes.h"
#include "app/Settings.h"
#include "app/StartupSequence.h"
#include "app/SystemHelpers.h"
#include "remote/Connection.h"
#include "wire/Error.h"

#include <QApplication>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <future>
#include <memory>

namespace {

// A server on a loopback port of its own, on a thread of its own, that
// answers the client's first message with `bytes` (none: it closes), and a
// call to it.
void callAServerThatAnswers(const QByteArray& bytes)
{
    // The server listens on port 0 and learns its real port only on its own thread, so the port
    // comes back through this promise; the get() below blocks until then, so the client never
    // dials before the server listens.
    std::promise<quint16> listening;
    // `listening` is captured by reference; that holds because the scope guard below joins the
    // thread before this function returns. `bytes` is captured by copy.
    QThread* answering = QThread::create([&listening, bytes] {
        QTcpServer server;
        server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
        listening.set_value(server.serverPort());
        // With no client within ten seconds the thread ends without answering anything.
        if (!server.waitForNewConnection(10000))
            return;
        std::unique_ptr<QTcpSocket> socket(server.nextPendingConnection());
        // The answer is only sent once the client has sent something, so it arrives as a reply to
        // the client's first message.
        socket->waitForReadyRead(10000);
        // An empty `bytes` means close without any answer, which is how the "closed" row makes the
        // server drop the connection before replying.
        if (!bytes.isEmpty()) {
            socket->write(bytes);
            socket->waitForBytesWritten(10000);
        }
        // waitForDisconnected is only called while the disconnect is still in progress; if
        // disconnectFromHost already finished there is nothing to wait for.
        socket->disconnectFromHost();
        if (socket->state() != QAbstractSocket::UnconnectedState)
            socket->waitForDisconnected(10000);
    });
    answering->start();
    // The guard joins and deletes the thread on every exit from this function, including when
    // setConnected throws, so the exception reaches the caller only after the server thread has
    // ended.
    const auto finish = qScopeGuard([answering] {
        answering->wait();
        delete answering;
    });
    // The calling test expects this connection attempt to fail, either on the answer bytes or on
    // the close, and that failure is the error whose text it checks.
    remote::Connection connection;
    connection.params().setValue(QStringLiteral("HostName"), QStringLiteral("127.0.0.1"));
    // get() blocks here until the server thread has set the port.
    connection.params().setValue(QStringLiteral("Port"), QString::number(listening.get_future().get()));
    connection.setConnected(true);
}

} // namespace

class TestApp : public QObject {
    Q_OBJECT

private slots:
    void versionText_data()
    {
        QTest::addColumn<int>("major");
        QTest::addColumn<int>("minor");
        QTest::addColumn<bool>("known");
        QTest::addColumn<QString>("text");
        // The rows pin the form " v" + major + "." + minor with no padding or trimming ("2.10"
        // stays "2.10"), and an empty string when the version is not known.
        QTest::newRow("1.1") << 1 << 1 << true << " v1.1";
        QTest::newRow("10.250") << 10 << 250 << true << " v10.250";
        QTest::newRow("2.10") << 2 << 10 << true << " v2.10";
        QTest::newRow("unknown") << 1 << 1 << false << "";
    }

    void versionText()
    {
        QFETCH(int, major);
        QFETCH(int, minor);
        QFETCH(bool, known);
        QFETCH(QString, text);
        QCOMPARE(SystemHelpers::versionText(major, minor, known), text);
    }

    // The program's version must be 1.1, in the same " vM.m" form as versionText produces.
    void programVersionIsTheProjectVersion() { QCOMPARE(VersionAplicacion(), QStringLiteral(" v1.1")); }

    void userNameLengthRule()
    {
        // The limit is inclusive: 50 characters come back unchanged and 51 come back as an empty
        // string. The real user name must not be empty on the machine that runs the test.
        QCOMPARE(SystemHelpers::acceptedUserName(QString(50, u'a')), QString(50, u'a'));
        QCOMPARE(SystemHelpers::acceptedUserName(QString(51, u'a')), QString());
        QVERIFY(!ObtenerNombreUsuario().isEmpty());
    }

    void iniPathReplacesTheExtension_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("ini");
        // Rows: without an extension ".ini" is appended; with one, only the part after the last
        // dot is replaced, so "a.b.bin" keeps "a.b".
        QTest::newRow("no extension") << "/opt/t/tamarel"
                                      << "/opt/t/tamarel.ini";
        QTest::newRow("extension") << "/opt/t/tamarel.exe"
                                   << "/opt/t/tamarel.ini";
        QTest::newRow("two dots") << "/opt/t/a.b.bin"
                                  << "/opt/t/a.b.ini";
    }

    void iniPathReplacesTheExtension()
    {
        QFETCH(QString, program);
        QFETCH(QString, ini);
        QCOMPARE(AppPaths::iniPathFor(program), ini);
    }

    void openHandsTheWholePathOver()
    {
        QStringList opened;
        // The hook takes the place of the system opener, so nothing is launched; the path with
        // spaces must reach it whole, as one string.
        SystemHelpers::setOpenHookForTesting([&](const QString& f) { opened << f; });
        EjecutarPrograma(QStringLiteral("/tmp/a folder/my file.pdf"), QString(), QString(), 1);
        // The hook is removed before the comparison, because a failing QCOMPARE returns from the
        // test at once and would leave the hook installed for later tests.
        SystemHelpers::setOpenHookForTesting(nullptr);
        QCOMPARE(opened, QStringList{QStringLiteral("/tmp/a folder/my file.pdf")});
    }

    void fullStopRule_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        // Per the rows, the last characters that get no stop ('.', ')', '-') all sort below those
        // that get one (digits, '?', letters, accented letters); an empty message stays empty.
        QTest::newRow("letter") << "Connection refused"
                                << "Connection refused.";
        QTest::newRow("full stop") << "Done."
                                   << "Done.";
        QTest::newRow("question mark sorts above") << "Why?"
                                                   << "Why?.";
        QTest::newRow("closing bracket") << "x (y)"
                                         << "x (y)";
        QTest::newRow("digit sorts above") << "code 7"
                                           << "code 7.";
        QTest::newRow("hyphen sorts below") << "a -"
                                            << "a -";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("accent") << QString::fromUtf8("canción") << QString::fromUtf8("canción.");
    }

    void fullStopRule()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(withFullStop(message), shown);
    }

    void handlerErrorsAreReportedInAStopBox()
    {
        // Every box the handler shows is recorded here instead of being displayed.
        QList<MessageBoxes::Shown> boxes;
        MessageBoxes::setHookForTesting([&](const MessageBoxes::Shown& s) { boxes << s; });
        bool after = false;
        // runHandler returns false when the body throws. The statement after the throw must never
        // run, which `after` checks.
        QVERIFY(!runHandler([&] {
            throw remote::Error(QStringLiteral("Server gone"));
            after = true;
        }));
        // A standard exception is reported the same way as a remote::Error: with its message plus
        // a full stop.
        QVERIFY(!runHandler([] { throw std::runtime_error("plain"); }));
        // A body that does not throw returns true and shows no box, so two bodies threw and
        // exactly two boxes are expected.
        QVERIFY(runHandler([] {}));
        MessageBoxes::setHookForTesting(nullptr);
        QVERIFY(!after);
        QCOMPARE(boxes.size(), 2);
        QCOMPARE(boxes[0].caption, QStringLiteral("Tamarel"));
        QCOMPARE(boxes[0].icon, MessageBoxes::Icon::Stop);
        QCOMPARE(boxes[0].text, QStringLiteral("Server gone."));
        QCOMPARE(boxes[1].text, QStringLiteral("plain."));
    }

    void serverErrorsInSpanishByTheirCode_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("codeName");
        QTest::addColumn<QString>("shown");
        using remote::ErrorCode;
        // Each known code shows its fixed Spanish text and ignores the message the server sent.
        QTest::newRow("bad request") << int(ErrorCode::BadRequest) << ""
                                     << "El servidor no ha aceptado la petición.";
        QTest::newRow("not signed in")
            << int(ErrorCode::NotSignedIn) << ""
            << "No hay ninguna sesión iniciada con el servidor. Vuelva a iniciar el "
               "programa.";
        QTest::newRow("session ended") << int(ErrorCode::SessionEnded) << ""
                                       << "La sesión ha terminado. Vuelva a iniciar el programa.";
        QTest::newRow("access denied") << int(ErrorCode::AccessDenied) << ""
                                       << "No tiene acceso a estos datos.";
        QTest::newRow("too many attempts") << int(ErrorCode::TooManyAttempts) << ""
                                           << "Demasiados intentos de acceso. Inténtelo de nuevo más tarde.";
        QTest::newRow("server full") << int(ErrorCode::ServerFull) << ""
                                     << "El servidor está ocupado. Inténtelo de nuevo más tarde.";
        QTest::newRow("time limit") << int(ErrorCode::TimeLimit) << ""
                                    << "Se ha agotado el tiempo de espera del servidor.";
        QTest::newRow("unsupported version")
            << int(ErrorCode::UnsupportedVersion) << ""
            << "Esta versión del programa no es compatible con la del servidor.";
        QTest::newRow("server failure") << int(ErrorCode::ServerFailure) << ""
                                        << "El servidor no ha podido completar la operación.";
        // For an unknown code the server's own message is shown as it came; the code name
        // "quota-exceeded" does not appear in the text.
        QTest::newRow("unknown code: the message as it came") << int(ErrorCode::Unknown) << "quota-exceeded"
                                                              << "Mailbox quota exceeded (7 MB)";
    }

    void serverErrorsInSpanishByTheirCode()
    {
        QFETCH(int, code);
        QFETCH(QString, codeName);
        QFETCH(QString, shown);
        QList<MessageBoxes::Shown> boxes;
        MessageBoxes::setHookForTesting([&](const MessageBoxes::Shown& s) { boxes << s; });
        QVERIFY(!runHandler([&] {
            // The same English message goes with every code, so any row showing Spanish proves the
            // text comes from the code.
            throw remote::ServerError(QStringLiteral("Mailbox quota exceeded (7 MB)"),
                                      remote::ErrorCode(code), codeName);
        }));
        MessageBoxes::setHookForTesting(nullptr);
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].text, shown);
        QCOMPARE(boxes[0].icon, MessageBoxes::Icon::Stop);
        QCOMPARE(boxes[0].caption, QStringLiteral("Tamarel"));
    }

    // Every text the client's own failures show is Spanish; only the
    // settings write keeps the English text it is known by.
    void clientErrorTextsAreSpanish_data()
    {
        // `failure` selects, in the lambda below, how the failure is provoked; `shown` is the
        // exact text of the one box expected.
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("shown");
        // Both protocol rows expect the same text, whether the bad answer arrives over the wire or
        // the error is thrown directly.
        QTest::newRow("server's answer breaks the protocol")
            << "broken answer"
            << "El servidor ha enviado una respuesta no válida.";
        QTest::newRow("a protocol error past the connection")
            << "protocol error"
            << "El servidor ha enviado una respuesta no válida.";
        QTest::newRow("setting not a number") << "integer setting"
                                              << "'abc' no es un valor entero válido.";
        QTest::newRow("setting not a date") << "date setting"
                                            << "'ayer' no es un valor de fecha válido.";
        QTest::newRow("setting not a Boolean") << "boolean setting"
                                               << "'quizá' no es un valor booleano válido.";
        // '=' in a key and a line break in a value cannot be stored in the settings file; the text
        // quotes the offending key or value.
        QTest::newRow("key the file cannot keep") << "key with ="
                                                  << "El archivo de configuración no puede guardar la clave "
                                                     "'a=b': tiene un carácter que no admite.";
        QTest::newRow("value the file cannot keep")
            << "value with a line break"
            << "El archivo de configuración no puede guardar el valor 'dos\nlíneas': tiene un carácter que "
               "no admite.";
        QTest::newRow("server closes mid-answer") << "closed"
                                                  << "Se ha perdido la conexión con el servidor.";
        QTest::newRow("no memory") << "memory"
                                   << "No queda memoria suficiente.";
    }

    void clientErrorTextsAreSpanish()
    {
        QFETCH(QString, failure);
        QFETCH(QString, shown);
        // Every settings call writes into this temporary directory, so no real settings file is
        // touched.
        QTemporaryDir dir;
        const QString ini = dir.filePath(QStringLiteral("tamarel.ini"));
        QList<MessageBoxes::Shown> boxes;
        MessageBoxes::setHookForTesting([&](const MessageBoxes::Shown& s) { boxes << s; });
        // The guard removes the hook even when a QVERIFY below fails and returns early.
        const auto restore = qScopeGuard([] { MessageBoxes::setHookForTesting(nullptr); });
        QVERIFY(!runHandler([&] {
            // Only these two rows reach the network: the bytes are a fixed answer the client must
            // reject, and the empty array makes the server close without answering.
            if (failure == u"broken answer" || failure == u"closed")
                callAServerThatAnswers(failure == u"closed" ? QByteArray()
                                                            : QByteArray::fromHex("00000002a1ff"));
            else if (failure == u"protocol error")
                throw remote::ProtocolError(
                    QStringLiteral("Malformed message: the end counts 5 rows, 1 came"));
            else if (failure == u"integer setting")
                LeerCreandoIni(QStringLiteral("I"), ini, QStringLiteral("S"), QStringLiteral("k"),
                               QStringLiteral("abc"));
            else if (failure == u"date setting")
                GrabarIni(QStringLiteral("D"), ini, QStringLiteral("S"), QStringLiteral("k"),
                          QStringLiteral("ayer"));
            else if (failure == u"boolean setting")
                GrabarIni(QStringLiteral("B"), ini, QStringLiteral("S"), QStringLiteral("k"),
                          QStringLiteral("quizá"));
            else if (failure == u"key with =")
                GrabarIni(QStringLiteral("S"), ini, QStringLiteral("S"), QStringLiteral("a=b"),
                          QStringLiteral("1"));
            else if (failure == u"value with a line break")
                GrabarIni(QStringLiteral("S"), ini, QStringLiteral("S"), QStringLiteral("k"),
                          QStringLiteral("dos\nlíneas"));
            else if (failure == u"memory")
                throw std::bad_alloc();
        }));
        // Each failure must produce exactly one box, so nothing may report the same failure twice.
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].text, shown);
    }

    void startupOrderAndGate_data()
    {
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QStringList>("steps");
        // When the login is accepted, the login window is destroyed before the main window is
        // created, and the event loop runs last.
        QTest::newRow("accepted") << true << QStringList{"module",  "login", "modal", "flag",
                                                         "destroy", "main",  "loop"};
        // When the login is refused, the sequence stops right after the gate: no window is
        // destroyed, no main window is created and no event loop runs.
        QTest::newRow("refused") << false << QStringList{"module", "login", "modal", "flag"};
    }

    void startupOrderAndGate()
    {
        QFETCH(bool, accepted);
        QFETCH(QStringList, steps);
        QStringList done;
        StartupSteps s;
        // Each step appends its name to `done`, which therefore records the order in which
        // runStartup called them.
        s.createDataModule = [&] {
            done << "module";
        };
        s.createLoginWindow = [&] {
            done << "login";
        };
        s.showLoginModal = [&] {
            done << "modal";
        };
        s.loginAccepted = [&] {
            done << "flag";
            return accepted;
        };
        s.destroyLoginWindow = [&] {
            done << "destroy";
        };
        s.createMainWindow = [&] {
            done << "main";
        };
        s.runEventLoop = [&] {
            done << "loop";
            return 3;
        };
        // The result is the event loop's return value (3) on acceptance and 0 on refusal.
        QCOMPARE(runStartup(s), accepted ? 3 : 0);
        QCOMPARE(done, steps);
    }
};

int main(int argc, char** argv)
{
    // The QApplication is created before the test object, so the application is in place when the
    // tests run.
    QApplication app(argc, argv);
    // As the program: its name, and no display name.
    QApplication::setApplicationName(QStringLiteral("tamarel"));
    TestApp test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_app.moc"
