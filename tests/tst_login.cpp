/*
 * Tests the login dialog TPtClave against an in-process TestServer, clicking and typing into its
 * boxes and checking the results. Before each test, init writes a fresh settings file in a
 * temporary directory, sends every message box to a hook that records it, and starts a server with
 * community 87 and one mailbox. It also creates a client module and resets the globals PtClave,
 * ClientModule1 and LoginCorrecto. cleanup undoes all of this in reverse. The last two tests run
 * the whole client through runClient, driving the dialog it creates from a timer.
 */
#include "TestHelpers.h"
#include "TestServer.h"

#include "app/AppPaths.h"
#include "app/ClientMain.h"
#include "app/MessageBoxes.h"
#include "app/SystemHelpers.h"
#include "login/PantClave.h"
#include "mainwindow/PantPrincipal.h"
#include "server/ClientModuleUnit1.h"
#include "wire/Error.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

namespace {

// Evaluated once, before main, and shared by every test: it is both the Servidor written into the
// settings file and the address the test server listens on.
const QString Address = TestServer::uniqueAddress();

// Builds the per-user section header by appending the logon name, so a name "ana" gives
// "[Conexionana]" and an empty name gives the shared "[Conexion]".
QByteArray userSection()
{
    return "[Conexion" + ObtenerNombreUsuario().toUtf8() + "]";
}

} // namespace

using namespace TestHelpers;

class TestLogin : public QObject {
    Q_OBJECT

private:
    // Owns the server. cleanup destroys it after the window and module, so nothing is still
    // talking to it when it goes.
    std::unique_ptr<TestServer> m_server;
    std::unique_ptr<TClientModule1> m_module;
    std::unique_ptr<TPtClave> m_window;
    // Lives as long as the test object, so the directory and its settings file stay in place
    // across all tests.
    QTemporaryDir m_dir;
    QString m_ini;
    // Every message box shown while the hook from init is installed, in order.
    QList<MessageBoxes::Shown> m_boxes;

    // Replaces any earlier window, which destroys it, and publishes the new one through the global
    // PtClave. Showing it is needed for the focus and visibility checks.
    TPtClave& createWindow()
    {
        m_window = std::make_unique<TPtClave>();
        PtClave = m_window.get();
        m_window->show();
        return *m_window;
    }

    // Fills both boxes directly, then clicks OK with the mouse, so each call is one full login
    // attempt.
    void attempt(const QString& code, const QString& password)
    {
        m_window->EditUsuario->setText(code);
        m_window->EditClave->setText(password);
        QTest::mouseClick(m_window->OKBtn, Qt::LeftButton);
    }

private slots:
    // The settings file is redirected before the server, module or window exist, so whatever they
    // read comes from this fresh file. LoginCorrecto is a global and would otherwise carry over
    // from the previous test.
    void init()
    {
        m_ini = m_dir.filePath(QStringLiteral("tamarel.ini"));
        setContents(m_ini, "[Conexion]\nServidor=" + Address.toUtf8() + "\n");
        AppPaths::setSettingsFileForTesting(m_ini);
        m_boxes.clear();
        MessageBoxes::setHookForTesting([this](const MessageBoxes::Shown& s) { m_boxes << s; });
        m_server = std::make_unique<TestServer>(Address);
        m_server->addCommunity(87);
        m_server->addMailbox(QStringLiteral("A0870001"), QStringLiteral("secreto1"), QStringLiteral("María"));
        m_server->start();
        m_module = std::make_unique<TClientModule1>();
        ClientModule1 = m_module.get();
        LoginCorrecto = false;
    }

    // The window is torn down before the module and server it may use. Each global is nulled so no
    // later test sees a dangling pointer.
    void cleanup()
    {
        m_window.reset();
        PtClave = nullptr;
        m_module.reset();
        ClientModule1 = nullptr;
        m_server.reset();
        MessageBoxes::setHookForTesting(nullptr);
        AppPaths::setSettingsFileForTesting(QString());
    }

    void rememberedCodePrefillsTheBox()
    {
        // The user's section comes before [Conexion], so reading the remembered code does not
        // depend on section order.
        setContents(m_ini,
                    userSection() + "\nUsuario=A0870001\n[Conexion]\nServidor=" + Address.toUtf8() + "\n");
        TPtClave& w = createWindow();
        QCOMPARE(w.EditUsuario->text(), QStringLiteral("A0870001"));
        // With a code already filled in, focus skips to the password box. OK stays disabled
        // because the password is still empty.
        QCOMPARE(w.focusWidget(), w.EditClave);
        QVERIFY(!w.OKBtn->isEnabled());
        QCOMPARE(w.LabelVersion->text(), QStringLiteral(" v1.1"));
        QCOMPARE(w.windowTitle(), QStringLiteral("Identificación"));
        QCOMPARE(w.size(), QSize(281, 301));
    }

