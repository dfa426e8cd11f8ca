/*
 * Runs Qt Test cases that drive the main window against a test server through a ClientFixture. The
 * areas covered are attached document downloads, the community page, RtfReader, the password page
 * and download progress. Before each test, init builds a fresh fixture, seeds communities and
 * mailboxes, publishes one message with a PDF and one without, and starts the server. cleanup
 * tears this down again, window first. A test signs in, opens the window with openWindow and then
 * works its widgets. It checks the outcome through the fixture: message boxes, journal counts of
 * each kind, opened files and the contents of the documents folder.
 */
#include "ClientFixture.h"
#include "TestHelpers.h"

#include "mainwindow/ClickableLabel.h"
#include "mainwindow/PantPrincipal.h"
#include "mainwindow/RtfReader.h"
#include "mainwindow/Theme.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTabBar>
#include <QTableView>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>

namespace {

// Computed once when the program starts, so every fixture built in init connects to the same
// address.
const QString Address = TestServer::uniqueAddress();
// The mailbox most tests sign in with; in the seeded data it belongs to community 87, whose
// information is sampleRtf.
const QString Code = QStringLiteral("A0870001");

// The community information that richInformationIsFormatted expects to see as three lines, with
// the first line bold and in colour-table entry 1, which is navy (0, 0, 128).
const char* sampleRtf = "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Tahoma;}}{\\colortbl;\\red0\\green0\\blue128;}"
                        "{\\*\\generator Writer;}\\f0\\fs24{\\b\\cf1 Comunidad Los Almendros}\\par "
                        "Administraci\\'f3n: {\\i Espa\\u241?a}\\line Tel\\'e9fono\\par}";

// Records the text of a label each time it is painted.
class PaintSpy : public QObject {
public:
    // Installs itself as the label's event filter; the list is held by reference, so it must
    // outlive the spy.
    PaintSpy(QLabel* label, QStringList& painted) : m_label(label), m_painted(painted)
    {
        label->installEventFilter(this);
    }
    // Reads the text at paint time, so only values that actually reached the screen are recorded,
    // not every setText in between.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            m_painted << m_label->text();
        // Returning false lets the label paint normally; the spy only watches.
        return false;
    }

private:
    QLabel* m_label;
    QStringList& m_painted;
};

} // namespace

using namespace TestHelpers;

class TestPages : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ClientFixture> m_client;
    // Destroyed in cleanup before the fixture, and mirrored in the global PtPrincipal while it
    // exists.
    std::unique_ptr<TPtPrincipal> m_window;
    // Message numbers returned by publish in init; they also prefix the local file name of a
    // downloaded document.
    int m_withDocument = 0;
    int m_withoutDocument = 0;
    // Expected local file name, "<message number>_acta junta.pdf", built in init.
    QString m_documentName;

    // Replaces any earlier window and points the global PtPrincipal at the new one before showing
    // it; cleanup clears that global again.
    TPtPrincipal& openWindow()
    {
        m_window = std::make_unique<TPtPrincipal>();
        PtPrincipal = m_window.get();
        m_window->show();
        return *m_window;
    }

    // Scans the grid for rows whose column 4 holds the message number and selects column 0 of that
    // row; if several rows match, the last one stays selected. The closing check fails when no row
    // matched, because the reference field then does not show the number.
    void selectMessage(int number)
    {
        const QAbstractItemModel* model = m_window->Reja->model();
        for (int r = 0; r < model->rowCount(); ++r) {
            if (model->index(r, 4).data().toInt() == number)
                m_window->Reja->setCurrentIndex(model->index(r, 0));
        }
        QCOMPARE(m_window->EditRefMensaje->text(), QString::number(number));
    }

    void clickPdf() { QTest::mouseClick(m_window->LogoPDF, Qt::LeftButton); }

    // The state outside a download: PDF icon shown, download icon and text hidden.
    void verifyIdle()
    {
        QVERIFY(!m_window->LogoPDF->isHidden());
        QVERIFY(m_window->LogoDescarga->isHidden());
        QVERIFY(m_window->TextoDescarga->isHidden());
    }

