#pragma once

#include "mainwindow/UpDown.h"

#include <QDateTime>
#include <QStyleOptionViewItem>
#include <QTimer>
#include <QWidget>
#include <functional>

class ClickableLabel;
class DataBindings;
class MessageTableModel;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTabBar;
class QTableView;
class QTextEdit;
class QToolButton;

namespace remote {
class DataSource;
}

// The mailbox window, drawn as an open ring binder: the message list on the
// left page, the spine, and on the right page the message view, the
// community's information and the mailbox's own data.
class TPtPrincipal : public QWidget {
    Q_OBJECT
public:
    explicit TPtPrincipal(QWidget* parent = nullptr);
    ~TPtPrincipal() override;

    // Frame.
    QFrame* Panel5;
    QFrame* Panel9;
    QFrame* Panel11;
    QLabel* LabelDia;
    QLabel* LabelAño;
    QFrame* Panel12;
    QTabBar* PagCantidad;
    QFrame* Panel15;
    QTabBar* PagTipo;
    UpDown* UpDown3;
    QTableView* Reja;
    QLabel* Image2;
    QFrame* Panel1;
    QFrame* Panel10;
    QFrame* Panel13;
    QLabel* LabelSemana;
    QLabel* LabelHora;
    QFrame* Panel14;
    QToolButton* SpeedButton1;
    QFrame* Panel16;
    QTabBar* PagAjustes;
    QStackedWidget* PageDerecho;
    QWidget* PagMensajes;
    QWidget* PagComunidad;
    QWidget* PagFicha;
    QToolButton* BtnNuevos;
    QTimer Timer1;
    // Keeps the session alive while the window is open.
    QTimer TimerSesion;
    static constexpr int IntervaloSesionMs = 15 * 60 * 1000;

    // Message view.
    QFrame* PanelMensajesSup;
    QLabel* Label6;
    QLineEdit* DBEdit4;
    QFrame* Shape1;
    QLabel* Label9;
    QLineEdit* EditRefMensaje;
    QLabel* Label2;
    QLineEdit* DBEdit2;
    QLabel* Label5;
    QLineEdit* DBEdit3;
    QLabel* Label7;
    UpDown* UpDown1;
    ClickableLabel* LogoPDF;
    QLabel* LogoDescarga;
    QLabel* TextoDescarga;
    QLabel* TextoProgreso;
    QPlainTextEdit* DBMemo1;
    ClickableLabel* PanelVisible;

    // Community page.
    QFrame* Panel17;
    UpDown* UpDown2;
    QLabel* Label1;
    QLineEdit* DBEdit1;
    QTextEdit* DBRichEdit1;

    // My data page.
    QFrame* Panel18;
    QLabel* Label8;
    QLineEdit* EditCodigoBuzon;
    QLabel* Label10;
    QLineEdit* EditNombreBuzon;
    QLabel* Label14;
    QLineEdit* EditIdioma;
    QGroupBox* GroupBox1;
    QLabel* Label11;
    QLineEdit* EditClaveActual;
    QPushButton* BitBtn1;
    QFrame* Shape3;
    QLabel* Label12;
    QLineEdit* EditClaveNueva;
    QPushButton* BitBtn2;
    QLabel* Label13;
    QLineEdit* EditClaveRepetida;
    QPushButton* BitBtn3;
    QPushButton* Button1;

    remote::DataSource* DsMensajes;
    remote::DataSource* DsComunidades;

    QString FiltroTipo;
    QString FiltroCantidad;
    // The server has ended the session (expired, or a password change): no
    // later call can succeed, and every action that needs the server says
    // so again instead of asking it.
    bool SesionTerminada = false;

    // Handlers of the frame.
    void FormCreate();
    void FormClose();
    void Timer1Timer();
    void TimerSesionTimer();
    void PagAjustesClick();
    void UpDown1Click(UpDown::Button Button);
    void UpDown2Click(UpDown::Button Button);
    void UpDown3Click(UpDown::Button Button);
    void SpeedButton1Click();
    // The drag strip: a press of the left button less than 20 pixels below
    // the window's top edge counts as one on the caption (2) instead of the
    // client area (1). Every other answer passes through.
    static int WMNCHitTest(int pointScreenY, int windowTop, int platformAnswer, bool leftButtonDown);

    // Message list.
    void CargarMensajes();
    void FiltrarMensajes();
    void PagTipoClick();
    void PagCantidadClick();
    void RejaDrawColumnCell(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index);

    // Message view and documents.
    void DsMensajesDataChange();
    void PanelVisibleClick();
    void LogoPDFClick();
    void DescargarPDF();
    // While a document arrives: how much of it has come, beside "Descargando",
    // on the screen at once. `total` is -1 when the size is unknown. Handles
    // no event, so no input and no timer runs in the middle of the download.
    void MostrarProgresoDescarga(qint64 recibidos, qint64 total);
    // Documents from this size on show their progress while they arrive.
    static constexpr qint64 ProgresoDesde = qint64(4) << 20;
    // The text shown for it: a percentage, or the amount when the size is
    // unknown.
    static QString TextoDeProgreso(qint64 recibidos, qint64 total);

    // My data and the password change.
    void Button1Click();
    void BitBtn1MouseDown();
    void BitBtn1MouseLeave();
    void BitBtn2Click();
    void BitBtn2MouseLeave();
    void BitBtn3Click();
    void BitBtn3MouseLeave();

    // Tests fix the clock.
    static void setClockForTesting(std::function<QDateTime()> clock);

protected:
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Runs one of the window's handlers: an ended session is told in its own
    // words, every time; any other failure goes to the default error report.
    void runWindowHandler(const std::function<void()>& handler);
    void AvisarFinDeSesion();
    // The start of every action that needs the server: throws the ended
    // session's error once the server has ended it.
    void ComprobarSesion() const;
    void buildFrame();
    void buildListArea();
    void buildRightPane();
    void buildMessagesPage();
    void buildCommunityPage();
    void buildMyDataPage();
    void connectHandlers();
    void showCommunityInformation();

    MessageTableModel* m_model = nullptr;
    DataBindings* m_messageBindings = nullptr;
    DataBindings* m_communityBindings = nullptr;
    bool m_syncingCurrentRow = false;
};

extern TPtPrincipal* PtPrincipal;

// The standard text-to-integer conversion: a text that is not a whole number
// raises "'text' is not a valid integer value".
int StrToInt(const QString& text);

// The weekday names, Monday first.
QString NombreDiaSemana(int isoDayOfWeek);
