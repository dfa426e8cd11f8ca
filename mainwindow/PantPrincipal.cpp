/*
 * Runs the member's main window once the login has succeeded. It loads the administrator,
 * community and message data through the client module's server methods and shows them through
 * bound controls and the grid model. Every user action and timer goes through runWindowHandler.
 * That call turns a session-ended server error into one notice and sets SesionTerminada;
 * ComprobarSesion then stops later server calls before they start. Documents are downloaded into
 * the documents folder and opened from there, with painted progress because the download blocks
 * the event loop.
 */
#include "mainwindow/PantPrincipal.h"

#include "app/AppPaths.h"
#include "app/ErrorReport.h"
#include "app/MessageBoxes.h"
#include "app/SystemHelpers.h"
#include "assets/Assets.h"
#include "mainwindow/ClickableLabel.h"
#include "mainwindow/DataBindings.h"
#include "mainwindow/MessageTableModel.h"
#include "mainwindow/PaintNow.h"
#include "mainwindow/RejaDelegate.h"
#include "mainwindow/RtfReader.h"
#include "mainwindow/Theme.h"
#include "remote/ClientDataSet.h"
#include "server/ClientModuleUnit1.h"
#include "wire/Error.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QStackedWidget>
#include <QTabBar>
#include <QTableView>
#include <QTextEdit>
#include <QToolButton>
#include <QWindow>

TPtPrincipal* PtPrincipal = nullptr;

namespace {

// When set, now() returns this function's value instead of the system clock. It is file-wide, so
// it applies to every window of this class.
std::function<QDateTime()> testClockHook;

QDateTime now()
{
    return testClockHook ? testClockHook() : QDateTime::currentDateTime();
}

// Hit-test answers compared by WMNCHitTest. DragStripHeight is counted in pixels from the top of
// the frame.
constexpr int HitClient = 1;
constexpr int HitCaption = 2;
constexpr int DragStripHeight = 20;

// Indexed by the tab's position; the first entry of each table adds no condition.
const char* const tipoFiltros[] = {"", " TipoDoc = 'C'", " TipoDoc = 'R'", " TipoDoc = 'N'",
                                   " TipoDoc = 'A'"};
const char* const cantidadFiltros[] = {"", " NumAccesos > 0 ", " NumAccesos = 0 "};

// An index outside the table, such as -1 from a tab bar with no current tab, gives an empty
// filter.
template <size_t N> QString filterFor(const char* const (&table)[N], int index)
{
    return index >= 0 && index < int(N) ? QString::fromLatin1(table[index]) : QString();
}

void stepFont(QWidget* target, UpDown::Button button)
{
    QFont f = target->font();
    // One point per click: Up adds a point, any other button takes one away.
    f.setPointSize(f.pointSize() + (button == UpDown::Button::Up ? 1 : -1));
    target->setFont(f);
}

void setMasked(QLineEdit* edit, bool masked)
{
    edit->setEchoMode(masked ? QLineEdit::Password : QLineEdit::Normal);
}

// The session is over: the server has just ended it, or (for every call after
// that) finds none on the connection.
bool endsTheSession(const remote::ServerError& error)
{
    return error.code() == remote::ErrorCode::SessionEnded || error.code() == remote::ErrorCode::NotSignedIn;
}

} // namespace

// Surrounding spaces are accepted (" 42 " gives 42). Text that is not a whole number, such as
// "4a", throws a remote::Error quoting it.
int StrToInt(const QString& text)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    if (!ok)
        throw remote::Error(QStringLiteral("'%1' no es un número entero válido").arg(text));
    return value;
}

QString NombreDiaSemana(int isoDayOfWeek)
{
    static const QStringList names = {QStringLiteral("Lunes"),     QStringLiteral("Martes"),
                                      QStringLiteral("Miércoles"), QStringLiteral("Jueves"),
                                      QStringLiteral("Viernes"),   QStringLiteral("Sábado"),
                                      QStringLiteral("Domingo")};
    // ISO numbering: 1 is Lunes and 7 is Domingo; any other value gives an empty name.
    return isoDayOfWeek >= 1 && isoDayOfWeek <= 7 ? names[isoDayOfWeek - 1] : QString();
}

void TPtPrincipal::setClockForTesting(std::function<QDateTime()> testClock)
{
    testClockHook = std::move(testClock);
}