    void nothingRememberedCreatesTheEntry()
    {
        // With no settings file at all, creating the window writes the user's section with an
        // empty Usuario, and nothing else.
        QFile::remove(m_ini);
        TPtClave& w = createWindow();
        QCOMPARE(w.EditUsuario->text(), QString());
        QCOMPARE(w.focusWidget(), w.EditUsuario);
        QCOMPARE(contents(m_ini), userSection() + "\nUsuario=\n");
    }

    void okFollowsBothBoxes_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("both") << "A0870001"
                              << "x" << true;
        QTest::newRow("no password") << "A0870001"
                                     << "" << false;
        QTest::newRow("no code") << ""
                                 << "x" << false;
        // A single space in each box enables OK, so the check looks at emptiness, not at trimmed
        // text.
        QTest::newRow("spaces count") << " "
                                      << " " << true;
    }

    void okFollowsBothBoxes()
    {
        QFETCH(QString, code);
        QFETCH(QString, password);
        QFETCH(bool, enabled);
        TPtClave& w = createWindow();
        QTest::keyClicks(w.EditUsuario, code);
        QTest::keyClicks(w.EditClave, password);
        QCOMPARE(w.OKBtn->isEnabled(), enabled);
        // Clearing either box disables OK again, whatever the row enabled.
        w.EditUsuario->clear();
        QVERIFY(!w.OKBtn->isEnabled());
    }

    void eyeTogglesTheMask()
    {
        TPtClave& w = createWindow();
        QCOMPARE(w.EditClave->echoMode(), QLineEdit::Password);
        // BitBtn1 toggles the mask. Its NoFocus policy keeps the focus in the password box while
        // it is clicked.
        QTest::mouseClick(w.BitBtn1, Qt::LeftButton);
        QCOMPARE(w.EditClave->echoMode(), QLineEdit::Normal);
        QTest::mouseClick(w.BitBtn1, Qt::LeftButton);
        QCOMPARE(w.EditClave->echoMode(), QLineEdit::Password);
        QCOMPARE(w.focusWidget(), w.EditClave);
        QCOMPARE(w.BitBtn1->focusPolicy(), Qt::NoFocus);
    }

    void wrongTwiceThenRight()
    {
        TPtClave& w = createWindow();
        attempt(QStringLiteral("A0870001"), QStringLiteral("mal"));
        attempt(QStringLiteral("A0870001"), QStringLiteral("peor"));
        // Contador counts refused attempts. Two refusals show no box, keep the dialog open and
        // leave the last password in place.
        QCOMPARE(w.Contador, 2);
        QVERIFY(w.isVisible());
        QVERIFY(!LoginCorrecto);
        QVERIFY(m_boxes.isEmpty());
        QCOMPARE(w.EditClave->text(), QStringLiteral("peor"));
        attempt(QStringLiteral("A0870001"), QStringLiteral("secreto1"));
        QVERIFY(LoginCorrecto);
        QCOMPARE(w.result(), 1);
        QVERIFY(!w.isVisible());
        // Exactly one journal entry is made for the accepted attempt, none for the refusals. The
        // accepted code is then remembered in the user's section.
        QCOMPARE(m_server->journal({QStringLiteral("A0870001"), 0, 4}).size(), 1);
        QVERIFY(contents(m_ini).contains(userSection() + "\nUsuario=A0870001\n"));
    }

    void threeRefusalsEndTheDialog()
    {
        TPtClave& w = createWindow();
        for (int i = 0; i < 3; ++i)
            attempt(QStringLiteral("A0870001"), QStringLiteral("mal"));
        // The third refusal closes the dialog with result 2 (rejected), with no message.
        QCOMPARE(w.result(), 2);
        QVERIFY(!w.isVisible());
        QVERIFY(!LoginCorrecto);
        QVERIFY(m_boxes.isEmpty());
    }

    void unreachableServerIsReportedEachTime()
    {
        m_server->kill();
        TPtClave& w = createWindow();
        for (int i = 0; i < 3; ++i)
            attempt(QStringLiteral("A0870001"), QStringLiteral("secreto1"));
        // With the server down, each of the three attempts reports the address and port 9087 in a
        // box. These failures also count toward the three attempts, so the dialog ends rejected.
        QCOMPARE(m_boxes.size(), 3);
        for (const auto& box : m_boxes) {
            QCOMPARE(box.text, QStringLiteral("No fue posible conectar: \n%1-9087").arg(Address));
            QCOMPARE(box.icon, MessageBoxes::Icon::None);
            QCOMPARE(box.caption, QStringLiteral("Tamarel"));
            QCOMPARE(box.owner, &w); // over the login window, whichever window is active
        }
        QCOMPARE(w.result(), 2);
    }

    void acceptedCodeIsRememberedAsTyped()
    {
        m_server->kill();
        // The server is restarted so the lowercase code with a space is known to it.
        m_server->addMailbox(QStringLiteral("a087 x"), QStringLiteral("secreto9"), QStringLiteral("Ana"));
        m_server->start();
        TPtClave& w = createWindow();
        w.NombreUsuario.clear(); // no logon name: the user's section is "Conexion"
        attempt(QStringLiteral("a087 x"), QStringLiteral("secreto9"));
        QVERIFY(LoginCorrecto);
        // The code is saved exactly as typed. With NombreUsuario cleared it goes into [Conexion]
        // after Servidor. The user's section written when the window was created stays, with an
        // empty Usuario.
        QCOMPARE(contents(m_ini), "[Conexion]\nServidor=" + Address.toUtf8() + "\nUsuario=a087 x\n" +
                                      userSection() + "\nUsuario=\n");
    }

    void journalFailureAfterAcceptance()
    {
        TPtClave& w = createWindow();
        // Makes the journal call throw after the server has accepted the password.
        m_module->SqlServerMethodPonerAcceso.setBeforeExecute(
            [] { throw remote::Error(QStringLiteral("Journal down")); });
        attempt(QStringLiteral("A0870001"), QStringLiteral("secreto1"));
        QVERIFY(LoginCorrecto);
        QCOMPARE(w.result(), 1);
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes[0].icon, MessageBoxes::Icon::Stop);
        QCOMPARE(m_boxes[0].text, QStringLiteral("Journal down."));
        // The login still succeeds (result 1) and a Stop box shows the error text plus a period.
        // The code is not remembered, so saving comes after the journal write.
        QVERIFY(!contents(m_ini).contains("Usuario=A0870001"));
    }

    void unwritableSettingsAtCreation()
    {
        QTemporaryDir locked;
        const QString ini = locked.filePath(QStringLiteral("tamarel.ini"));
        // The directory is read-only while the window is created, so the settings file cannot be
        // written. Write permission is restored right after, so the temporary directory can be
        // removed.
        QFile::setPermissions(locked.path(), QFile::ReadOwner | QFile::ExeOwner);
        AppPaths::setSettingsFileForTesting(ini);
        TPtClave& w = createWindow();
        QFile::setPermissions(locked.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes[0].text, QStringLiteral("Unable to write to %1.").arg(ini));
        // On that failure the version label keeps "V.", no code is filled in and the focus goes to
        // Cancelar.
        QCOMPARE(w.LabelVersion->text(), QStringLiteral("V."));
        QCOMPARE(w.EditUsuario->text(), QString());
        QCOMPARE(w.focusWidget(), w.CancelBtn);
    }

    void keyboard()
    {
        TPtClave& w = createWindow();
        w.EditUsuario->setText(QStringLiteral("A0870001"));
        w.EditClave->setText(QStringLiteral("secreto1"));
        // Return in the password box signs in. Escape from the code box of a new window rejects it
        // with result 2.
        QTest::keyClick(w.EditClave, Qt::Key_Return);
        QVERIFY(LoginCorrecto);

        // init does not run between the two halves, so the flag is reset by hand.
        LoginCorrecto = false;
        TPtClave& again = createWindow();
        QTest::keyClick(again.EditUsuario, Qt::Key_Escape);
        QCOMPARE(again.result(), 2);
        QVERIFY(!again.isVisible());
        QVERIFY(!LoginCorrecto);
    }

    // In the desktop convention the window comes from, Enter presses the
    // button that has the focus; from the edit boxes it presses "Inciar".
    void enterPressesTheFocusedButton_data()
    {
        // Tab count from the password box: 0 stays there, 1 reaches Inciar, 2 reaches Cancelar.
        QTest::addColumn<int>("tabs"); // from the password box
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<int>("result");
        QTest::newRow("password box") << 0 << true << 1;
        QTest::newRow("Inciar") << 1 << true << 1;
        QTest::newRow("Cancelar") << 2 << false << 2;
    }

    void enterPressesTheFocusedButton()
    {
        QFETCH(int, tabs);
        QFETCH(bool, signedIn);
        QFETCH(int, result);
        TPtClave& w = createWindow();
        // Keyboard focus only moves as expected once the window is active.
        QVERIFY(QTest::qWaitForWindowActive(&w));
        w.EditUsuario->setText(QStringLiteral("A0870001"));
        w.EditClave->setText(QStringLiteral("secreto1"));
        w.EditClave->setFocus();
        for (int i = 0; i < tabs; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QCOMPARE(LoginCorrecto, signedIn);
        QCOMPARE(w.result(), result);
        QCOMPARE(m_server->journal({QStringLiteral("A0870001"), 0, 4}).size(), signedIn ? 1 : 0);
    }

    // The hint "Usuario" shows in the empty box that has the focus.
    void hintShowsWithTheFocus()
    {
        QFile::remove(m_ini);
        TPtClave& w = createWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QVERIFY(w.EditUsuario->hasFocus());
        // Counts pixels inset 2 px from the edges whose lightness differs from the box background
        // by more than 40. Over 10 means the hint is drawn. Clearing the placeholder must give 0,
        // which shows the ink came from the hint and not the frame or caret.
        const auto inkOf = [&](QLineEdit* edit) {
            const QImage painted = edit->grab().toImage();
            const QColor face = edit->palette().color(QPalette::Base);
            int ink = 0;
            // Left of the caret, which stands in the middle of a centred box.
            for (int y = 2; y < painted.height() - 2; ++y) {
                for (int x = 2; x < painted.width() / 2 - 3; ++x)
                    ink += std::abs(painted.pixelColor(x, y).lightness() - face.lightness()) > 40;
            }
            return ink;
        };
        QVERIFY2(inkOf(w.EditUsuario) > 10, "no hint in the box that has the focus");
        w.EditUsuario->setPlaceholderText(QString());
        QCOMPARE(inkOf(w.EditUsuario), 0);
    }

    void passwordMaskIsAStar()
    {
        TPtClave& w = createWindow();
        // The style reports the mask character as an int code, compared here with '*'.
        QCOMPARE(w.EditClave->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, w.EditClave),
                 int(u'*'));
    }

    // Qt's own texts (a refused connection) come in Spanish.
    void platformTextsInSpanish()
    {
        prepareApplication();
        QTcpSocket socket;
        // With the server killed the port refuses, so the socket fails within 5000 ms and reports
        // Qt's error text.
        m_server->kill();
        socket.connectToHost(Address, 9087);
        QVERIFY(!socket.waitForConnected(5000));
        QCOMPARE(socket.errorString(), QStringLiteral("Conexión rechazada"));
    }

    void rendersForALook()
    {
        setContents(m_ini,
                    userSection() + "\nUsuario=A0870001\n[Conexion]\nServidor=" + Address.toUtf8() + "\n");
        TPtClave& w = createWindow();
        w.EditClave->setText(QStringLiteral("secreto"));
        const QString path =
            QString::fromLocal8Bit(qgetenv("TAMAREL_BUILD_DIR")) + QStringLiteral("/login-window.png");
        QVERIFY(w.grab().save(path));
        // The window's shape: the picture and the controls, not the white around.
        QVERIFY(w.mask().contains(QPoint(200, 260)));
        QVERIFY(!w.mask().contains(QPoint(2, 2)));
    }

    // The start-up gate with the real dialog: nothing after it unless accepted.
    void gateEndsTheProgramAfterThreeRefusals()
    {
        // The test's own module and global are dropped so runClient runs without them.
        m_module.reset();
        ClientModule1 = nullptr;
        bool sawMainWindow = false;
        QTimer driver;
        // Every 20 ms, records whether the main window global was ever set and, while the dialog
        // is visible, types a wrong password. After three refusals runClient returns 0 without a
        // main window.
        connect(&driver, &QTimer::timeout, this, [&] {
            if (PtPrincipal)
                sawMainWindow = true;
            if (PtClave && PtClave->isVisible())
                attempt2(QStringLiteral("mal"));
        });
        driver.start(20);
        QCOMPARE(runClient(), 0);
        QVERIFY(!sawMainWindow);
        QVERIFY(!LoginCorrecto);
    }

    void gateOpensTheMainWindowWhenAccepted()
    {
        m_module.reset();
        ClientModule1 = nullptr;
        bool sawMainWindow = false;
        QTimer driver;
        // Signs in once, then closes the main window as soon as it is visible, which lets
        // runClient return.
        connect(&driver, &QTimer::timeout, this, [&] {
            if (PtClave && PtClave->isVisible()) {
                attempt2(QStringLiteral("secreto1"));
            } else if (PtPrincipal && PtPrincipal->isVisible()) {
                sawMainWindow = true;
                PtPrincipal->close();
            }
        });
        driver.start(20);
        runClient();
        QVERIFY(sawMainWindow);
        QCOMPARE(m_server->journal({QStringLiteral("A0870001"), 0, 4}).size(), 1);
    }

private:
    // Goes through the global PtClave because runClient creates that dialog, not createWindow.
    void attempt2(const QString& password)
    {
        PtClave->EditUsuario->setText(QStringLiteral("A0870001"));
        PtClave->EditClave->setText(password);
        QTest::mouseClick(PtClave->OKBtn, Qt::LeftButton);
    }
};

int main(int argc, char** argv)
{
    // The application object must exist before any widget the tests create.
    QApplication app(argc, argv);
    TestLogin test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_login.moc"
