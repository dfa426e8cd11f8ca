// The main window's session: kept alive while the window is open without
// holding the window up, and an ended session told at every action that
// needs the server, without stranding the window.
#include "ClientFixture.h"

#include "mainwindow/ClickableLabel.h"
#include "mainwindow/PantPrincipal.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTableView>
#include <QTest>
#include <QToolButton>

#include <csignal>

namespace {

// Counts the paints a widget gets.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        return false;
    }
};

const QString Address = TestServer::uniqueAddress();
const QString Code = QStringLiteral("A0870001");
const QString Password = QStringLiteral("secreto1");
const QString SessionEndedText = QStringLiteral("La sesión ha terminado. Vuelva a iniciar el programa.");

} // namespace

class TestSession : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ClientFixture> m_client;
    std::unique_ptr<TPtPrincipal> m_window;
    int m_unread = 0;

    TPtPrincipal& openWindow()
    {
        m_window = std::make_unique<TPtPrincipal>();
        PtPrincipal = m_window.get();
        m_window->show();
        return *m_window;
    }

    // When the mailbox's one session expires, in seconds since the epoch.
    qint64 expiresAt()
    {
        const QVariantList row = m_client->server().sql(
            QStringLiteral("SELECT expires_at FROM sessions WHERE mailbox = ?"), {Code});
        return row.isEmpty() ? -1 : row.first().toLongLong();
    }

    int journalSize() { return int(m_client->server().journal().size()); }

    void revealFirstMessage(TPtPrincipal& w)
    {
        w.Reja->setCurrentIndex(w.Reja->model()->index(0, 0));
        QTest::mouseClick(w.PanelVisible, Qt::LeftButton);
    }

    // Ends the window's session from elsewhere: the member changes the
    // password on another connection, or the administrator with `passwd`.
    void endSessionElsewhere(bool byMember)
    {
        if (!byMember) {
            QCOMPARE(TestServer::runCommand({QStringLiteral("passwd"), QStringLiteral("--code"), Code,
                                             QStringLiteral("--db"), m_client->server().databasePath()},
                                            "nueva123\n"),
                     0);
            return;
        }
        TClientModule1 elsewhere;
        remote::ServerMethod& login = elsewhere.SqlServerMethodValidarBuzon;
        login.param(QStringLiteral("Buzon")).setValue(Code);
        login.param(QStringLiteral("Clave")).setValue(Password);
        elsewhere.SQLConnection1.params().setValue(QStringLiteral("Port"), PuertoDeBuzon(Code));
        login.execute();
        remote::ServerMethod& change = elsewhere.SqlServerMethodCambioClave;
        change.param(QStringLiteral("Buzon")).setValue(Code);
        change.param(QStringLiteral("ClaveActual")).setValue(Password);
        change.param(QStringLiteral("NuevaClave")).setValue(QStringLiteral("nueva123"));
        change.execute();
        QVERIFY(change.param(QStringLiteral("Rdo")).asBoolean());
    }

    // Lets the window's own keep-alive timer fire once: right after its
    // handler, the timer gets its interval back if it still runs. Returns
    // while the round trip is under way.
    void startKeepAlive(TPtPrincipal& w)
    {
        int fired = 0;
        const auto back = connect(&w.TimerSesion, &QTimer::timeout, this, [&] {
            ++fired;
            if (w.TimerSesion.isActive())
                w.TimerSesion.setInterval(TPtPrincipal::IntervaloSesionMs);
        });
        w.TimerSesion.setInterval(10);
        QTRY_VERIFY_WITH_TIMEOUT(fired == 1, 60000);
        disconnect(back);
    }

    // One keep-alive, to its end.
    void keepAliveOnce(TPtPrincipal& w)
    {
        startKeepAlive(w);
        QTRY_VERIFY_WITH_TIMEOUT(!ClientModule1->MantenerSesionPendiente(), 60000);
    }

    // A password change on the my-data page, as the member would try it.
    void changePassword(TPtPrincipal& w)
    {
        w.EditClaveActual->setText(Password);
        w.EditClaveNueva->setText(QStringLiteral("otra5678"));
        w.EditClaveRepetida->setText(QStringLiteral("otra5678"));
        QTest::mouseClick(w.Button1, Qt::LeftButton);
    }