// The controls must exist before connectHandlers wires them, so buildFrame runs first. The data
// sources must also exist before both, because the bindings and the frame use them.
TPtPrincipal::TPtPrincipal(QWidget* parent) : QWidget(parent)
{
    Assets::registerFonts();
    setObjectName(QStringLiteral("PtPrincipal"));
    setWindowFlags(Qt::Window | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    TClientModule1& m = *ClientModule1;
    DsMensajes = new remote::DataSource(&m.ClientDataSetMensajes, this);
    DsComunidades = new remote::DataSource(&m.ClientDataSetComunidades, this);
    buildFrame();
    connectHandlers();
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    // One minute, the resolution of the clock labels.
    Timer1.setInterval(60000);
    Timer1.start();
    // The server ends a session after hours without a request; a member who
    // only reads must not lose it.
    TimerSesion.setInterval(IntervaloSesionMs);
    TimerSesion.start();
    // Until the creation step has filled the mailbox data there is nothing
    // whose password could be changed.
    Button1->setEnabled(false);
    // Run through the window's handler, so a failure while loading is reported, and an ended
    // session is announced, instead of escaping the constructor.
    runWindowHandler([this] { FormCreate(); });
}

TPtPrincipal::~TPtPrincipal()
{
    // The progress hook captures this window, and the client module outlives it. The hook is
    // cleared here so that a later download cannot call into a destroyed window.
    if (ClientModule1)
        ClientModule1->ClientDataSetBuscarDoc.setProgressHook(nullptr);
}

void TPtPrincipal::connectHandlers()
{
    TClientModule1& m = *ClientModule1;
    // Turns a member function into a slot that runs it through runWindowHandler. step does the
    // same for members that take the arrow button pressed.
    const auto handle = [this](auto member) {
        return [this, member] {
            runWindowHandler([this, member] { (this->*member)(); });
        };
    };
    const auto step = [this](auto member) {
        return [this, member](UpDown::Button b) {
            runWindowHandler([this, member, b] { (this->*member)(b); });
        };
    };
    connect(&Timer1, &QTimer::timeout, this, handle(&TPtPrincipal::Timer1Timer));
    connect(&TimerSesion, &QTimer::timeout, this, handle(&TPtPrincipal::TimerSesionTimer));
    connect(&m, &TClientModule1::FinDeSesion, this,
            [this] { runWindowHandler([this] { AvisarFinDeSesion(); }); });
    connect(PagAjustes, &QTabBar::currentChanged, this, handle(&TPtPrincipal::PagAjustesClick));
    connect(PagTipo, &QTabBar::currentChanged, this, handle(&TPtPrincipal::PagTipoClick));
    connect(PagCantidad, &QTabBar::currentChanged, this, handle(&TPtPrincipal::PagCantidadClick));
    connect(UpDown1, &UpDown::clicked, this, step(&TPtPrincipal::UpDown1Click));
    connect(UpDown2, &UpDown::clicked, this, step(&TPtPrincipal::UpDown2Click));
    connect(UpDown3, &UpDown::clicked, this, step(&TPtPrincipal::UpDown3Click));
    connect(SpeedButton1, &QToolButton::clicked, this, handle(&TPtPrincipal::SpeedButton1Click));
    connect(PanelVisible, &ClickableLabel::clicked, this, handle(&TPtPrincipal::PanelVisibleClick));
    connect(LogoPDF, &ClickableLabel::clicked, this, handle(&TPtPrincipal::LogoPDFClick));
    // A document of more than a few megabytes tells how far it has come.
    m.ClientDataSetBuscarDoc.setProgressHook([this](qint64 received, qint64 total) {
        if (total >= ProgresoDesde)
            MostrarProgresoDescarga(received, total);
    });
    connect(Button1, &QPushButton::clicked, this, handle(&TPtPrincipal::Button1Click));
    connect(BitBtn2, &QPushButton::clicked, this, handle(&TPtPrincipal::BitBtn2Click));
    connect(BitBtn3, &QPushButton::clicked, this, handle(&TPtPrincipal::BitBtn3Click));
    // Their presses and leaves reach eventFilter, which masks and reveals the password boxes.
    for (QWidget* button : {BitBtn1, BitBtn2, BitBtn3})
        button->installEventFilter(this);

    // The controls bound to the current message, then the view's own rule.
    m_messageBindings = new DataBindings(*DsMensajes, this);
    // Each control is refreshed in the order it is bound here.
    m_messageBindings->bind(DBEdit4, m.ClientDataSetMensajesGenerado);
    m_messageBindings->bind(EditRefMensaje, m.ClientDataSetMensajesCod_Mensaje);
    m_messageBindings->bind(DBEdit2, m.ClientDataSetMensajesFinca);
    m_messageBindings->bind(DBEdit3, m.ClientDataSetMensajesAsunto);
    m_messageBindings->bind(DBMemo1, m.ClientDataSetMensajesMensaje);
    // Connected after the bindings' own connection, so the bound controls already show the new row
    // when this rule decides what to show.
    connect(DsMensajes, &remote::DataSource::dataChanged, this, handle(&TPtPrincipal::DsMensajesDataChange));

    m_communityBindings = new DataBindings(*DsComunidades, this);
    m_communityBindings->bind(DBEdit1, m.ClientDataSetComunidadesNombre_Comunidad);
    m_communityBindings->bind([this] { showCommunityInformation(); });

    // The grid's current row and the dataset's current row are one.
    connect(Reja->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                // The guard keeps the grid's own move, made by the slot below, from being written
                // back to the dataset. Rows count from 0 and recNo from 1: row 4 becomes recNo 5.
                if (!m_syncingCurrentRow && current.isValid())
                    ClientModule1->ClientDataSetMensajes.setRecNo(current.row() + 1);
            });
    connect(DsMensajes, &remote::DataSource::dataChanged, this, [this] {
        const remote::ClientDataSet& messages = ClientModule1->ClientDataSetMensajes;
        // A recNo of 0 gives row -1, and nothing is selected; when the grid is already on the row,
        // nothing changes either.
        const int row = messages.recNo() - 1;
        if (row < 0 || row == Reja->currentIndex().row())
            return;
        m_syncingCurrentRow = true;
        // The current column is kept, and column 0 is used when there is none.
        const int column = std::max(0, Reja->currentIndex().column());
        Reja->setCurrentIndex(m_model->index(row, column));
        m_syncingCurrentRow = false;
    });
}

