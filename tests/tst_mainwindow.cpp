/*
 * Tests the main window against a real test server that a ClientFixture starts and signs in to.
 * init fixes the window's clock at Monday 09:05 and seeds one community, an administrator, two
 * mailboxes and five messages for the signed-in mailbox, with journal entries that make two of
 * them read. It then starts the server and signs in before any test runs. Each test opens its own
 * window through openWindow, which also points the global PtPrincipal at it. cleanup tears
 * everything down in reverse order so that no window outlives its server or clock.
 */
#include "ClientFixture.h"

#include "app/SystemHelpers.h"
#include "mainwindow/ClickableLabel.h"
#include "mainwindow/MessageTableModel.h"
#include "mainwindow/PantPrincipal.h"
#include "mainwindow/RejaDelegate.h"
#include "mainwindow/Theme.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QStackedWidget>
#include <QTabBar>
#include <QTableView>
#include <QTest>
#include <QToolButton>
#include <QToolTip>

namespace {

// Computed once for the whole run, so every fixture in this file, including the one emptyMailbox
// builds again, serves the same address.
const QString Address = TestServer::uniqueAddress();
const QString Code = QStringLiteral("A0870001");

// Monday 7 December 2026, 09:05.
const QDateTime Monday(QDate(2026, 12, 7), QTime(9, 5));

} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

private:
    // Owns the test server and the signed-in client session; cleanup resets it only after the
    // window is gone.
    std::unique_ptr<ClientFixture> m_client;
    std::unique_ptr<TPtPrincipal> m_window;
    QList<int> m_messages; // newest first: R unread, N read, C unread, R read, A unread

    // Replaces any earlier window. The global PtPrincipal is pointed at the new one before it is
    // shown, and cleanup sets it back to null.
    TPtPrincipal& openWindow()
    {
        m_window = std::make_unique<TPtPrincipal>();
        PtPrincipal = m_window.get();
        m_window->show();
        return *m_window;
    }

    // The message numbers the grid lists, top to bottom.
    QList<int> listed()
    {
        QList<int> numbers;
        const QAbstractItemModel* model = m_window->Reja->model();
        // Column 4 is read as the message number, so the result can be compared directly with
        // m_messages.
        for (int r = 0; r < model->rowCount(); ++r)
            numbers << model->index(r, 4).data().toInt();
        return numbers;
    }

    // Maps positions in m_messages (0 is the newest) to message numbers; messages({2, 4}) gives
    // the numbers of the two unread ones after the newest.
    QList<int> messages(std::initializer_list<int> indexes)
    {
        QList<int> numbers;
        for (int i : indexes)
            numbers << m_messages[i];
        return numbers;
    }

    // Moves the grid's current row through column 0. This is what drives the cover and header
    // panels in the tests below.
    void selectRow(int row) { m_window->Reja->setCurrentIndex(m_window->Reja->model()->index(row, 0)); }

