// The client as a person sees it: the real windows on an X server of the
// suite's own (Xvfb, picked with -displayfd) with the openbox window manager.
// Every check reads what X shows: pixels, window titles as the window manager
// reads them, window positions.

#include "ClientFixture.h"
#include "TestHelpers.h"
#include "XDisplay.h"

#include "app/AppPaths.h"
#include "app/ClientMain.h"
#include "app/MessageBoxes.h"
#include "login/PantClave.h"
#include "mainwindow/ClickableLabel.h"
#include "mainwindow/PaintNow.h"
#include "mainwindow/PantPrincipal.h"
#include "mainwindow/Theme.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <thread>

namespace {

XDisplay* display = nullptr;
const QString Address = TestServer::uniqueAddress();
const QString Code = QStringLiteral("A0870001");
const QString Subject = QStringLiteral("Recibo de cuota ordinaria de diciembre");

// The widget's area on the screen, from X's idea of where its window is.
QRect onScreen(QWidget* widget, const QRect& area)
{
    QWidget* window = widget->window();
    const QRect placed = display->screenGeometry(xcb_window_t(window->winId()));
    return area.translated(placed.topLeft() + widget->mapTo(window, QPoint(0, 0)));
}

QRect onScreen(QWidget* widget)
{
    return onScreen(widget, widget->rect());
}

// Waits until X shows the window where the program believes it is: mapped,
// placed by the window manager, and the program told of the place.
bool settled(QWidget* window)
{
    const auto id = xcb_window_t(window->winId());
    return display->viewable(id) && window->isVisible() &&
           display->screenGeometry(id).topLeft() == window->mapToGlobal(QPoint(0, 0));
}

// Grabs the area until it differs from `before`, handling no event of ours:
// only what was already sent to X can change it. Null when nothing changed.
QImage changedFrom(const QRect& area, const QImage& before, int timeoutMs = 3000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        const QImage now = display->grab(area);
        if (now != before)
            return now;
    }
    return QImage();
}

// The ink of a painted area; -1 while its background is not yet most of it
// (a window that X shows before the program has painted it is black).
qint64 paintedInk(const QImage& shot, const QColor& background)
{
    if (shot.isNull() || pixelsNear(shot, background, 8) * 2 < shot.width() * shot.height())
        return -1;
    return inkOf(shot, background);
}

// How far apart two rectangles' centres are, in pixels along the farther axis.
int offCentre(const QRect& a, const QRect& b)
{
    const QPointF d = QRectF(a).center() - QRectF(b).center();
    return int(std::ceil(std::max(std::abs(d.x()), std::abs(d.y()))));
}

// The caption's letters in a title bar: the light pixels between the window
// icon and the buttons.
int captionInk(const QImage& titleBar)
{
    const int left = 24;
    const int right = 80;
    if (titleBar.width() <= left + right)
        return 0;
    return pixelsNear(titleBar.copy(left, 0, titleBar.width() - left - right, titleBar.height()), Qt::white,
                      40);
}

// A box as X shows it: its frame, its title bar's pixels, the functions it
// asks the window manager for and the actions the window manager allows.
struct BoxOnScreen {
    QRect frame;
    QImage titleBar;
    QString title;
    QList<quint32> motifHints;
    QList<quint32> allowedActions;
};

BoxOnScreen boxOnScreen(QWidget* box)
{
    const auto id = xcb_window_t(box->winId());
    BoxOnScreen seen;
    seen.frame = display->frameGeometry(id);
    const QRect client = display->screenGeometry(id);
    seen.titleBar = display->grab(
        QRect(seen.frame.left(), seen.frame.top(), seen.frame.width(), client.top() - seen.frame.top()));
    seen.title = display->windowTitle(id);
    seen.motifHints = display->cardinals(id, "_MOTIF_WM_HINTS");
    seen.allowedActions = display->cardinals(id, "_NET_WM_ALLOWED_ACTIONS");
    return seen;
}

} // namespace

using namespace TestHelpers;