// ---- Frame ----

void TPtPrincipal::FormCreate()
{
    TClientModule1& m = *ClientModule1;
    // Fills the clock labels at once, not only after the first minute.
    Timer1Timer();

    // Each dataset follows the same order: close it, execute its server method, then open it on
    // the fresh result.
    m.ClientDataSetAdministrador.close();
    m.SqlServerMethodAdministrador.execute();
    m.ClientDataSetAdministrador.open();

    m.ClientDataSetComunidades.close();
    const QString buzon = m.SqlServerMethodValidarBuzon.param(QStringLiteral("Buzon")).asString();
    // Characters 1 to 3 of the mailbox code, such as "B0421" giving "042" and so 42. StrToInt
    // throws when they are not digits, and loading stops there.
    m.SqlServerMethodComunidades.param(QStringLiteral("Comunidad")).setValue(StrToInt(buzon.mid(1, 3)));
    m.SqlServerMethodComunidades.execute();
    m.ClientDataSetComunidades.open();

    PagMensajes->setVisible(true);
    PagComunidad->setVisible(false);
    PagFicha->setVisible(false);
    // Brings the right-hand page into line with the tab shown at start.
    PagAjustesClick();

    // The download picture takes the PDF picture's place and height, since the two are shown in
    // turn.
    LogoDescarga->setGeometry(LogoPDF->x(), LogoDescarga->y(), LogoDescarga->width(), LogoPDF->height());

    remote::ServerMethod& validation = m.SqlServerMethodValidarBuzon;
    EditNombreBuzon->setText(validation.param(QStringLiteral("NombrePersona")).asString());
    EditCodigoBuzon->setText(validation.param(QStringLiteral("Buzon")).asString());
    EditIdioma->setText(validation.param(QStringLiteral("Idioma")).asString());
    Button1->setEnabled(true);
    validation.close();

    CargarMensajes();
}

void TPtPrincipal::FormClose()
{
    // Closed while the connection is still up; the connection is dropped after.
    ClientModule1->ClientDataSetMensajes.close();
    ClientModule1->SQLConnection1.setConnected(false);
}