private slots:
    // Runs before every test function and before every data row, so each case starts with a new
    // server and the same seed.
    void init()
    {
        m_client = std::make_unique<ClientFixture>(Address);
        TestServer& s = m_client->server();
        // Community 87 gets RTF information, community 5 gets plain text, and communities 123 and
        // 7 get none.
        s.addCommunity(87, QStringLiteral("Residencial Los Almendros"), QString::fromLatin1(sampleRtf));
        s.addCommunity(123, QStringLiteral("Comunidad Ciento Veintitrés"));
        s.addCommunity(7, QStringLiteral("Comunidad Siete"));
        s.addCommunity(5, QStringLiteral("Comunidad Cinco"), QStringLiteral("Texto sin formato"));
        s.db().setAdministrator(QStringLiteral("Gestiones"), QString());
        s.addMailbox(Code, QStringLiteral("secreto1"), QStringLiteral("María"));
        s.addMailbox(QStringLiteral("A1230001"), QStringLiteral("secreto1"));
        s.addMailbox(QStringLiteral("A0070001"), QStringLiteral("secreto1"));
        s.addMailbox(QStringLiteral("A0050001"), QStringLiteral("secreto1"));
        // The message with a document; the bytes given here are what a fresh download must write.
        m_withDocument = s.publish(Code, QStringLiteral("Acta"), QStringLiteral("A"),
                                   QStringLiteral("acta junta.pdf"), QByteArray("%PDF-1.4 acta"));
        m_withoutDocument = s.publish(Code, QStringLiteral("Aviso"), QStringLiteral("N"));
        // Both messages start with one journal entry of kind 1; the tests then count entries of
        // kinds 2 and 3 on top of these.
        s.db().addJournalEntry(1, m_withDocument, Code, QString());
        s.db().addJournalEntry(1, m_withoutDocument, Code, QString());
        m_documentName = QStringLiteral("%1_acta junta.pdf").arg(m_withDocument);
        // Started only after seeding, so the client never sees a half-filled database.
        s.start();
    }

    void cleanup()
    {
        // The window goes first, while the fixture still exists, and the global pointer is cleared
        // so no later test reaches a destroyed window.
        m_window.reset();
        PtPrincipal = nullptr;
        m_client.reset();
    }

    // ---- Attached documents ----

    void downloadThenReopen()
    {
        m_client->signIn(Code, QStringLiteral("secreto1"));
        openWindow();
        selectMessage(m_withDocument);
        const QString file = m_client->documentsFolder() + m_documentName;
        // The documents folder does not exist yet; the first download creates it.
        QVERIFY(!QDir(m_client->documentsFolder()).exists());

        clickPdf();
        QCOMPARE(contents(file), QByteArray("%PDF-1.4 acta"));
        // A first download adds one journal entry of kind 2 for the message.
        QCOMPARE(m_client->journalCount(2, m_withDocument), 1);
        QCOMPARE(m_client->opened(), QStringList{file});
        // After the download, the grid is reloaded and row 1, column 3 reads "2".
        QCOMPARE(m_window->Reja->model()->index(1, 3).data().toString(), QStringLiteral("2")); // refreshed
        verifyIdle();

        // The local copy is used: the server's bytes are not fetched again.
        QFile local(file);
        // Overwrite the downloaded file so that a second fetch from the server would show in its
        // contents.
        QVERIFY(local.open(QIODevice::WriteOnly));
        local.write("local copy");
        local.close();
        clickPdf();
        clickPdf();
        // Both clicks opened the local copy: each added a kind 3 entry, the kind 2 count stayed at
        // 1, and three opens were made in total.
        QCOMPARE(contents(file), QByteArray("local copy"));
        QCOMPARE(m_client->journalCount(3, m_withDocument), 2);
        QCOMPARE(m_client->journalCount(2, m_withDocument), 1);
        QCOMPARE(m_client->opened().size(), 3);

        // Deleted by hand: fetched again.
        QFile::remove(file);
        // With the file gone, the click downloads again and adds a second kind 2 entry.
        clickPdf();
        QCOMPARE(contents(file), QByteArray("%PDF-1.4 acta"));
        QCOMPARE(m_client->journalCount(2, m_withDocument), 2);
        // None of these steps showed a message box.
        QVERIFY(m_client->boxes().isEmpty());
    }

    // Both messages are given the same document name, and the second message is given its own
    // 4-byte document row.
    void sharedDocumentNameIsReused()
    {
        m_client->server().sql(
            QStringLiteral("UPDATE messages SET documento = 'comun.pdf' WHERE mailbox = 'A0870001'"));
        m_client->server().sql(QStringLiteral("INSERT INTO document_files (id, size) VALUES (99, 4)"));
        m_client->server().sql(
            QStringLiteral("INSERT INTO document_chunks (document, seq, data) VALUES (99, 0, X'25504446')"));
        m_client->server().sql(QStringLiteral("UPDATE messages SET document = 99 WHERE cod_mensaje = %1")
                                   .arg(m_withoutDocument));
        m_client->signIn(Code, QStringLiteral("secreto1"));
        openWindow();
        selectMessage(m_withDocument);
        clickPdf();
        selectMessage(m_withoutDocument);
        // The second click finds comun.pdf already on disk and opens it: one download in all, a
        // kind 3 entry for the second message, and the file still holds the first message's bytes.
        clickPdf();
        QCOMPARE(m_client->journalCount(2), 1);
        QCOMPARE(m_client->journalCount(3, m_withoutDocument), 1);
        QCOMPARE(contents(m_client->documentsFolder() + QStringLiteral("comun.pdf")),
                 QByteArray("%PDF-1.4 acta"));
    }

    // With no document row behind the message, the click still writes the file, empty, and logs a
    // kind 2 entry.
    void missingDocumentRowGivesAnEmptyFile()
    {
        m_client->server().sql(QStringLiteral("UPDATE messages SET document = NULL"));
        m_client->signIn(Code, QStringLiteral("secreto1"));
        openWindow();
        selectMessage(m_withDocument);
        clickPdf();
        QCOMPARE(contents(m_client->documentsFolder() + m_documentName), QByteArray());
        QCOMPARE(m_client->journalCount(2), 1);
    }

    // A large document shows on screen how far it has come, as it arrives.
    void progressIsPaintedWhileALargeDocumentArrives()
    {
        m_client->server().kill();
        // 12 << 20 is 12,582,912 bytes, enough for the download to report progress many times.
        QByteArray pdf(12 << 20, 'x');
        pdf.replace(0, 8, "%PDF-1.7");
        const int big = m_client->server().publish(Code, QStringLiteral("Planos"), QStringLiteral("C"),
                                                   QStringLiteral("planos.pdf"), pdf);
        m_client->server().db().addJournalEntry(1, big, Code, QString());
        m_client->server().start();
        m_client->signIn(Code, QStringLiteral("secreto1"));
        openWindow();
        // The window must be exposed, or no paint events reach the progress label.
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        selectMessage(big);
        QStringList painted;
        PaintSpy spy(m_window->TextoProgreso, painted);
        clickPdf();
        // At least ten distinct paints of the progress label; on failure the message lists every
        // painted text.
        QVERIFY2(painted.size() >= 10, qPrintable(painted.join(u' ')));
        // The last painted value is the complete one.
        QCOMPARE(painted.last(), QStringLiteral("100 %"));
        QCOMPARE(QFileInfo(m_client->documentsFolder() + QStringLiteral("%1_planos.pdf").arg(big)).size(),
                 qint64(pdf.size()));
        verifyIdle();
    }

    void failedSaveLeavesNothing()
    {
        m_client->signIn(Code, QStringLiteral("secreto1"));
        openWindow();
        selectMessage(m_withDocument);
        // A folder stands where the file would go: the save fails.
        QVERIFY(QDir().mkpath(m_client->documentsFolder() + m_documentName));
        clickPdf();
        QCOMPARE(m_client->boxes().size(), 1);
        // One box whose text starts "No se puede escribir"; no kind 2 entry is logged and nothing
        // is opened.
        QVERIFY(m_client->boxes()[0].text.startsWith(QStringLiteral("No se puede escribir")));
        QCOMPARE(m_client->journalCount(2), 0);
        QVERIFY(m_client->opened().isEmpty());
        // The listing includes hidden files, so no partial or temporary file may remain either.
        QCOMPARE(QDir(m_client->documentsFolder()).entryList(QDir::Files | QDir::Hidden), QStringList());
        verifyIdle();

        // A server that is gone: reported, nothing written, the icon back.
        QDir(m_client->documentsFolder() + m_documentName).removeRecursively();
        // With the folder removed and the server stopped, the click must fail again, this time
        // with a second box and no file written.
        m_client->server().kill();
        clickPdf();
        QCOMPARE(m_client->boxes().size(), 2);
        QVERIFY(!QFile::exists(m_client->documentsFolder() + m_documentName));
        verifyIdle();
    }

    // Each row pairs a stored document name with the exact error text the click must show.
    void unusableDocumentNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("error");
        QTest::newRow("none") << ""
                              << "Este mensaje no tiene ningún documento adjunto.";
        QTest::newRow("parent folder") << "../fuera.pdf"
                                       << "El nombre del documento '../fuera.pdf' no es válido.";
        QTest::newRow("absolute") << "/tmp/x.pdf"
                                  << "El nombre del documento '/tmp/x.pdf' no es válido.";
        QTest::newRow("dot dot") << ".."
                                 << "El nombre del documento '..' no es válido.";
        QTest::newRow("backslash") << "a\\b.pdf"
                                   << "El nombre del documento 'a\\b.pdf' no es válido.";
    }

    void unusableDocumentNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, error);
        QString escaped = name;
        // Single quotes are doubled so the name stays inside the SQL string literal.
        escaped.replace(u'\'', QStringLiteral("''"));
        m_client->server().sql(QStringLiteral("UPDATE messages SET documento = '%1' WHERE cod_mensaje = %2")
                                   .arg(escaped)
                                   .arg(m_withDocument));
        m_client->signIn(Code, QStringLiteral("secreto1"));
        openWindow();
        selectMessage(m_withDocument);
        clickPdf();
        QCOMPARE(m_client->boxes().size(), 1);
        QCOMPARE(m_client->boxes()[0].text, error);
        // A refused name logs no kind 2 or kind 3 entry, opens nothing and does not create the
        // documents folder.
        QCOMPARE(m_client->journalCount(2) + m_client->journalCount(3), 0);
        QVERIFY(m_client->opened().isEmpty());
        QVERIFY(!QDir(m_client->documentsFolder()).exists());
        verifyIdle();
    }

    // ---- Community page ----

    void communityNumbers_data()
    {
        QTest::addColumn<QString>("signIn");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("name");
        // Each row signs in with one mailbox and then puts the code in the typed column into the
        // Buzon parameter; "A5" shows that a short code still finds community 5.
        QTest::newRow("123") << "A1230001"
                             << "A1230001" << QString::fromUtf8("Comunidad Ciento Veintitrés");
        QTest::newRow("007") << "A0070001"
                             << "A0070001"
                             << "Comunidad Siete";
        QTest::newRow("two characters") << "A0050001"
                                        << "A5"
                                        << "Comunidad Cinco";
    }

    void communityNumbers()
    {
        QFETCH(QString, signIn);
        QFETCH(QString, typed);
        QFETCH(QString, name);
        m_client->signIn(signIn, QStringLiteral("secreto1"));
        // Set after sign-in, so the window reads the community from this value rather than from
        // the mailbox used to sign in.
        ClientModule1->SqlServerMethodValidarBuzon.param(QStringLiteral("Buzon")).setValue(typed);
        TPtPrincipal& w = openWindow();
        QCOMPARE(w.DBEdit1->text(), name);
    }

    void oneCharacterCodeLeavesThePageEmpty()
    {
        m_client->signIn(Code, QStringLiteral("secreto1"));
        // A code of a single character shows one message box and leaves both the name and the
        // information empty.
        ClientModule1->SqlServerMethodValidarBuzon.param(QStringLiteral("Buzon"))
            .setValue(QStringLiteral("A"));
        TPtPrincipal& w = openWindow();
        QCOMPARE(m_client->boxes().size(), 1);
        QCOMPARE(w.DBEdit1->text(), QString());
        QCOMPARE(w.DBRichEdit1->toPlainText(), QString());
    }

    void richInformationIsFormatted()
    {
        m_client->signIn(Code, QStringLiteral("secreto1"));
        TPtPrincipal& w = openWindow();
        QTextDocument* doc = w.DBRichEdit1->document();
        QCOMPARE(doc->toPlainText(),
                 QString::fromUtf8("Comunidad Los Almendros\nAdministración: España\nTeléfono\n"));
        const QTextBlock first = doc->firstBlock();
        // The first fragment carries the bold and colour set by the opening group of sampleRtf.
        QVERIFY(first.begin().fragment().charFormat().fontWeight() >= QFont::Bold);
        QCOMPARE(first.begin().fragment().charFormat().foreground().color(), QColor(0, 0, 128));
        // One step up makes the rich text 13 points while the name field stays at 12.
        w.UpDown2->stepUp();
        QCOMPARE(w.DBRichEdit1->font().pointSize(), 13);
        QCOMPARE(w.DBEdit1->font().pointSize(), 12);
    }

    void plainInformationIsShownAsItIs()
    {
        // Community 5's information is not RTF and appears unchanged.
        m_client->signIn(QStringLiteral("A0050001"), QStringLiteral("secreto1"));
        TPtPrincipal& w = openWindow();
        QCOMPARE(w.DBRichEdit1->toPlainText(), QStringLiteral("Texto sin formato"));
    }

    void rtfReader_data()
    {
        QTest::addColumn<QString>("rtf");
        QTest::addColumn<QString>("text"); // the plain text of the result; "<none>" when refused
        QTest::newRow("plain words") << "{\\rtf1 Hola mundo}"
                                     << "Hola mundo";
        QTest::newRow("escaped braces") << "{\\rtf1 a\\{b\\}c\\\\d}"
                                        << "a{b}c\\d";
        // The expected € for \'80 shows that hex bytes are not read as Latin-1.
        QTest::newRow("ansi accents") << "{\\rtf1 Se\\'f1or \\'80}" << QString::fromUtf8("Señor €");
        QTest::newRow("unicode with fallback")
            << "{\\rtf1 \\uc1 \\u8364?x\\u-3913?}" << QString::fromUtf8("€x\uf0b7");
        QTest::newRow("unknown destination skipped") << "{\\rtf1 {\\*\\blipuid 0a0b}{\\pict abc}visible}"
                                                     << "visible";
        QTest::newRow("unknown control words hidden") << "{\\rtf1\\viewkind4\\uc1\\pard\\sa200 texto}"
                                                      << "texto";
        // Two \par in a row give a line holding a single space in the plain text.
        QTest::newRow("paragraphs") << "{\\rtf1 uno\\par dos\\line tres\\par\\par cuatro}"
                                    << QStringLiteral("uno\ndos\ntres\n \ncuatro");
        // A header spelled "urtf1" is also accepted.
        QTest::newRow("urtf") << "{urtf1 hola}"
                              << "hola";
        QTest::newRow("unbalanced") << "{\\rtf1 {\\b roto}"
                                    << "<none>";
        QTest::newRow("text after the end") << "{\\rtf1 a} b"
                                            << "<none>";
        // These rows require exactly two hex digits after \': no sign, no space and no group end
        // among them, while upper-case digits are accepted.
        QTest::newRow("bad hex") << "{\\rtf1 \\'zz}"
                                 << "<none>";
        QTest::newRow("hex with a sign") << "{\\rtf1 a\\'-3b}"
                                         << "<none>";
        QTest::newRow("hex with a plus") << "{\\rtf1 a\\'+fb}"
                                         << "<none>";
        QTest::newRow("hex of one digit and a space") << "{\\rtf1 a\\'f b}"
                                                      << "<none>";
        QTest::newRow("hex cut by the group end") << "{\\rtf1 a\\'f}"
                                                  << "<none>";
        QTest::newRow("upper-case hex") << "{\\rtf1 \\'D1\\'e9}" << QString::fromUtf8("Ñé");
        QTest::newRow("unicode out of range") << "{\\rtf1 \\u65601?}"
                                              << "<none>";
        QTest::newRow("unicode at its limits")
            << "{\\rtf1 \\u65535?\\u-32768?}" << QString::fromUtf16(u"\uffff\u8000");
    }

    void rtfReader()
    {
        QFETCH(QString, rtf);
        QFETCH(QString, text);
        // An empty result means refusal; otherwise the HTML is parsed by QTextDocument and only
        // its plain text is compared.
        const auto html = RtfReader::toHtml(rtf);
        if (text == u"<none>") {
            QVERIFY(!html);
            return;
        }
        QVERIFY(html);
        QTextDocument doc;
        doc.setHtml(*html);
        QCOMPARE(doc.toPlainText(), text);
    }

    // ---- My data and the password change ----

    void passwordChecks_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("wanted");
        QTest::addColumn<QString>("repeated");
        QTest::addColumn<QString>("message");
        // The rows show the order of the checks: equality comes first ("abc" against "abd" reports
        // a mismatch, not the length), the comparison is case-sensitive, the minimum length is 6,
        // and the current password is checked last, by the server.
        QTest::newRow("both empty") << "secreto1"
                                    << ""
                                    << ""
                                    << "La longitud míinima es de 6 caracteres";
        QTest::newRow("five characters") << "secreto1"
                                         << "abcde"
                                         << "abcde"
                                         << "La longitud míinima es de 6 caracteres";
        QTest::newRow("letter case differs") << "secreto1"
                                             << "Abcdef"
                                             << "abcdef"
                                             << "Las Claves no son iguales";
        QTest::newRow("short and different") << "secreto1"
                                             << "abc"
                                             << "abd"
                                             << "Las Claves no son iguales";
        QTest::newRow("wrong current") << "otra"
                                       << "abcdef"
                                       << "abcdef"
                                       << "Error al cambiar la clave";
        QTest::newRow("empty current") << ""
                                       << "abcdef"
                                       << "abcdef"
                                       << "Error al cambiar la clave";
        QTest::newRow("six characters") << "secreto1"
                                        << "abcdef"
                                        << "abcdef"
                                        << "Clave Cambiada";
    }

    void passwordChecks()
    {
        QFETCH(QString, current);
        QFETCH(QString, wanted);
        QFETCH(QString, repeated);
        QFETCH(QString, message);
        m_client->signIn(Code, QStringLiteral("secreto1"));
        TPtPrincipal& w = openWindow();
        w.EditClaveActual->setText(current);
        w.EditClaveNueva->setText(wanted);
        w.EditClaveRepetida->setText(repeated);
        QTest::mouseClick(w.Button1, Qt::LeftButton);
        // Exactly one box per attempt, and its text is compared word for word.
        QCOMPARE(m_client->boxes().size(), 1);
        QCOMPARE(m_client->boxes()[0].text, message);
        // The fields keep their contents even after a successful change.
        QCOMPARE(w.EditClaveNueva->text(), wanted); // the fields keep their contents
    }

    void changedPasswordSignsIn()
    {
        m_client->signIn(Code, QStringLiteral("secreto1"));
        TPtPrincipal& w = openWindow();
        w.EditClaveActual->setText(QStringLiteral("secreto1"));
        w.EditClaveNueva->setText(QStringLiteral("nueva123"));
        w.EditClaveRepetida->setText(QStringLiteral("nueva123"));
        QTest::mouseClick(w.Button1, Qt::LeftButton);
        QCOMPARE(m_client->boxes().last().text, QStringLiteral("Clave Cambiada"));
        m_window.reset();
        // Disconnected so the validation below runs as a fresh call with the old password.
        ClientModule1->SQLConnection1.setConnected(false);
        auto& v = ClientModule1->SqlServerMethodValidarBuzon;
        v.param(QStringLiteral("Clave")).setValue(QStringLiteral("secreto1"));
        v.execute();
        // The old password no longer returns the person's name, and the new one signs in.
        QCOMPARE(v.param(QStringLiteral("NombrePersona")).asString(), QString());
        m_client->signIn(Code, QStringLiteral("nueva123"));
    }

    void myDataAndRevealButtons()
    {
        m_client->signIn(Code, QStringLiteral("secreto1"));
        TPtPrincipal& w = openWindow();
        QCOMPARE(w.EditCodigoBuzon->text(), Code);
        QVERIFY(w.EditCodigoBuzon->isReadOnly());
        for (QLineEdit* e : {w.EditClaveActual, w.EditClaveNueva, w.EditClaveRepetida})
            QCOMPARE(e->echoMode(), QLineEdit::Password);

        // A right-button press reveals the current password; release keeps it shown, and only a
        // Leave event hides it again.
        QTest::mousePress(w.BitBtn1, Qt::RightButton);
        QCOMPARE(w.EditClaveActual->echoMode(), QLineEdit::Normal);
        QTest::mouseRelease(w.BitBtn1, Qt::RightButton);
        QCOMPARE(w.EditClaveActual->echoMode(), QLineEdit::Normal); // stays until the pointer leaves
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(w.BitBtn1, &leave);
        QCOMPARE(w.EditClaveActual->echoMode(), QLineEdit::Password);

        // Each reveal button affects only its own field.
        QTest::mouseClick(w.BitBtn2, Qt::LeftButton);
        QCOMPARE(w.EditClaveNueva->echoMode(), QLineEdit::Normal);
        QCOMPARE(w.EditClaveRepetida->echoMode(), QLineEdit::Password);
        QApplication::sendEvent(w.BitBtn2, &leave);
        QCOMPARE(w.EditClaveNueva->echoMode(), QLineEdit::Password);

        QCOMPARE(w.BitBtn1->focusPolicy(), Qt::NoFocus);
        // The Tab key passes the reveal buttons by.
        QWidget* next = w.EditClaveActual->nextInFocusChain();
        while (!(next->focusPolicy() & Qt::TabFocus))
            next = next->nextInFocusChain();
        QCOMPARE(next, w.EditClaveNueva);
    }

    void passwordBoxesOnTheGroupsBackground()
    {
        m_client->signIn(Code, QStringLiteral("secreto1"));
        TPtPrincipal& w = openWindow();
        // Tab 2 is the my-data page; it is shown so the line edits are laid out before they are
        // grabbed.
        w.PagAjustes->setCurrentIndex(2);
        for (QLineEdit* e : {w.EditClaveActual, w.EditClaveNueva, w.EditClaveRepetida}) {
            const QImage painted = e->grab().toImage();
            // A pixel near the right edge, halfway down, must be the theme's paper colour, and the
            // echo character must be '*'.
            QCOMPARE(painted.pixelColor(e->width() - 4, e->height() / 2), Theme::paper);
            QCOMPARE(e->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, e), int(u'*'));
        }
    }

    // ---- Download progress ----

    void progressText_data()
    {
        QTest::addColumn<qint64>("received");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QString>("text");
        // Percentages are clamped to 0–100 and truncated (370 of 1000 is 37 %), and an empty
        // document counts as 100 %. 64-bit sizes work: 3 << 40 of 4 << 40 gives 75 %.
        QTest::newRow("start") << qint64(0) << qint64(1000) << "0 %";
        QTest::newRow("part") << qint64(370) << qint64(1000) << "37 %";
        QTest::newRow("whole") << qint64(1000) << qint64(1000) << "100 %";
        QTest::newRow("more than announced") << qint64(1500) << qint64(1000) << "100 %";
        QTest::newRow("negative") << qint64(-5) << qint64(1000) << "0 %";
        QTest::newRow("large") << (qint64(3) << 40) << (qint64(4) << 40) << "75 %";
        QTest::newRow("empty document") << qint64(0) << qint64(0) << "100 %";
        // With the size unknown (-1), the received amount is shown instead: 5000 bytes is 4.88 KB,
        // shown as "4 KB", and 3.5 MB uses a comma.
        QTest::newRow("size unknown, little") << qint64(5000) << qint64(-1) << "4 KB";
        QTest::newRow("size unknown, more")
            << (qint64(3) << 20) + (qint64(1) << 19) << qint64(-1) << "3,5 MB";
    }

    void progressText()
    {
        QFETCH(qint64, received);
        QFETCH(qint64, total);
        QFETCH(QString, text);
        QCOMPARE(TPtPrincipal::TextoDeProgreso(received, total), text);
    }

    void progressShowsOnlyWhileDownloading()
    {
        m_client->signIn(Code, QStringLiteral("secreto1"));
        TPtPrincipal& w = openWindow();
        selectMessage(m_withDocument);
        // Outside a download the call changes nothing visible.
        w.MostrarProgresoDescarga(10, 100);
        QVERIFY(w.TextoProgreso->isHidden());

        // During the download the progress stands beside "Descargando".
        QStringList seen;
        // The hook runs just before the document query, while the download is under way, and
        // records the text and the visibility at that point.
        m_client->module().SqlServerMethodBuscarDoc.setBeforeExecute([&] {
            w.MostrarProgresoDescarga(25, 100);
            seen << w.TextoProgreso->text() << QString::number(w.TextoProgreso->isVisible());
        });
        clickPdf();
        QCOMPARE(seen, (QStringList{QStringLiteral("25 %"), QStringLiteral("1")}));
        verifyIdle();
        // Once the download ends, the label is hidden again and its text cleared.
        QVERIFY(w.TextoProgreso->isHidden());
        QVERIFY(w.TextoProgreso->text().isEmpty());
    }

    void rendersForALook()
    {
        m_client->signIn(Code, QStringLiteral("secreto1"));
        TPtPrincipal& w = openWindow();
        // Screenshots of tabs 1 and 2 are saved into the folder named by this environment
        // variable; only a successful save is checked.
        const QString dir = QString::fromLocal8Bit(qgetenv("TAMAREL_BUILD_DIR"));
        w.PagAjustes->setCurrentIndex(1);
        QVERIFY(w.grab().save(dir + QStringLiteral("/community-page.png")));
        w.PagAjustes->setCurrentIndex(2);
        QVERIFY(w.grab().save(dir + QStringLiteral("/my-data-page.png")));
    }
};

int main(int argc, char** argv)
{
    // A QApplication must exist before any widget; qExec runs every private slot with init and
    // cleanup around each one.
    QApplication app(argc, argv);
    TestPages test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_pages.moc"