class TestScreen : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ClientFixture> m_client;
    std::unique_ptr<TPtPrincipal> m_window;
    int m_unread = 0;
    int m_read = 0;
    int m_withDocument = 0;

    // The main window of a signed-in client, on the screen.
    TPtPrincipal& openMainWindow()
    {
        m_client = std::make_unique<ClientFixture>(Address);
        TestServer& s = m_client->server();
        s.addCommunity(87, QStringLiteral("Residencial Los Almendros"));
        s.addMailbox(Code, QStringLiteral("secreto1"), QStringLiteral("María"));
        const QDateTime t = QDateTime::currentDateTimeUtc();
        // A document of some size, so that its transfer takes a moment of its own.
        m_withDocument = s.publish(Code, QStringLiteral("Acta de la junta"), QStringLiteral("A"),
                                   QStringLiteral("acta.pdf"), QByteArray(1 << 20, 'x'), t.addDays(-2));
        m_read = s.publish(Code, Subject, QStringLiteral("R"), QString(), QByteArray(), t.addDays(-1));
        m_unread = s.publish(Code, Subject, QStringLiteral("R"), QString(), QByteArray(), t);
        s.db().addJournalEntry(1, m_read, Code, QString());
        s.db().addJournalEntry(1, m_withDocument, Code, QString());
        s.start();
        m_client->signIn(Code, QStringLiteral("secreto1"));
        m_window = std::make_unique<TPtPrincipal>();
        PtPrincipal = m_window.get();
        m_window->show();
        [&] {
            QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
            QTRY_VERIFY(settled(m_window.get()));
        }();
        return *m_window;
    }

    int rowOf(int message)
    {
        const QAbstractItemModel* model = m_window->Reja->model();
        for (int r = 0; r < model->rowCount(); ++r) {
            if (model->index(r, 4).data().toInt() == message)
                return r;
        }
        return -1;
    }

    void select(int message)
    {
        m_window->Reja->setCurrentIndex(m_window->Reja->model()->index(rowOf(message), 0));
        QCOMPARE(m_window->EditRefMensaje->text(), QString::number(message));
    }

    // The subject cell of a message's row, on the screen.
    QRect subjectCell(int message)
    {
        const QRect cell = m_window->Reja->visualRect(m_window->Reja->model()->index(rowOf(message), 2));
        return onScreen(m_window->Reja->viewport(), cell.adjusted(1, 1, -1, -1));
    }

    // Once the next modal box is on the screen, and centred on `over` as
    // far as X shows (within 2 px, after a few seconds at most), it is
    // looked at; then it is closed.
    void whenABoxIsShown(const QRect& over, const std::function<void(QMessageBox*)>& look)
    {
        QTimer::singleShot(0, this, [over, look] {
            const auto dismiss = qScopeGuard([] {
                if (auto* shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                    shown->accept();
            });
            QMessageBox* shown = nullptr;
            QTRY_VERIFY((shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())));
            const auto id = xcb_window_t(shown->winId());
            QTRY_VERIFY(display->viewable(id));
            QTRY_VERIFY_WITH_TIMEOUT(offCentre(display->frameGeometry(id), over) <= 2, 3000);
            look(shown);
        });
    }