void TPtPrincipal::closeEvent(QCloseEvent* event)
{
    // A closed window keeps nothing alive.
    TimerSesion.stop();
    // The keep-alive ends before FormClose drops the connection, so no timer fires against a
    // closed connection.
    ClientModule1->CancelarMantenerSesion();
    runWindowHandler([this] { FormClose(); });
    event->accept();
}

void TPtPrincipal::Timer1Timer()
{
    const QDateTime moment = now();
    // The month's name in the user's language; the weekday beside it always
    // comes from the program's own table.
    LabelDia->setText(QLocale().toString(moment.date(), QStringLiteral("dd - MMMM")));
    // The year and time use fixed formats, independent of the locale.
    LabelAño->setText(moment.date().toString(QStringLiteral("yyyy")));
    LabelHora->setText(moment.time().toString(QStringLiteral("HH:mm")));
    LabelSemana->setText(NombreDiaSemana(moment.date().dayOfWeek()));
}

void TPtPrincipal::TimerSesionTimer()
{
    ClientModule1->MantenerSesion();
}

void TPtPrincipal::runWindowHandler(const std::function<void()>& handler)
{
    // The handler is captured by reference, so it is valid only while this call lasts. A session
    // error ends with the notice. Any other exception is rethrown to runHandler.
    runHandler([this, &handler] {
        try {
            handler();
        } catch (const remote::ServerError& e) {
            if (!endsTheSession(e))
                throw;
            AvisarFinDeSesion();
        }
    });
}

// Reached both from a server error and from the client module's FinDeSesion signal. The keep-alive
// stops and the session is forgotten before the notice is shown.
void TPtPrincipal::AvisarFinDeSesion()
{
    TimerSesion.stop();
    ClientModule1->CancelarMantenerSesion();
    ClientModule1->SQLConnection1.forgetSession();
    SesionTerminada = true;
    MessageBoxes::showError(withFullStop(sessionEndedText()), this);
}

void TPtPrincipal::ComprobarSesion() const
{
    // Throws the same error the server would. runWindowHandler then shows the notice again without
    // any call reaching the server.
    if (SesionTerminada)
        throw remote::ServerError(sessionEndedText(), remote::ErrorCode::SessionEnded);
}

void TPtPrincipal::PagAjustesClick()
{
    PageDerecho->setCurrentIndex(PagAjustes->currentIndex());
}

void TPtPrincipal::UpDown1Click(UpDown::Button Button)
{
    stepFont(DBMemo1, Button);
}

void TPtPrincipal::UpDown2Click(UpDown::Button Button)
{
    stepFont(DBRichEdit1, Button);
}

void TPtPrincipal::UpDown3Click(UpDown::Button Button)
{
    // The header's titles follow the grid's font. Each row is 5 pixels taller than a line of text:
    // a font 15 pixels high gives 20-pixel rows.
    stepFont(Reja, Button);
    QFont titles = Reja->horizontalHeader()->font();
    titles.setPointSize(Reja->font().pointSize());
    Reja->horizontalHeader()->setFont(titles);
    Reja->verticalHeader()->setDefaultSectionSize(QFontMetrics(Reja->font()).height() + 5);
}

void TPtPrincipal::SpeedButton1Click()
{
    // An ended session records nothing more, and the member who leaves is
    // not held back for that: the entry is lost, the window closes at once,
    // with no goodbye for a session that is gone.
    if (!SesionTerminada) {
        try {
            // A session error here only marks the session as ended. Any other server error still
            // propagates, and then the window stays open.
            ClientModule1->PonerAcceso(5, 0);
        } catch (const remote::ServerError& e) {
            if (!endsTheSession(e))
                throw;
            SesionTerminada = true;
            ClientModule1->SQLConnection1.forgetSession();
        }
    }
    // Dropped in every case; close() then runs closeEvent and, through it, FormClose.
    ClientModule1->SQLConnection1.setConnected(false);
    close();
}

int TPtPrincipal::WMNCHitTest(int pointScreenY, int windowTop, int platformAnswer, bool leftButtonDown)
{
    // Only a left-button press within the top 20 pixels of a client-area hit becomes a caption
    // hit. With the window at y 100, a press at y 115 is 15 pixels down and becomes HitCaption; a
    // press at y 125 keeps the platform's answer.
    if (pointScreenY - windowTop < DragStripHeight && platformAnswer == HitClient && leftButtonDown)
        return HitCaption;
    return platformAnswer;
}