private slots:
    void init()
    {
        // The clock is fixed before the fixture and window exist, so every date label the window
        // computes reads 7 December 2026, 09:05.
        TPtPrincipal::setClockForTesting([] { return Monday; });
        m_client = std::make_unique<ClientFixture>(Address);
        TestServer& s = m_client->server();
        s.addCommunity(87, QStringLiteral("Residencial Los Almendros"), QStringLiteral("Información"));
        s.db().setAdministrator(QStringLiteral("Gestiones"), QString());
        s.addMailbox(Code, QStringLiteral("secreto1"), QStringLiteral("María"), QStringLiteral("es"));
        s.addMailbox(QStringLiteral("A0870002"), QStringLiteral("secreto2"), QStringLiteral("José"));
        const QDateTime t = QDateTime::currentDateTimeUtc();
        const char* types[] = {"R", "N", "C", "R", "A"};
        m_messages.clear();
        // Message i is published i days before t, so index 0 is the newest and m_messages already
        // has the newest-first order the grid lists.
        for (int i = 0; i < 5; ++i) {
            m_messages << s.publish(Code, QStringLiteral("Asunto número %1 con un texto largo").arg(i),
                                    QString::fromLatin1(types[i]), QString(), QByteArray(), t.addDays(-i));
        }
        // Reason 1 on messages 1 and 3 makes them read, and message 3 gets a second entry with
        // reason 3. That leaves 0, 2 and 4 unread, which is the "3" expected on BtnNuevos.
        s.db().addJournalEntry(1, m_messages[1], Code, QString());
        s.db().addJournalEntry(1, m_messages[3], Code, QString());
        s.db().addJournalEntry(3, m_messages[3], Code, QString());
        s.start();
        m_client->signIn(Code, QStringLiteral("secreto1"));
    }

    // The window goes first, then the global that points at it, then the server it talks to. The
    // clock override is dropped last.
    void cleanup()
    {
        m_window.reset();
        PtPrincipal = nullptr;
        m_client.reset();
        TPtPrincipal::setClockForTesting(nullptr);
    }

    void creationSequence()
    {
        TPtPrincipal& w = openWindow();
        QCOMPARE(w.windowTitle(), QStringLiteral(" Mensajes para María -  v1.1"));
        QCOMPARE(w.size(), QSize(990, 675));
        QCOMPARE(w.BtnNuevos->text(), QStringLiteral("3"));
        QVERIFY(w.BtnNuevos->isVisible());
        QCOMPARE(w.LabelDia->text(), QStringLiteral("07 - diciembre"));
        QCOMPARE(w.LabelAño->text(), QStringLiteral("2026"));
        QCOMPARE(w.LabelHora->text(), QStringLiteral("09:05"));
        QCOMPARE(w.LabelSemana->text(), QStringLiteral("Lunes"));
        QCOMPARE(w.PagAjustes->currentIndex(), 0);
        QCOMPARE(w.PageDerecho->currentWidget(), w.PagMensajes);
        QCOMPARE(w.PagTipo->currentIndex(), 0);
        QCOMPARE(w.PagCantidad->currentIndex(), 0);
        // With both filter pages at index 0 every message is listed, newest first.
        QCOMPARE(listed(), m_messages);
        QCOMPARE(w.LogoDescarga->geometry(), QRect(306, 145, 39, 41));
        QCOMPARE(w.EditCodigoBuzon->text(), Code);
        QCOMPARE(w.EditNombreBuzon->text(), QStringLiteral("María"));
        QCOMPARE(w.EditIdioma->text(), QStringLiteral("es"));
        QCOMPARE(w.DBEdit1->text(), QStringLiteral("Residencial Los Almendros"));
        QVERIFY(ClientModule1->ClientDataSetAdministrador.active());
        // The identity outlives the closed validation caller.
        QVERIFY(!ClientModule1->SqlServerMethodValidarBuzon.active());
        // A cut subject ends with an ellipsis within the field's 20 characters;
        // its cell's tooltip has it whole.
        QCOMPARE(w.Reja->model()->index(0, 2).data().toString(), QStringLiteral("Asunto número 0 con…"));
        // "Asunto número 0 con" is 19 characters; the ellipsis makes the 20th.
        QCOMPARE(w.Reja->model()->index(0, 2).data().toString().size(), 20);
        QCOMPARE(w.Reja->model()->index(0, 2).data(Qt::ToolTipRole).toString(),
                 QStringLiteral("Asunto número 0 con un texto largo"));
        QCOMPARE(w.Reja->model()->headerData(2, Qt::Horizontal).toString(), QStringLiteral("  Asunto"));
        // No message box was raised while the window was being built.
        QVERIFY(m_client->boxes().isEmpty());
    }

    // Resting the pointer on a cell shows its whole text when the cell shows
    // it cut; the subject's column shows the whole subject.
    void cellTooltips_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("property");
        QTest::addColumn<QString>("tip");
        const QString longProperty = QStringLiteral("Portal 12 - Escalera B - 3ºA");
        // "the cell's text" is a marker; cellTooltips replaces it with whatever the cell actually
        // displays.
        QTest::newRow("cut date") << 0 << longProperty << "the cell's text";
        QTest::newRow("cut property") << 1 << longProperty << longProperty;
        // An empty tip means no tooltip may appear, because "B" fits in its cell.
        QTest::newRow("whole property") << 1 << "B"
                                        << "";
        QTest::newRow("subject") << 2 << longProperty << "Asunto número 0 con un texto largo";
        QTest::newRow("whole number") << 4 << longProperty << "";
    }

    void cellTooltips()
    {
        QFETCH(int, column);
        QFETCH(QString, property);
        QFETCH(QString, tip);
        // The property is written into the newest message before the window loads, so it shows in
        // row 0.
        m_client->server().sql(QStringLiteral("UPDATE messages SET finca = ? WHERE cod_mensaje = ?"),
                               {property, m_messages[0]});
        TPtPrincipal& w = openWindow();
        // The window must be exposed before visualRect gives the cell's real on-screen geometry.
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Hiding any earlier tooltip first keeps one left over from another row from passing the
        // visibility check.
        QToolTip::hideText();
        const QModelIndex index = w.Reja->model()->index(0, column);
        if (tip == u"the cell's text")
            tip = index.data().toString();
        const QRect cell = w.Reja->visualRect(index);
        const QPoint at = cell.center();
        // A synthetic ToolTip help event is sent to the viewport at the cell's centre, in local
        // and global coordinates, much as resting the pointer there would.
        QHelpEvent help(QEvent::ToolTip, at, w.Reja->viewport()->mapToGlobal(at));
        QCoreApplication::sendEvent(w.Reja->viewport(), &help);
        if (tip.isEmpty()) {
            QVERIFY2(!QToolTip::isVisible(), qPrintable(QToolTip::text()));
        } else {
            // QTRY_VERIFY polls, because the tooltip may become visible only after the event loop
            // runs.
            QTRY_VERIFY(QToolTip::isVisible());
            QCOMPARE(QToolTip::text(), tip);
        }
        QToolTip::hideText();
    }

    void modelIsSound()
    {
        TPtPrincipal& w = openWindow();
        // The tester watches every signal the model emits while the filters change and the data
        // set refreshes, and any inconsistency fails the test through QtTest; no explicit check is
        // needed.
        QAbstractItemModelTester tester(w.Reja->model(),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        w.PagCantidad->setCurrentIndex(2);
        w.PagTipo->setCurrentIndex(1);
        ClientModule1->ClientDataSetMensajes.refresh();
    }

    // The month's name follows the user's locale; the weekday is always the
    // program's own.
    void monthFollowsTheLocale_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("day");
        QTest::newRow("Spanish") << "es_ES"
                                 << "07 - diciembre";
        QTest::newRow("English") << "en_US"
                                 << "07 - December";
        QTest::newRow("German") << "de_DE"
                                << "07 - Dezember";
    }

    void monthFollowsTheLocale()
    {
        QFETCH(QString, locale);
        QFETCH(QString, day);
        const QLocale before;
        QLocale::setDefault(QLocale(locale));
        // The guard restores the earlier default locale even when a QCOMPARE returns early, so
        // later tests keep the original locale.
        const auto restore = qScopeGuard([&] { QLocale::setDefault(before); });
        TPtPrincipal& w = openWindow();
        QCOMPARE(w.LabelDia->text(), day);
        QCOMPARE(w.LabelSemana->text(), QStringLiteral("Lunes"));
    }

    void shortSubjectsStayWhole()
    {
        m_client->server().publish(Code, QStringLiteral("Derrama"), QStringLiteral("N"));
        // A subject of exactly the 20-character width must be shown unchanged, with no ellipsis.
        m_client->server().publish(Code, QString(20, u'x'), QStringLiteral("N"));
        TPtPrincipal& w = openWindow();
        QStringList subjects;
        for (int r = 0; r < w.Reja->model()->rowCount(); ++r)
            subjects << w.Reja->model()->index(r, 2).data().toString();
        QVERIFY(subjects.contains(QStringLiteral("Derrama")));
        QVERIFY(subjects.contains(QString(20, u'x')));
    }

    void weekdayTable()
    {
        // Days use QDate's numbering, 1 for Monday through 7 for Sunday.
        QCOMPARE(NombreDiaSemana(1), QStringLiteral("Lunes"));
        QCOMPARE(NombreDiaSemana(3), QStringLiteral("Miércoles"));
        QCOMPARE(NombreDiaSemana(7), QStringLiteral("Domingo"));
    }

    void emptyMailbox()
    {
        // The fixture from init is destroyed before the new one is built, so two servers never run
        // on Address at once.
        m_client.reset();
        m_client = std::make_unique<ClientFixture>(Address);
        m_client->server().addCommunity(87);
        m_client->server().addMailbox(Code, QStringLiteral("secreto1"));
        m_client->server().start();
        m_client->signIn(Code, QStringLiteral("secreto1"));
        TPtPrincipal& w = openWindow();
        QCOMPARE(w.Reja->model()->rowCount(), 0);
        QCOMPARE(w.BtnNuevos->text(), QStringLiteral("0"));
        QVERIFY(!w.BtnNuevos->isVisible());
        QVERIFY(w.PanelVisible->isVisible());
        // A click on the cover of an empty list records nothing.
        QTest::mouseClick(w.PanelVisible, Qt::LeftButton);
        QCOMPARE(m_client->boxes().size(), 1);
        QCOMPARE(m_client->boxes()[0].text, QStringLiteral("'' no es un número entero válido."));
        QCOMPARE(m_client->journalCount(1), 0);
    }

    void filters_data()
    {
        QTest::addColumn<int>("tipo");
        QTest::addColumn<int>("cantidad");
        QTest::addColumn<QList<int>>("rows");
        QTest::addColumn<QString>("filter");
        // tipo picks the document type (1 C, 2 R, 4 A) and cantidad picks the read state (1 read,
        // 2 unread). rows are positions in m_messages, and filter is the exact string the data set
        // must hold; "receipts unread" joins both parts with " AND ".
        QTest::newRow("all") << 0 << 0 << QList<int>{0, 1, 2, 3, 4} << "";
        QTest::newRow("receipts") << 2 << 0 << QList<int>{0, 3} << " TipoDoc = 'R'";
        QTest::newRow("read") << 0 << 1 << QList<int>{1, 3} << " NumAccesos > 0 ";
        QTest::newRow("unread") << 0 << 2 << QList<int>{0, 2, 4} << " NumAccesos = 0 ";
        QTest::newRow("receipts unread") << 2 << 2 << QList<int>{0} << " TipoDoc = 'R' AND  NumAccesos = 0 ";
        QTest::newRow("minutes") << 4 << 0 << QList<int>{4} << " TipoDoc = 'A'";
        QTest::newRow("accounts read") << 1 << 1 << QList<int>{} << " TipoDoc = 'C' AND  NumAccesos > 0 ";
    }

    void filters()
    {
        QFETCH(int, tipo);
        QFETCH(int, cantidad);
        QFETCH(QList<int>, rows);
        QFETCH(QString, filter);
        TPtPrincipal& w = openWindow();
        w.PagTipo->setCurrentIndex(tipo);
        w.PagCantidad->setCurrentIndex(cantidad);
        QList<int> expected;
        for (int i : rows)
            expected << m_messages[i];
        QCOMPARE(listed(), expected);
        // The "all" row has no filter text, so only the filtered flag is checked for it.
        if (!filter.isEmpty())
            QCOMPARE(ClientModule1->ClientDataSetMensajes.filter(), filter);
        QCOMPARE(ClientModule1->ClientDataSetMensajes.filtered(), !filter.isEmpty());
    }

    void typeBackToAllKeepsTheReadStateFilter()
    {
        TPtPrincipal& w = openWindow();
        // Read plus receipts leaves only message 3. Setting the type back to all must keep the
        // read-state part, so messages 1 and 3 remain.
        w.PagCantidad->setCurrentIndex(1);
        w.PagTipo->setCurrentIndex(2);
        QCOMPARE(listed(), messages({3}));
        w.PagTipo->setCurrentIndex(0);
        QCOMPARE(listed(), messages({1, 3}));
        QCOMPARE(w.FiltroCantidad, QStringLiteral(" NumAccesos > 0 "));
        w.PagCantidad->setCurrentIndex(0);
        QCOMPARE(listed(), m_messages);
    }

    void rowPaintingRule_data()
    {
        QTest::addColumn<qint64>("accesses");
        QTest::addColumn<int>("recNo");
        QTest::addColumn<bool>("current");
        QTest::addColumn<QColor>("text");
        QTest::addColumn<bool>("bold");
        QTest::addColumn<QColor>("background");
        // Rows are access count, record number, whether the row is current, and the expected look.
        // A count of 0 or below is painted as unread; odd and even record numbers alternate
        // backgrounds; the current row's background overrides the stripe.
        QTest::newRow("unread odd") << qint64(0) << 1 << false << Theme::bgr(0x0000FF) << true
                                    << Theme::bgr(0x8AFFFF);
        QTest::newRow("read even") << qint64(3) << 2 << false << Theme::bgr(0x000000) << false
                                   << Theme::bgr(0xD5FFFF);
        QTest::newRow("negative counts as unread")
            << qint64(-1) << 3 << false << Theme::bgr(0x0000FF) << true << Theme::bgr(0x8AFFFF);
        QTest::newRow("current row stands out")
            << qint64(1) << 4 << true << Theme::bgr(0x000000) << false << Theme::bgr(0xC0DCC0);
    }

    void rowPaintingRule()
    {
        QFETCH(qint64, accesses);
        QFETCH(int, recNo);
        QFETCH(bool, current);
        QFETCH(QColor, text);
        QFETCH(bool, bold);
        QFETCH(QColor, background);
        // rowLookFor is checked on its own, with no window or data behind it.
        const RowLook look = rowLookFor(accesses, recNo, current);
        QCOMPARE(look.text, text);
        QCOMPARE(look.bold, bold);
        QCOMPARE(look.background, background);
    }

    void stripesFollowTheFilteredList()
    {
        // Painted rows: the first listed row is odd whatever it was before.
        TPtPrincipal& w = openWindow();
        // The unread filter leaves messages 0, 2 and 4, and row 2 is then made current.
        w.PagCantidad->setCurrentIndex(2);
        selectRow(2);
        const QImage shot = w.Reja->viewport()->grab().toImage();
        const int rowHeight = w.Reja->verticalHeader()->defaultSectionSize();
        // A point in the subject column right of its text.
        const int x = w.Reja->columnViewportPosition(2) + w.Reja->columnWidth(2) - 4;
        const auto colourAt = [&](int row) {
            // Each sample is taken at the vertical middle of a row, which assumes every row has
            // the default height and the view is not scrolled.
            return shot.pixelColor(x, row * rowHeight + rowHeight / 2);
        };
        // The first listed row gets the odd stripe even though it was the third row before
        // filtering.
        QCOMPARE(colourAt(0), Theme::bgr(0x8AFFFF));
        QCOMPARE(colourAt(1), Theme::bgr(0xD5FFFF));
        QCOMPARE(colourAt(2), Theme::bgr(0xC0DCC0));
    }

    void coverOrHeaderByAccessCount()
    {
        TPtPrincipal& w = openWindow();
        // Row 0 is unread, so the cover hides the message; row 1 is read, so the header and text
        // show instead.
        selectRow(0); // unread
        QVERIFY(w.PanelVisible->isVisible());
        QVERIFY(!w.PanelMensajesSup->isVisible());
        selectRow(1); // read
        QVERIFY(!w.PanelVisible->isVisible());
        QVERIFY(w.PanelMensajesSup->isVisible());
        QCOMPARE(w.EditRefMensaje->text(), QString::number(m_messages[1]));
        QCOMPARE(w.DBMemo1->toPlainText(), QStringLiteral("Texto de Asunto número 1 con un texto largo"));
        QVERIFY(w.DBEdit4->text().contains(QStringLiteral("   -  ")));
        // The two reason-1 entries are the ones init wrote, so moving between rows recorded
        // nothing.
        QCOMPARE(m_client->journalCount(1), 2); // moving recorded nothing
    }

    void oneEntryPerClickOnTheCover()
    {
        TPtPrincipal& w = openWindow();
        selectRow(2);
        QTest::mouseClick(w.PanelVisible, Qt::LeftButton);
        // One click writes exactly one reason-1 entry for that message and reveals it.
        QCOMPARE(m_client->journalCount(1, m_messages[2]), 1);
        QVERIFY(!w.PanelVisible->isVisible());
        QCOMPARE(w.EditRefMensaje->text(), QString::number(m_messages[2]));
        // The access count in column 3 of that row shows the new entry right away.
        QCOMPARE(w.Reja->model()->index(2, 3).data().toString(), QStringLiteral("1"));
        // The badge keeps the count it was loaded with.
        QCOMPARE(w.BtnNuevos->text(), QStringLiteral("3"));
    }

    void revealUnderTheUnreadFilter()
    {
        TPtPrincipal& w = openWindow();
        w.PagCantidad->setCurrentIndex(2);
        selectRow(0);
        QCOMPARE(w.EditRefMensaje->text(), QString::number(m_messages[0]));
        // Under the unread filter the message clicked open is now read, so it drops out of the
        // list. The current row then falls on message 2, which is still unread and therefore
        // covered.
        QTest::mouseClick(w.PanelVisible, Qt::LeftButton);
        // It leaves the list; the next unread one takes its place, covered.
        QCOMPARE(listed(), messages({2, 4}));
        QCOMPARE(w.EditRefMensaje->text(), QString::number(m_messages[2]));
        QVERIFY(w.PanelVisible->isVisible());
    }

    void exitButtonRecordsOnlyItself()
    {
        TPtPrincipal& w = openWindow();
        // Closing the window some other way writes no reason-5 entry, but it still disconnects and
        // closes the message data set.
        w.close();
        QCOMPARE(m_client->journalCount(5), 0);
        QVERIFY(!ClientModule1->SQLConnection1.connected());
        QVERIFY(!ClientModule1->ClientDataSetMensajes.active());

        m_client->signIn(Code, QStringLiteral("secreto1"));
        TPtPrincipal& again = openWindow();
        QTest::mouseClick(again.SpeedButton1, Qt::LeftButton);
        // Only the exit button writes a reason-5 entry, and it is recorded against message 0.
        QCOMPARE(m_client->journalCount(5, 0), 1);
        QVERIFY(!again.isVisible());
        QVERIFY(!ClientModule1->SQLConnection1.connected());
    }

    void steppers()
    {
        TPtPrincipal& w = openWindow();
        // The header starts at 12 points; after one step it follows the grid's size instead.
        QCOMPARE(w.Reja->font().pointSize(), 9);
        QCOMPARE(w.Reja->horizontalHeader()->font().pointSize(), 12);
        w.UpDown3->stepUp();
        QCOMPARE(w.Reja->font().pointSize(), 10);
        QCOMPARE(w.Reja->horizontalHeader()->font().pointSize(), 10);
        // Five steps down from 10 stop at 8, the lower end of the range.
        for (int i = 0; i < 5; ++i)
            w.UpDown3->stepDown();
        QCOMPARE(w.Reja->font().pointSize(), 8); // the range ends at 8

        // UpDown1 sizes only the message text. The header field keeps 8 points, and 31 steps up
        // stop at 30.
        w.UpDown1->stepUp();
        QCOMPARE(w.DBMemo1->font().pointSize(), 13);
        QCOMPARE(w.DBEdit3->font().pointSize(), 8); // the header keeps its fonts
        for (int i = 0; i < 30; ++i)
            w.UpDown1->stepUp();
        QCOMPARE(w.DBMemo1->font().pointSize(), 30);
    }

    void pagesSwitchWithoutReloading()
    {
        TPtPrincipal& w = openWindow();
        selectRow(1);
        w.PagAjustes->setCurrentIndex(2);
        QCOMPARE(w.PageDerecho->currentWidget(), w.PagFicha);
        w.PagAjustes->setCurrentIndex(1);
        QCOMPARE(w.PageDerecho->currentWidget(), w.PagComunidad);
        w.PagAjustes->setCurrentIndex(0);
        // Going back to the messages page still shows the message chosen before, so the data was
        // not reloaded.
        QCOMPARE(w.EditRefMensaje->text(), QString::number(m_messages[1]));
    }

    void dragStrip_data()
    {
        QTest::addColumn<int>("y");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("leftDown");
        QTest::addColumn<int>("result");
        // With 100 as the second argument, y 119 lies inside the strip and y 120 does not. Only
        // answer 1 with the left button down becomes 2; every other answer is returned unchanged.
        QTest::newRow("near the top, pressed") << 119 << 1 << true << 2;
        QTest::newRow("near the top, released") << 119 << 1 << false << 1;
        QTest::newRow("lower down") << 120 << 1 << true << 1;
        QTest::newRow("not the client area") << 105 << 5 << true << 5;
    }

    void dragStrip()
    {
        QFETCH(int, y);
        QFETCH(int, answer);
        QFETCH(bool, leftDown);
        QFETCH(int, result);
        QCOMPARE(TPtPrincipal::WMNCHitTest(y, 100, answer, leftDown), result);
    }

    void creationFailureStillShowsTheWindow()
    {
        // A code whose characters 2 to 4 are no number: reported, the rest skipped.
        ClientModule1->SqlServerMethodValidarBuzon.param(QStringLiteral("Buzon"))
            .setValue(QStringLiteral("A"));
        TPtPrincipal& w = openWindow();
        QCOMPARE(m_client->boxes().size(), 1);
        QCOMPARE(m_client->boxes()[0].text, QStringLiteral("'' no es un número entero válido."));
        QVERIFY(w.isVisible());
        QCOMPARE(w.Reja->model()->rowCount(), 0);
        // After the failure the window still shows, with an empty list and Button1 disabled.
        QVERIFY(!w.Button1->isEnabled());
    }

    void rendersForALook()
    {
        TPtPrincipal& w = openWindow();
        selectRow(1);
        const QString path =
            QString::fromLocal8Bit(qgetenv("TAMAREL_BUILD_DIR")) + QStringLiteral("/main-window.png");
        // Saves a picture of the window, with a read message open, into the build folder named by
        // the environment variable; the test fails only if the save fails.
        QVERIFY(w.grab().save(path));
    }
};

int main(int argc, char** argv)
{
    // A full QApplication is needed here, unlike the throttle test, because the tests create and
    // show widgets.
    QApplication app(argc, argv);
    TestMainWindow test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_mainwindow.moc"