private slots:
    void init()
    {
        m_client = std::make_unique<ClientFixture>(Address);
        TestServer& s = m_client->server();
        s.addCommunity(87, QStringLiteral("Residencial Los Almendros"));
        s.db().setAdministrator(QStringLiteral("Gestiones"), QString());
        s.addMailbox(Code, Password, QStringLiteral("María"));
        const QDateTime now = QDateTime::currentDateTimeUtc();
        m_unread = s.publish(Code, QStringLiteral("Junta ordinaria"), QStringLiteral("C"), QString(),
                             QByteArray(), now);
        s.publish(Code, QStringLiteral("Recibo de cuota"), QStringLiteral("R"), QString(), QByteArray(),
                  now.addDays(-1));
        s.start();
        m_client->signIn(Code, Password);
    }

    void cleanup()
    {
        m_window.reset();
        PtPrincipal = nullptr;
        if (m_client)
            m_client->server().signal(SIGCONT);
        m_client.reset();
    }

    void keepAlivePushesTheExpiryForward()
    {
        TPtPrincipal& w = openWindow();
        QVERIFY(w.TimerSesion.isActive());
        const qint64 soon = QDateTime::currentSecsSinceEpoch() + 120;
        m_client->server().sql(QStringLiteral("UPDATE sessions SET expires_at = ? WHERE mailbox = ?"),
                               {soon, Code});
        // A restart drops the connection; the session, stored, stays as it is.
        m_client->server().start();
        QCOMPARE(expiresAt(), soon);
        const int entries = journalSize();

        // The window's own timer, firing often.
        w.TimerSesion.setInterval(20);
        QTRY_VERIFY(expiresAt() > QDateTime::currentSecsSinceEpoch() + 7 * 3600);
        QVERIFY(m_client->boxes().isEmpty());
        QCOMPARE(journalSize(), entries);

        // The session went on: the next action is the member's as before.
        revealFirstMessage(w);
        QVERIFY(m_client->boxes().isEmpty());
        QCOMPARE(m_client->journalCount(1, m_unread), 1);

        // A closed window keeps nothing alive.
        w.close();
        QVERIFY(!w.TimerSesion.isActive());
        QVERIFY(!ClientModule1->SQLConnection1.connected());
    }

    void endedSessionIsToldAtEveryActionAndExitCloses_data()
    {
        QTest::addColumn<bool>("byMember");
        QTest::addColumn<QString>("seenBy");
        QTest::addColumn<int>("boxes");
        QTest::newRow("password changed elsewhere, seen by the keep-alive") << true << "keep-alive" << 1;
        QTest::newRow("passwd by the administrator, seen by the keep-alive") << false << "keep-alive" << 1;
        QTest::newRow("password changed elsewhere, seen by a call") << true << "call" << 1;
        QTest::newRow("passwd by the administrator, seen by a call") << false << "call" << 1;
        // Leaving is what the member wants: no box, the window closes.
        QTest::newRow("seen by the exit button") << false << "exit" << 0;
    }

    void endedSessionIsToldAtEveryActionAndExitCloses()
    {
        QFETCH(bool, byMember);
        QFETCH(QString, seenBy);
        QFETCH(int, boxes);
        TPtPrincipal& w = openWindow();
        endSessionElsewhere(byMember);
        const int entries = journalSize();

        if (seenBy == u"keep-alive")
            keepAliveOnce(w);
        else if (seenBy == u"call")
            revealFirstMessage(w);
        if (boxes > 0) {
            QCOMPARE(m_client->boxes().size(), 1);
            const MessageBoxes::Shown& told = m_client->boxes().first();
            QCOMPARE(told.text, SessionEndedText);
            QCOMPARE(told.caption, QStringLiteral("Tamarel"));
            QCOMPARE(told.owner, &w);
            QVERIFY(w.SesionTerminada);
            // Nothing is kept alive any more.
            QVERIFY(!w.TimerSesion.isActive());

            // Every later action that needs the server says so again, in the
            // same words, and asks the server nothing.
            const int connections = m_client->server().logCount(QStringLiteral("plain TCP"));
            revealFirstMessage(w);
            w.Reja->setCurrentIndex(w.Reja->model()->index(1, 0));
            QTest::mouseClick(w.LogoPDF, Qt::LeftButton);
            changePassword(w);
            QCOMPARE(m_client->boxes().size(), 4);
            for (const MessageBoxes::Shown& again : m_client->boxes()) {
                QCOMPARE(again.text, SessionEndedText);
                QCOMPARE(again.owner, &w);
            }
            QVERIFY(w.isVisible());
            QCOMPARE(m_client->server().logCount(QStringLiteral("plain TCP")), connections);
        }

        // The exit closes at once: nothing more for the server, no goodbye.
        const int connections = m_client->server().logCount(QStringLiteral("plain TCP"));
        QTest::mouseClick(w.SpeedButton1, Qt::LeftButton);
        QVERIFY(!w.isVisible());
        QVERIFY(!ClientModule1->SQLConnection1.connected());
        if (boxes > 0)
            QCOMPARE(m_client->server().logCount(QStringLiteral("plain TCP")), connections);
        QCOMPARE(m_client->boxes().size(), boxes > 0 ? 4 : 0);
        QCOMPARE(journalSize(), entries);
        QCOMPARE(m_client->journalCount(1, m_unread), 0);
    }

    // A server that accepts and never answers holds the keep-alive for its
    // whole wait; meanwhile the window keeps painting: its clock moves on.
    void windowPaintsWhileAKeepAliveWaits()
    {
        QTime shown(9, 5);
        TPtPrincipal::setClockForTesting([&] { return QDateTime(QDate(2026, 12, 7), shown); });
        const auto realClock = qScopeGuard([] { TPtPrincipal::setClockForTesting(nullptr); });
        TPtPrincipal& w = openWindow();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        PaintCounter painted(w.LabelHora);
        // The frozen server's port still accepts connections.
        m_client->server().signal(SIGSTOP);
        startKeepAlive(w);
        QVERIFY(ClientModule1->MantenerSesionPendiente());

        shown = QTime(9, 6);
        w.Timer1.setInterval(10);
        QTRY_COMPARE(w.LabelHora->text(), QStringLiteral("09:06"));
        QTRY_VERIFY(painted.count > 0);
        QVERIFY(ClientModule1->MantenerSesionPendiente());

        m_client->server().signal(SIGCONT);
        QTRY_VERIFY_WITH_TIMEOUT(!ClientModule1->MantenerSesionPendiente(), 30000);
        QVERIFY(m_client->boxes().isEmpty());
        QVERIFY(!w.SesionTerminada);
    }

    void keepAliveToAServerThatIsDownIsSilent_data()
    {
        QTest::addColumn<bool>("frozen");
        QTest::newRow("server ended") << false;
        QTest::newRow("server frozen, its port still open") << true;
    }

    void keepAliveToAServerThatIsDownIsSilent()
    {
        QFETCH(bool, frozen);
        TPtPrincipal& w = openWindow();
        const int entries = journalSize();
        TestServer& server = m_client->server();
        if (frozen)
            server.signal(SIGSTOP);
        else
            server.kill();

        keepAliveOnce(w);
        QVERIFY(m_client->boxes().isEmpty());
        QVERIFY(!w.SesionTerminada);
        QVERIFY(w.isVisible());

        if (frozen)
            server.signal(SIGCONT);
        else
            server.start();
        // The session goes on, and the keep-alive recorded nothing.
        revealFirstMessage(w);
        QVERIFY(m_client->boxes().isEmpty());
        QCOMPARE(journalSize(), entries + 1);
        QCOMPARE(m_client->journalCount(1, m_unread), 1);
    }
};

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    TestSession test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_session.moc"