// The window system gives us no hit test, so the drag strip is a press on the
// window's own background near its top edge, handed to the system as a move.
void TPtPrincipal::mousePressEvent(QMouseEvent* event)
{
    // The platform answer is always HitClient here, so only the strip and the button decide the
    // result.
    const int answer = WMNCHitTest(int(event->globalPosition().y()), frameGeometry().top(), HitClient,
                                   event->buttons() & Qt::LeftButton);
    // startSystemMove returns false where the window system cannot move the window, and the press
    // is then handled as usual.
    if (answer == HitCaption && windowHandle() && windowHandle()->startSystemMove())
        return;
    QWidget::mousePressEvent(event);
}

// ---- Message list ----

void TPtPrincipal::CargarMensajes()
{
    TClientModule1& m = *ClientModule1;
    const remote::Param& validation = m.SqlServerMethodValidarBuzon.param(QStringLiteral("Buzon"));
    // The title shows the person's name from the login's validation and the program's version.
    setWindowTitle(QStringLiteral(" Mensajes para ") +
                   m.SqlServerMethodValidarBuzon.param(QStringLiteral("NombrePersona")).asString() +
                   QStringLiteral(" - ") + VersionAplicacion());

    m.ClientDataSetMensajes.close();
    m.SqlServerMethodMensajesBuzon.param(QStringLiteral("Buzon")).setValue(validation.value);
    m.SqlServerMethodMensajesBuzon.execute();
    m.ClientDataSetMensajes.open();

    m.ClientDataSetNoLeidos.close();
    m.SqlServerMethodNoLeidos.param(QStringLiteral("Buzon")).setValue(validation.value);
    m.SqlServerMethodNoLeidos.execute();
    m.ClientDataSetNoLeidos.open();

    // The unread count is the number of rows in the unread dataset; the button is hidden at zero.
    const int unread = m.ClientDataSetNoLeidos.recordCount();
    BtnNuevos->setText(QString::number(unread));
    BtnNuevos->setVisible(unread > 0);
}

void TPtPrincipal::FiltrarMensajes()
{
    remote::ClientDataSet& messages = ClientModule1->ClientDataSetMensajes;
    // With both filters empty, filtering is switched off and the last filter text stays unused.
    if (FiltroTipo.isEmpty() && FiltroCantidad.isEmpty()) {
        messages.setFiltered(false);
        return;
    }
    if (FiltroTipo.isEmpty())
        messages.setFilter(FiltroCantidad);
    else if (FiltroCantidad.isEmpty())
        messages.setFilter(FiltroTipo);
    else
        messages.setFilter(FiltroTipo + QStringLiteral(" AND ") + FiltroCantidad);
    messages.setFiltered(true);
}

void TPtPrincipal::PagTipoClick()
{
    FiltroTipo = filterFor(tipoFiltros, PagTipo->currentIndex());
    FiltrarMensajes();
}

void TPtPrincipal::PagCantidadClick()
{
    FiltroCantidad = filterFor(cantidadFiltros, PagCantidad->currentIndex());
    FiltrarMensajes();
}

void TPtPrincipal::RejaDrawColumnCell(QPainter* painter, const QStyleOptionViewItem& option,
                                      const QModelIndex& index)
{
    const qint64 accesses = index.data(MessageTableModel::NumAccesosRole).toLongLong();
    // The record number passed is counted from 1, and the current row gets its own look.
    const RowLook look = rowLookFor(accesses, index.row() + 1, index.row() == Reja->currentIndex().row());
    painter->fillRect(option.rect, look.background);
    QFont font = option.font;
    font.setBold(look.bold);
    painter->setFont(font);
    painter->setPen(look.text);
    const auto alignment = Qt::Alignment(index.data(Qt::TextAlignmentRole).toInt());
    const QRect textRect = cellTextArea(option.rect);
    // Text too wide for the cell is cut on the right with an ellipsis.
    const QString text =
        painter->fontMetrics().elidedText(index.data().toString(), Qt::ElideRight, textRect.width());
    painter->drawText(textRect, int(alignment), text);
}

// ---- Message view ----