private slots:
    void cleanup()
    {
        m_window.reset();
        PtPrincipal = nullptr;
        m_client.reset();
        AppPaths::setSettingsFileForTesting(QString());
    }

    // The real start-up on a first run: the login window centred with its
    // hint, and the error box of a server that does not answer, over the
    // login window.
    void loginWindow()
    {
        QTemporaryDir dir;
        const QString ini = dir.filePath(QStringLiteral("tamarel.ini"));
        setContents(ini, "[Conexion]\nServidor=" + Address.toUtf8() + "\n"); // nobody listens there
        AppPaths::setSettingsFileForTesting(ini);
        QString title;
        QRect login;
        qint64 hintInk = 0;
        qint64 emptyInk = 0;
        QRect box;
        QString boxTitle;
        xcb_window_t transientFor = 0;
        xcb_window_t loginId = 0;

        const auto script = [&] {
            const auto giveUp = qScopeGuard([] {
                if (PtClave)
                    PtClave->CancelBtn->click();
            });
            QTRY_VERIFY(PtClave && PtClave->isVisible());
            TPtClave& w = *PtClave;
            const auto id = xcb_window_t(w.winId());
            loginId = id;
            QVERIFY(QTest::qWaitForWindowExposed(&w));
            QTRY_VERIFY(settled(&w));
            title = display->windowTitle(id);
            login = display->screenGeometry(id);
            // The window has the keyboard, as after the user's first click in it.
            w.activateWindow();
            QTRY_VERIFY(w.isActiveWindow());
            QVERIFY(w.EditUsuario->hasFocus());
            // Painted whole with the focus in it, as any expose paints it.
            paintNow({w.EditUsuario});
            // The hint, apart from the caret that blinks in the middle.
            const QColor face = w.EditUsuario->palette().color(QPalette::Base);
            const auto inkBesideCaret = [&]() -> qint64 {
                const QImage shot = display->grab(onScreen(w.EditUsuario).adjusted(2, 2, -2, -2));
                const int middle = shot.width() / 2;
                if (paintedInk(shot, face) < 0)
                    return -1;
                return inkOf(shot.copy(0, 0, middle - 3, shot.height()), face) +
                       inkOf(shot.copy(middle + 3, 0, shot.width() - middle - 3, shot.height()), face);
            };
            QTRY_VERIFY((hintInk = inkBesideCaret()) > 2000);
            // The measure tells: without a hint the box is nearly blank.
            w.EditUsuario->setPlaceholderText(QString());
            paintNow({w.EditUsuario});
            QTRY_VERIFY((emptyInk = inkBesideCaret()) >= 0 && emptyInk < hintInk / 4);
            w.EditUsuario->setPlaceholderText(QStringLiteral("Usuario"));

            QTest::keyClicks(w.EditUsuario, Code);
            QTest::keyClicks(w.EditClave, QStringLiteral("secreto1"));
            whenABoxIsShown(login, [&](QMessageBox* shown) {
                const auto boxId = xcb_window_t(shown->winId());
                box = display->frameGeometry(boxId);
                boxTitle = display->windowTitle(boxId);
                transientFor = display->transientFor(boxId);
            });
            QTest::mouseClick(w.OKBtn, Qt::LeftButton);
            QCOMPARE(w.Contador, 1);
        };
        QTimer::singleShot(0, this, script);
        QCOMPARE(runClient(), 0);
        QCOMPARE(title, QStringLiteral("Identificación"));
        QCOMPARE(login.size(), QSize(281, 301));
        QCOMPARE(login.center(), QRect(0, 0, 1280, 1024).center());
        QVERIFY2(hintInk > 2000, qPrintable(QString::number(hintInk)));
        QVERIFY2(
            offCentre(box, login) <= 2,
            qPrintable(QStringLiteral("box's centre %1 px from the window's").arg(offCentre(box, login))));
        QCOMPARE(boxTitle, QStringLiteral("Tamarel"));
        // Over the login window as the window manager keeps it: its own box.
        QCOMPARE(transientFor, loginId);
    }

    // The narrowest box the program shows, over the main window: centred
    // on it, frame included, its caption whole, asking for no button but
    // the close button.
    void boxOverTheMainWindow()
    {
        TPtPrincipal& w = openMainWindow();
        MessageBoxes::setHookForTesting(nullptr);
        const QRect window = display->frameGeometry(xcb_window_t(w.winId()));
        BoxOnScreen box;
        whenABoxIsShown(window, [&](QMessageBox* shown) {
            QTRY_VERIFY(shown->isActiveWindow());
            QTest::qWait(200); // the window manager paints the active title bar
            box = boxOnScreen(shown);
        });
        w.EditClaveActual->setText(QStringLiteral("secreto1"));
        w.EditClaveNueva->setText(QStringLiteral("secreto2"));
        w.EditClaveRepetida->setText(QStringLiteral("secreto2"));
        QTest::mouseClick(w.Button1, Qt::LeftButton);
        QVERIFY2(
            offCentre(box.frame, window) <= 2,
            qPrintable(
                QStringLiteral("box's centre %1 px from the window's").arg(offCentre(box.frame, window))));
        QCOMPARE(box.title, QStringLiteral("Tamarel"));

        // The same caption in a wide window's title bar, as the measure.
        QDialog wide(nullptr,
                     Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
        wide.setWindowTitle(QStringLiteral("Tamarel"));
        wide.resize(600, 100);
        wide.show();
        QVERIFY(QTest::qWaitForWindowExposed(&wide));
        QTRY_VERIFY(settled(&wide));
        wide.activateWindow();
        QTRY_VERIFY(wide.isActiveWindow());
        QTest::qWait(200);
        const int whole = captionInk(boxOnScreen(&wide).titleBar);
        const int shownInk = captionInk(box.titleBar);
        QVERIFY2(
            whole > 50 && shownInk * 10 >= whole * 9,
            qPrintable(QStringLiteral("caption %1 light pixels, %2 when whole").arg(shownInk).arg(whole)));

        // _MOTIF_WM_HINTS: flags, functions, decorations. Functions: close and
        // move, no minimising or maximising; its fixed size rules out resizing.
        QVERIFY(box.motifHints.size() >= 2 && (box.motifHints[0] & 1));
        const quint32 functions = box.motifHints[1];
        QVERIFY2((functions & (1 | 8 | 16)) == 0, qPrintable(QString::number(functions, 16)));
        QVERIFY((functions & 4) && (functions & 32));
        const QList<quint32>& allowed = box.allowedActions;
        for (const char* action :
             {"_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_RESIZE"})
            QVERIFY2(!allowed.contains(display->atom(action)), action);
        QVERIFY(allowed.contains(display->atom("_NET_WM_ACTION_CLOSE")));
    }

    void mainWindowTitle()
    {
        TPtPrincipal& w = openMainWindow();
        const auto id = xcb_window_t(w.winId());
        QTRY_COMPARE(display->windowTitle(id), QStringLiteral(" Mensajes para María -  v1.1"));
        QCOMPARE(display->screenGeometry(id).size(), QSize(990, 675));
    }

    // Bold Tahoma on the screen against the same text in regular Tahoma.
    void boldLooksBold()
    {
        TPtPrincipal& w = openMainWindow();
        select(m_read);
        QLabel twin(w.Label5->text());
        twin.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
        QFont regular = w.Label5->font();
        regular.setBold(false);
        twin.setFont(regular);
        twin.setPalette(w.PanelMensajesSup->palette());
        twin.setAutoFillBackground(true);
        twin.setGeometry(0, 0, w.Label5->width(), w.Label5->height());
        twin.show();
        QVERIFY(QTest::qWaitForWindowExposed(&twin));
        QTRY_VERIFY(settled(&twin));
        const QColor paper = Theme::paper;
        qint64 bold = 0;
        qint64 plain = 0;
        QTRY_VERIFY((plain = paintedInk(display->grab(onScreen(&twin)), paper)) > 1000);
        QTRY_VERIFY((bold = paintedInk(display->grab(onScreen(w.Label5)), paper)) > 1000);
        QVERIFY2(bold * 10 >= plain * 13,
                 qPrintable(QStringLiteral("bold %1, regular %2").arg(bold).arg(plain)));
    }

    // Two rows with the same subject: the unread one red and bold, the read
    // one black and regular, as the grid is painted on the screen.
    void unreadRowsRedAndBold()
    {
        openMainWindow();
        select(m_withDocument);
        const QColor odd = Theme::oddRow;
        QImage unread;
        QTRY_VERIFY(pixelsNear(unread = display->grab(subjectCell(m_unread)), Theme::red, 60) > 20);
        const QImage read = display->grab(subjectCell(m_read));
        QCOMPARE(pixelsNear(read, Theme::red, 60), 0);
        QVERIFY(pixelsNear(read, Qt::black, 60) > 20);
        // The rows' backgrounds differ by their stripes; ink counts against each.
        const qint64 boldInk = inkOf(unread, odd);
        const qint64 regularInk = inkOf(read, Theme::evenRow);
        QVERIFY2(boldInk * 10 >= regularInk * 13,
                 qPrintable(QStringLiteral("unread %1, read %2").arg(boldInk).arg(regularInk)));
    }

    // The server stops answering in the middle of the fetch; meanwhile the
    // screen must show "Descargando". Several times: a repaint of the window
    // alone paints the indicator the first time and misses it the second.
    void downloadIndicatorWhileTheDocumentComes()
    {
        TPtPrincipal& w = openMainWindow();
        select(m_withDocument);
        const QRect indicator = onScreen(w.PanelMensajesSup, w.TextoDescarga->geometry());
        const QString file = m_client->documentsFolder() + QStringLiteral("%1_acta.pdf").arg(m_withDocument);
        const auto server = pid_t(m_client->server().processId());
        QVERIFY(server > 0);
        const QString displayName = display->name();
        for (int attempt = 1; attempt <= 6; ++attempt) {
            QFile::remove(file);
            m_client->opened().clear();
            QTRY_COMPARE(pixelsNear(display->grab(indicator), Theme::red, 60), 0);
            std::atomic<int> redSeen{0};
            m_client->server().signal(SIGSTOP);
            std::thread watcher([&] {
                XDisplay own(displayName);
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (std::chrono::steady_clock::now() < deadline && redSeen < 20)
                    redSeen = pixelsNear(own.grab(indicator), Theme::red, 60);
                kill(server, SIGCONT);
            });
            const auto finish = qScopeGuard([&] { watcher.join(); });
            // The user's click, through X: the program takes it from its event loop.
            display->click(onScreen(w.LogoPDF).center());
            QTRY_VERIFY_WITH_TIMEOUT(!m_client->opened().isEmpty() || !m_client->boxes().isEmpty(), 20000);
            QVERIFY2(redSeen >= 20, qPrintable(QStringLiteral("attempt %1: %2 red pixels on the screen")
                                                   .arg(attempt)
                                                   .arg(redSeen.load())));
            QCOMPARE(m_client->opened(), QStringList{file});
            QVERIFY(m_client->boxes().isEmpty());
        }
        // Idle again, on the screen too.
        QTRY_COMPARE(pixelsNear(display->grab(indicator), Theme::red, 60), 0);
    }

    // Progress reported during a download reaches the screen within the call,
    // with no event handled.
    void downloadProgressIsPaintedAtOnce()
    {
        TPtPrincipal& w = openMainWindow();
        select(m_withDocument);
        // The busy state in which the download reports its progress.
        w.LogoPDF->hide();
        w.LogoDescarga->show();
        w.TextoDescarga->show();
        QTRY_VERIFY(pixelsNear(display->grab(onScreen(w.PanelMensajesSup, w.TextoDescarga->geometry())),
                               Theme::red, 60) > 20);
        const QRect progress = onScreen(w.PanelMensajesSup, w.TextoProgreso->geometry());
        const QImage before = display->grab(progress);
        QCOMPARE(pixelsNear(before, Theme::red, 60), 0);

        w.MostrarProgresoDescarga(37, 100);
        const QImage first = changedFrom(progress, before);
        QVERIFY2(!first.isNull(), "the progress did not reach the screen");
        QVERIFY(pixelsNear(first, Theme::red, 60) > 10);
        w.MostrarProgresoDescarga(3 << 20, -1);
        QVERIFY2(!changedFrom(progress, first).isNull(), "a later progress did not reach the screen");
    }
};

int main(int argc, char** argv)
{
    XDisplay server;
    const QString failure = server.start(true);
    if (!failure.isEmpty()) {
        fprintf(stderr, "tst_screen: %s\n", qPrintable(failure));
        return 1;
    }
    display = &server;
    qputenv("DISPLAY", server.name().toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    prepareApplication();
    TestScreen test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_screen.moc"
