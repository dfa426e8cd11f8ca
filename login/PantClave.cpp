#include "login/PantClave.h"

#include "app/AppPaths.h"
#include "app/ErrorReport.h"
#include "app/MessageBoxes.h"
#include "app/Settings.h"
#include "app/StarPasswordStyle.h"
#include "app/SystemHelpers.h"
#include "assets/Assets.h"
#include "login/CentredEdit.h"
#include "server/ClientModuleUnit1.h"
#include "wire/Error.h"

#include <QBitmap>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

TPtClave* PtClave = nullptr;
bool LoginCorrecto = false;

namespace {

constexpr int ResultNone = 0;
constexpr int ResultOk = 1;
constexpr int ResultCancel = 2;

// Small buttons that read as buttons on the padlock, with or without a
// desktop theme: a light face with the style's own border. No style sheet: it
// would cost the window's start-up more than all its controls together.
QPushButton* button(QWidget* parent, const QString& name, const QRect& geometry, const QString& text)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setGeometry(geometry);
    QPalette face = b->palette();
    face.setColor(QPalette::Button, QColor(0xf6, 0xf6, 0xf6));
    b->setPalette(face);
    return b;
}

} // namespace

TPtClave::TPtClave(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
{
    Assets::registerFonts();
    setObjectName(QStringLiteral("PtClave"));
    setWindowTitle(QStringLiteral("Identificación"));
    setFixedSize(281, 301);
    QFont tahoma(QStringLiteral("Tahoma"));
    tahoma.setPointSize(8);
    setFont(tahoma);
    setAutoFillBackground(true);
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    setPalette(white);
    buildControls();
    applyShape();
    // Centred before it is shown: a move once it is on the screen may never be
    // confirmed by the window manager, and Qt would then place the boxes
    // opened over this window by a position it does not have.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    // Where the focus stays when the creation step fails before placing it.
    CancelBtn->setFocus();
    runHandler([this] { FormCreate(); });
}

TPtClave::~TPtClave() = default;

void TPtClave::buildControls()
{
    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setPixmap(Assets::pixmap(QStringLiteral("login.svg"), QSize(256, 256)));
    Image1->setGeometry(16, 8, 256, 256);
    Image1->setAttribute(Qt::WA_TransparentForMouseEvents);

    LabelVersion = new QLabel(QStringLiteral("V."), this);
    LabelVersion->setObjectName(QStringLiteral("LabelVersion"));
    LabelVersion->setGeometry(160, 181, 81, 13);
    LabelVersion->setAlignment(Qt::AlignCenter);
    QFont terminal(QStringLiteral("Terminal"));
    terminal.setStyleHint(QFont::TypeWriter);
    terminal.setPixelSize(8);
    LabelVersion->setFont(terminal);

    EditUsuario = new CentredEdit(this, QStringLiteral("EditUsuario"), QRect(154, 200, 94, 19),
                                  QStringLiteral("Usuario"));
    EditClave = new CentredEdit(this, QStringLiteral("EditClave"), QRect(154, 227, 71, 19),
                                QStringLiteral("Contraseña"));
    EditClave->setStyle(new StarPasswordStyle(this));
    EditClave->setEchoMode(QLineEdit::Password);

    BitBtn1 = button(this, QStringLiteral("BitBtn1"), QRect(225, 226, 26, 21), QString());
    BitBtn1->setIcon(Assets::icon(QStringLiteral("eye.svg"), QSize(16, 16)));
    BitBtn1->setIconSize(QSize(16, 16));
    BitBtn1->setFocusPolicy(Qt::NoFocus);
    BitBtn1->setAutoDefault(false);

    OKBtn = button(this, QStringLiteral("OKBtn"), QRect(144, 254, 43, 25), QStringLiteral("Inciar"));
    OKBtn->setDefault(true);
    OKBtn->setEnabled(false);
    // Enter presses the button that has the focus, so Enter on "Cancelar"
    // cancels; from the edit boxes it presses "Inciar".
    CancelBtn =
        button(this, QStringLiteral("CancelBtn"), QRect(207, 254, 50, 25), QStringLiteral("Cancelar"));
    CancelBtn->setAutoDefault(true);

    setTabOrder(EditClave, OKBtn);
    setTabOrder(OKBtn, CancelBtn);
    setTabOrder(CancelBtn, EditUsuario);

    connect(EditUsuario, &QLineEdit::textChanged, this,
            [this] { runHandler([this] { EditUsuarioChange(); }); });
    connect(EditClave, &QLineEdit::textChanged, this,
            [this] { runHandler([this] { EditUsuarioChange(); }); });
    connect(BitBtn1, &QPushButton::clicked, this, [this] { runHandler([this] { BitBtn1Click(); }); });
    connect(OKBtn, &QPushButton::clicked, this, [this] { clicked(ResultNone, &TPtClave::OKBtnClick); });
    connect(CancelBtn, &QPushButton::clicked, this,
            [this] { clicked(ResultCancel, &TPtClave::CancelBtnClick); });
}

// White is see-through: the window takes the shape of the picture's opaque
// pixels and of its controls, which reach below the picture. A mask keeps
// that shape also without a compositor.
void TPtClave::applyShape()
{
    QRegion shape = QRegion(Image1->pixmap().mask()).translated(Image1->pos());
    for (QWidget* control : QList<QWidget*>{LabelVersion, EditUsuario, EditClave, BitBtn1, OKBtn, CancelBtn})
        shape += control->geometry();
    setMask(shape);
}

void TPtClave::clicked(int declaredResult, void (TPtClave::*handler)())
{
    ModalResult = declaredResult;
    runHandler([this, handler] { (this->*handler)(); });
    if (ModalResult != ResultNone)
        done(ModalResult);
}

// Escape and close requests end the dialog with the cancel result.
void TPtClave::reject()
{
    ModalResult = ResultCancel;
    done(ResultCancel);
}

void TPtClave::FormCreate()
{
    Contador = 0;
    NombreUsuario = ObtenerNombreUsuario();
    Fichero = AppPaths::settingsFile();
    EditUsuario->setText(LeerCreandoIni(QStringLiteral("S"), Fichero,
                                        QStringLiteral("Conexion") + NombreUsuario, QStringLiteral("Usuario"),
                                        QString())
                             .toString());
    LabelVersion->setText(VersionAplicacion());
    if (!EditUsuario->text().isEmpty())
        EditClave->setFocus();
    else
        EditUsuario->setFocus();
}

void TPtClave::EditUsuarioChange()
{
    OKBtn->setEnabled(!EditUsuario->text().isEmpty() && !EditClave->text().isEmpty());
}

void TPtClave::BitBtn1Click()
{
    EditClave->setEchoMode(EditClave->echoMode() == QLineEdit::Password ? QLineEdit::Normal
                                                                        : QLineEdit::Password);
    EditClave->setFocus();
}

void TPtClave::OKBtnClick()
{
    TClientModule1& module = *ClientModule1;
    remote::ServerMethod& validation = module.SqlServerMethodValidarBuzon;
    LoginCorrecto = false;
    validation.param(QStringLiteral("Clave")).setValue(EditClave->text());
    validation.param(QStringLiteral("Buzon")).setValue(EditUsuario->text());
    module.SQLConnection1.params().setValue(QStringLiteral("Port"), PuertoDeBuzon(EditUsuario->text()));
    bool failed = false;
    QString reason; // why an encrypted connection was refused
    try {
        validation.execute();
    } catch (const remote::TlsError& e) {
        failed = true;
        reason = e.message();
    } catch (...) {
        failed = true;
    }
    if (failed) {
        // Whatever went wrong, the user learns where we tried to go, and why
        // when the connection was refused for its safety.
        const auto& params = module.SQLConnection1.params();
        MessageBoxes::show(
            QStringLiteral("No fue posible conectar: \n") + params.value(QStringLiteral("HostName")) + u'-' +
                params.value(QStringLiteral("Port")) + (reason.isEmpty() ? QString() : u'\n' + reason),
            this);
    }
    if (!validation.param(QStringLiteral("NombrePersona")).asString().isEmpty()) {
        LoginCorrecto = true;
        ModalResult = ResultOk;
        module.PonerAcceso(4, 0);
        GrabarIni(QStringLiteral("S"), Fichero, QStringLiteral("Conexion") + NombreUsuario,
                  QStringLiteral("Usuario"), EditUsuario->text());
        return;
    }
    ++Contador;
    ModalResult = Contador < 3 ? ResultNone : ResultCancel;
}

void TPtClave::CancelBtnClick()
{
    ModalResult = ResultCancel;
}