void TPtPrincipal::DsMensajesDataChange()
{
    const qint64 accesses = ClientModule1->ClientDataSetMensajesNumAccesos->asLargeInt();
    // A message never accessed (a count of 0 or less) stays covered by PanelVisible, and its
    // header and text stay hidden until the cover is clicked.
    const bool covered = accesses <= 0;
    PanelVisible->setVisible(covered);
    PanelMensajesSup->setVisible(!covered);
    DBMemo1->setVisible(!covered);
}

void TPtPrincipal::PanelVisibleClick()
{
    ComprobarSesion();
    const int message = StrToInt(EditRefMensaje->text());
    // After the access is recorded, the refresh re-reads the rows. DsMensajesDataChange then
    // uncovers the message if its count has risen above zero.
    ClientModule1->PonerAcceso(1, message);
    ClientModule1->ClientDataSetMensajes.refresh();
}

// ---- Community ----

void TPtPrincipal::showCommunityInformation()
{
    const QString text = ClientModule1->ClientDataSetComunidadesInformacion->asString();
    // Text that begins as RTF is converted to HTML. When it does not, or when the conversion gives
    // nothing, it is shown as plain text.
    if (text.startsWith(QStringLiteral("{\\rtf")) || text.startsWith(QStringLiteral("{urtf"))) {
        if (const auto html = RtfReader::toHtml(text)) {
            DBRichEdit1->setHtml(*html);
            return;
        }
    }
    DBRichEdit1->setPlainText(text);
}

// ---- Documents ----

void TPtPrincipal::LogoPDFClick()
{
    DescargarPDF();
}

void TPtPrincipal::DescargarPDF()
{
    ComprobarSesion();
    TClientModule1& m = *ClientModule1;
    LogoPDF->hide();
    LogoDescarga->show();
    TextoDescarga->show();
    // The download blocks the event loop, so the indicators are painted now or they would not
    // appear until it ends.
    paintNow({PanelMensajesSup, LogoDescarga, TextoDescarga});
    // The guard runs on every exit, throws included, and puts back the PDF picture.
    const auto restore = qScopeGuard([this, &m] {
        // A failure may have left the document's rows open: they go, and
        // with them any piece of the document.
        m.ClientDataSetBuscarDoc.close();
        LogoDescarga->hide();
        TextoDescarga->hide();
        TextoProgreso->hide();
        TextoProgreso->clear();
        LogoPDF->show();
        paintNow({PanelMensajesSup, LogoPDF});
    });

    const QString carpeta = AppPaths::documentsFolder();
    const QString documento = m.ClientDataSetMensajesDocumento->asString();
    // Local files stay inside the documents folder, whatever the server sends.
    if (documento.isEmpty())
        throw remote::Error(QStringLiteral("Este mensaje no tiene ningún documento adjunto"));
    // A name of ".", "..", or one with a path separator or a NUL character is refused, so the
    // joined path cannot leave the folder.
    if (documento == u"." || documento == u".." || documento.contains(u'/') || documento.contains(u'\\') ||
        documento.contains(QChar(0)))
        throw remote::Error(QStringLiteral("El nombre del documento '%1' no es válido").arg(documento));
    const QString fichero = carpeta + documento;

    // A copy already on disk is opened without a download and recorded with access 3. A new
    // download is recorded with access 2.
    if (QFileInfo(fichero).isFile()) {
        m.PonerAcceso(3, StrToInt(EditRefMensaje->text()));
    } else {
        QDir().mkpath(carpeta);
        m.SqlServerMethodBuscarDoc.close();
        m.SqlServerMethodBuscarDoc.param(QStringLiteral("Cod_Mensaje"))
            .setValue(m.ClientDataSetMensajesCod_Mensaje->asInteger());
        m.SqlServerMethodBuscarDoc.execute();
        m.ClientDataSetBuscarDoc.open();
        // Written beside its place and renamed when complete: a failed save
        // leaves no file that would later count as a local copy.
        m.ClientDataSetBuscarDocDocumentoPDF->saveToFile(fichero);
        m.ClientDataSetBuscarDoc.close();
        m.SqlServerMethodBuscarDoc.close();
        m.PonerAcceso(2, StrToInt(EditRefMensaje->text()));
    }
    // The refresh re-reads the access counts before the document is handed to the system to open.
    m.ClientDataSetMensajes.refresh();
    EjecutarPrograma(fichero, QString(), QString(), 1);
}

QString TPtPrincipal::TextoDeProgreso(qint64 recibidos, qint64 total)
{
    const QLocale spanish(QLocale::Spanish, QLocale::Spain);
    recibidos = std::max<qint64>(recibidos, 0);
    // Known size: a whole percentage, capped at 100; 512 of 2048 bytes gives "25 %".
    if (total > 0)
        return QStringLiteral("%1 %").arg(std::min<qint64>(recibidos, total) * 100 / total);
    // A total of 0 shows "100 %"; a negative total means the size is unknown.
    if (total == 0)
        return QStringLiteral("100 %");
    // Size unknown: how much has come.
    if (recibidos < 1024 * 1024)
        return QStringLiteral("%1 KB").arg(recibidos / 1024);
    return spanish.toString(double(recibidos) / (1024 * 1024), 'f', 1) + QStringLiteral(" MB");
}

void TPtPrincipal::MostrarProgresoDescarga(qint64 recibidos, qint64 total)
{
    // Only while a document is on its way.
    if (TextoDescarga->isHidden())
        return;
    const QString texto = TextoDeProgreso(recibidos, total);
    // An unchanged text is skipped: each paintNow takes a round trip to the window system.
    if (!TextoProgreso->isHidden() && TextoProgreso->text() == texto)
        return;
    TextoProgreso->setText(texto);
    TextoProgreso->show();
    paintNow({TextoProgreso});
}

// ---- My data ----

void TPtPrincipal::Button1Click()
{
    // Both checks come before ComprobarSesion, so they are reported even when the session has
    // ended, without a server call.
    if (EditClaveNueva->text() != EditClaveRepetida->text()) {
        MessageBoxes::show(QStringLiteral("Las Claves no son iguales"));
        return;
    }
    // Counted in characters: "abcde" is refused, "abcdef" passes.
    if (EditClaveNueva->text().size() < 6) {
        MessageBoxes::show(QStringLiteral("La longitud míinima es de 6 caracteres"));
        return;
    }
    ComprobarSesion();
    remote::ServerMethod& change = ClientModule1->SqlServerMethodCambioClave;
    change.param(QStringLiteral("Buzon")).setValue(EditCodigoBuzon->text());
    change.param(QStringLiteral("ClaveActual")).setValue(EditClaveActual->text());
    change.param(QStringLiteral("NuevaClave")).setValue(EditClaveNueva->text());
    change.execute();
    // The server's Rdo parameter decides which message is shown.
    MessageBoxes::show(change.param(QStringLiteral("Rdo")).asBoolean()
                           ? QStringLiteral("Clave Cambiada")
                           : QStringLiteral("Error al cambiar la clave"));
}

void TPtPrincipal::BitBtn1MouseDown()
{
    // Revealed while pressed, for the current password; the other two boxes reveal on a click. All
    // three mask again only when the pointer leaves their button.
    setMasked(EditClaveActual, false);
}

void TPtPrincipal::BitBtn1MouseLeave()
{
    setMasked(EditClaveActual, true);
}

void TPtPrincipal::BitBtn2Click()
{
    setMasked(EditClaveNueva, false);
}

void TPtPrincipal::BitBtn2MouseLeave()
{
    setMasked(EditClaveNueva, true);
}

void TPtPrincipal::BitBtn3Click()
{
    setMasked(EditClaveRepetida, false);
}

void TPtPrincipal::BitBtn3MouseLeave()
{
    setMasked(EditClaveRepetida, true);
}

// Presses and leaves of the reveal buttons.
bool TPtPrincipal::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonPress && watched == BitBtn1)
        runWindowHandler([this] { BitBtn1MouseDown(); });
    if (event->type() == QEvent::Leave) {
        if (watched == BitBtn1)
            runWindowHandler([this] { BitBtn1MouseLeave(); });
        else if (watched == BitBtn2)
            runWindowHandler([this] { BitBtn2MouseLeave(); });
        else if (watched == BitBtn3)
            runWindowHandler([this] { BitBtn3MouseLeave(); });
    }
    // The event is never consumed here, so the buttons still receive their presses and clicks.
    return QWidget::eventFilter(watched, event);
}
