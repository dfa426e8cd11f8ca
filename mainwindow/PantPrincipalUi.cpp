// Building the main window's controls, at the positions and with the looks
// of its design. The behaviour is in PantPrincipal.cpp.

#include "mainwindow/PantPrincipal.h"

#include "app/StarPasswordStyle.h"
#include "assets/Assets.h"
#include "mainwindow/ClickableLabel.h"
#include "mainwindow/MessageTableModel.h"
#include "mainwindow/RejaDelegate.h"
#include "mainwindow/Theme.h"
#include "remote/ClientDataSet.h"
#include "server/ClientModuleUnit1.h"

#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QTableView>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Sets both the Window and the Base role, because frames and labels fill from Window while line
// edits, text edits and the table fill from Base; one call then colours any widget kind. Without
// autoFillBackground, plain QWidget and QFrame children stay transparent and the colour would
// never show.
void paint(QWidget* w, const QColor& background, const QColor& text = Theme::windowText)
{
    QPalette p = w->palette();
    p.setColor(QPalette::Window, background);
    p.setColor(QPalette::Base, background);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Text, text);
    w->setPalette(p);
    w->setAutoFillBackground(true);
}

// Geometry is absolute, in the parent's coordinates, since none of these frames sits in a layout
// unless the caller adds it to one. A raised panel gets a 1-pixel raised border, which is why
// callers inset its children by one pixel.
QFrame* panel(QWidget* parent, const char* name, const QRect& geometry, const QColor& background,
              bool raised = false)
{
    auto* f = new QFrame(parent);
    f->setObjectName(QString::fromLatin1(name));
    f->setGeometry(geometry);
    paint(f, background);
    if (raised) {
        f->setFrameShape(QFrame::Panel);
        f->setFrameShadow(QFrame::Raised);
        f->setLineWidth(1);
    }
    return f;
}

// Only the top-left corner of `geometry` survives: adjustSize replaces the size with the text's
// own size hint. So callers may pass a zero size, as in QRect(12, 15, 0, 0), and get a label at
// (12, 15) just large enough for its caption. Callers that need a fixed box must set the geometry
// again afterwards.
QLabel* label(QWidget* parent, const char* name, const QString& text, const QRect& geometry,
              const QFont& font, const QColor& colour = Theme::windowText)
{
    auto* l = new QLabel(text, parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setFont(font);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, colour);
    l->setPalette(p);
    // Captions size themselves to their text, so that no typeface cuts them.
    l->setGeometry(geometry);
    l->adjustSize();
    return l;
}

// A clock label: Tahoma 16 pt italic navy on an opaque background, fixed size.
QLabel* clockLabel(QWidget* parent, const char* name, const QRect& geometry, Qt::Alignment alignment)
{
    // label() has just shrunk the label to its empty text, so without this second setGeometry the
    // clock text written later would be cut to that tiny box. The vertical centring is always
    // added to the alignment the caller chooses.
    QLabel* l = label(parent, name, QString(), geometry, Theme::tahoma(16, false, true), Theme::navy);
    l->setGeometry(geometry);
    l->setAlignment(alignment | Qt::AlignVCenter);
    // Replaces the palette label() set, adding an opaque fill so the changing clock text is drawn
    // on a solid background.
    paint(l, Theme::gradientInactiveCaption, Theme::navy);
    return l;
}

// A read-only, borderless box that shows a field.
QLineEdit* fieldEdit(QWidget* parent, const char* name, const QRect& geometry, const QFont& font,
                     const QColor& background, const QColor& text = Theme::windowText)
{
    // Read-only but still focusable, so the text can be selected and copied. With no frame and
    // Base painted in the page colour, the box blends into the page and reads as plain text.
    auto* e = new QLineEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    e->setGeometry(geometry);
    e->setFont(font);
    e->setFrame(false);
    e->setReadOnly(true);
    paint(e, background, text);
    return e;
}

QTabBar* tabBar(QWidget* parent, const char* name, QTabBar::Shape shape, const QStringList& tabs,
                const QString& css)
{
    // Tab indices follow the order of `tabs`, starting at 0. With no base line, no expansion and
    // no scroll arrows, each tab is only as wide as its text plus the style's padding, and the
    // bar's geometry set by the caller decides what is visible.
    auto* bar = new QTabBar(parent);
    bar->setObjectName(QString::fromLatin1(name));
    bar->setShape(shape);
    bar->setDrawBase(false);
    bar->setExpanding(false);
    bar->setUsesScrollButtons(false);
    bar->setStyleSheet(css);
    for (const QString& text : tabs)
        bar->addTab(text);
    return bar;
}

QString tabStyle(const QString& font, const QColor& text, const QColor& tab, const QColor& selected,
                 const char* padding)
{
    // The six arguments fill %1 to %6 in order, so the bar itself always takes inactiveCaption,
    // whatever tab colours are given. `font` is a CSS font shorthand such as "bold 10pt Tahoma".
    // `padding` uses the CSS two-value form: "2px 4px" gives 2 px above and below and 4 px left
    // and right.
    return QStringLiteral("QTabBar { background: %1; }"
                          "QTabBar::tab { font: %2; color: %3; background: %4; border: 1px solid #8da2b8;"
                          " border-radius: 3px; padding: %5; margin: 1px; }"
                          "QTabBar::tab:selected { background: %6; }")
        .arg(Theme::css(Theme::inactiveCaption), font, Theme::css(text), Theme::css(tab),
             QString::fromLatin1(padding), Theme::css(selected));
}

QPushButton* eyeButton(QWidget* parent, const char* name, const QRect& geometry)
{
    // NoFocus keeps the eye buttons out of the tab chain, and a click on one does not take the
    // focus away from the password box beside it.
    auto* b = new QPushButton(parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setGeometry(geometry);
    b->setIcon(Assets::icon(QStringLiteral("eye.svg"), QSize(16, 16)));
    b->setIconSize(QSize(16, 16));
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

QLineEdit* passwordEdit(QWidget* parent, const char* name, const QRect& geometry, QStyle* style)
{
    // The style is shared and is not owned by the edit, because QWidget::setStyle does not take
    // ownership; the caller must keep it alive as long as the edit.
    auto* e = new QLineEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    e->setGeometry(geometry);
    e->setFont(Theme::tahoma(10, true));
    e->setEchoMode(QLineEdit::Password);
    e->setStyle(style);
    // On the group's background, as the group lies on the page.
    paint(e, Theme::paper);
    return e;
}

} // namespace

// Siblings created later are drawn above earlier ones, so the order is list area, then spine, then
// right pane, then badge. The fixed 990 × 675 size matches the absolute geometries used
// throughout.
void TPtPrincipal::buildFrame()
{
    setFixedSize(990, 675);
    setFont(Theme::tahoma(8));
    paint(this, Theme::gradientInactiveCaption);

    buildListArea();

    Image2 = new QLabel(this);
    Image2->setObjectName(QStringLiteral("Image2"));
    // The spine fills the 67-pixel gap between the list area, which ends at x 453, and the right
    // pane, which starts at x 520 (453 + 67 = 520). It covers the full window height.
    Image2->setGeometry(453, 0, 67, 675);
    // The image is rendered at 102 × 703 and then scaled down into the 67 × 675 label by
    // setScaledContents.
    Image2->setPixmap(Assets::pixmap(QStringLiteral("spine.svg"), QSize(102, 703)));
    Image2->setScaledContents(true);

    buildRightPane();

    // The unread badge sits on the binder's spine, above the first ring,
    // where nothing covers it.
    BtnNuevos = new QToolButton(this);
    BtnNuevos->setObjectName(QStringLiteral("BtnNuevos"));
    BtnNuevos->setGeometry(456, 6, 61, 71);
    BtnNuevos->setIcon(Assets::icon(QStringLiteral("newmail.svg"), QSize(48, 48)));
    BtnNuevos->setIconSize(QSize(48, 48));
    BtnNuevos->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    BtnNuevos->setFont(Theme::tahoma(10, true));
    BtnNuevos->setToolTip(QStringLiteral("Nuevos mensajes"));
    BtnNuevos->setAutoRaise(true);
    BtnNuevos->setFocusPolicy(Qt::NoFocus);
    // raise() keeps the badge above the spine image and both panes, even if a sibling is raised or
    // added later.
    BtnNuevos->raise();
}

void TPtPrincipal::buildListArea()
{
    // Panel9 leaves a 41-pixel left margin, 24 pixels at the top and 27 at the bottom (675 − 24 −
    // 624). Inside it, a 49-pixel date strip sits on top and a 29-pixel tab strip at the bottom
    // (595 + 29 = 624). A 25-pixel tab column runs down the left, and the grid takes the rest.
    Panel5 = panel(this, "Panel5", QRect(0, 0, 453, 675), Theme::gradientInactiveCaption);
    Panel9 = panel(Panel5, "Panel9", QRect(41, 24, 412, 624), Theme::gradientInactiveCaption);

    Panel11 = panel(Panel9, "Panel11", QRect(0, 0, 412, 49), Theme::gradientInactiveCaption);
    LabelDia = clockLabel(Panel11, "LabelDia", QRect(36, 15, 250, 28), Qt::AlignLeft);
    LabelAño = clockLabel(Panel11, "LabelAño", QRect(345, 15, 60, 24), Qt::AlignHCenter);

    Panel12 = panel(Panel9, "Panel12", QRect(0, 595, 412, 29), Theme::inactiveCaption);
    PagCantidad = tabBar(Panel12, "PagCantidad", QTabBar::RoundedSouth,
                         {QStringLiteral(" TODO "), QStringLiteral(" Leidos "), QStringLiteral(" No Leidos")},
                         tabStyle(QStringLiteral("bold 10pt Tahoma"), Theme::windowText,
                                  Theme::inactiveCaption, Theme::gradientInactiveCaption, "2px 4px"));
    // Starts at x 25 so that the quantity tabs line up under the grid, not under the type column.
    PagCantidad->setGeometry(25, 0, 387, 29);

    Panel15 = panel(Panel9, "Panel15", QRect(0, 49, 25, 546), Theme::inactiveCaption);
    PagTipo = tabBar(Panel15, "PagTipo", QTabBar::RoundedWest,
                     {QStringLiteral(" TODO "), QStringLiteral("   Contabilidad   "),
                      QStringLiteral("   Recibos   "), QStringLiteral("   Avisos   "),
                      QStringLiteral("   Actas  ")},
                     tabStyle(QStringLiteral("bold 12pt Tahoma"), Theme::navy, Theme::inactiveCaption,
                              Theme::gradientInactiveCaption, "4px 0px"));
    // Starts 25 pixels down, below UpDown3, which takes the top of the same column.
    PagTipo->setGeometry(0, 25, 25, 521);
    UpDown3 = new UpDown(Panel15, QStringLiteral("UpDown3"), 9);
    UpDown3->setGeometry(10, 0, 14, 25);

    Reja = new QTableView(Panel9);
    Reja->setObjectName(QStringLiteral("Reja"));
    // Fills the space the strips leave: x 25 to 412 and y 49 to 595, that is 387 × 546.
    Reja->setGeometry(25, 49, 387, 546);
    Reja->setFont(Theme::font(QStringLiteral("Arial"), 9));
    paint(Reja, Theme::paper);
    Reja->setSelectionBehavior(QAbstractItemView::SelectRows);
    Reja->setSelectionMode(QAbstractItemView::SingleSelection);
    Reja->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Reja->setShowGrid(true);
    Reja->setWordWrap(false);
    Reja->setTabKeyNavigation(false);

    // ClientModule1 must already point to a live module when the window is built; its message
    // dataset and fields feed the grid's model.
    TClientModule1& m = *ClientModule1;
    // The order of these entries fixes the column indices 0 to 4, which the widths below and the
    // delegate's painting rely on.
    m_model = new MessageTableModel(
        m.ClientDataSetMensajes,
        {{m.ClientDataSetMensajesGenerado, QStringLiteral("Fecha")},
         {m.ClientDataSetMensajesFinca, QStringLiteral("Finca")},
         {m.ClientDataSetMensajesAsuntoTemp, QStringLiteral("  Asunto"), m.ClientDataSetMensajesAsunto},
         {m.ClientDataSetMensajesNumAccesos, QStringLiteral("Num.Accesos")},
         {m.ClientDataSetMensajesCod_Mensaje, QStringLiteral("Cód.")}},
        m.ClientDataSetMensajesNumAccesos, this);
    Reja->setModel(m_model);
    // Every cell is painted through RejaDrawColumnCell. The delegate is a child of Reja, so it is
    // destroyed with the grid, and the captured `this` never outlives the window.
    Reja->setItemDelegate(new RejaDelegate([this](QPainter* p, const QStyleOptionViewItem& o,
                                                  const QModelIndex& i) { RejaDrawColumnCell(p, o, i); },
                                           Reja));

    QHeaderView* titles = Reja->horizontalHeader();
    titles->setSectionsMovable(true);
    // Titles cannot be clicked, so a click on a header never selects or sorts. Columns can still
    // be dragged to a new order and resized by hand.
    titles->setSectionsClickable(false);
    titles->setSectionResizeMode(QHeaderView::Interactive);
    titles->setFont(Theme::tahoma(12, true));
    titles->setHighlightSections(false);
    QPalette titlePalette = titles->palette();
    titlePalette.setColor(QPalette::ButtonText, Theme::blue);
    titles->setPalette(titlePalette);
    // One width per model column, in model order: 71 for Fecha, 48 for Finca, 250 for Asunto, 43
    // for Num.Accesos and 39 for Cód.
    const int widths[] = {71, 48, 250, 43, 39};
    for (int c = 0; c < 5; ++c)
        Reja->setColumnWidth(c, widths[c]);

    QHeaderView* indicator = Reja->verticalHeader();
    indicator->setSectionResizeMode(QHeaderView::Fixed);
    // Row height follows the grid font, so a change of font keeps the rows readable. For example,
    // if Arial 9 measures 15 px, every row is 20 px, and the Fixed mode stops the user from
    // changing it.
    indicator->setDefaultSectionSize(QFontMetrics(Reja->font()).height() + 5);
    indicator->setFixedWidth(14);
    indicator->setDefaultAlignment(Qt::AlignCenter);
    indicator->setFont(Theme::font(QStringLiteral("Arial"), 6));
}

void TPtPrincipal::buildRightPane()
{
    // The right pane runs from x 520 to the window's right edge (520 + 470 = 990). Panel10 takes
    // the same vertical band as Panel9 on the left, y 24 to 648.
    Panel1 = panel(this, "Panel1", QRect(520, 0, 470, 675), Theme::gradientInactiveCaption);
    Panel10 = panel(Panel1, "Panel10", QRect(0, 24, 429, 624), Theme::gradientInactiveCaption, true);

    // Children of the raised Panel10 start at 1 and are 2 pixels narrower, so they stay inside its
    // 1-pixel border.
    Panel13 = panel(Panel10, "Panel13", QRect(1, 1, 427, 48), Theme::gradientInactiveCaption);
    LabelSemana = clockLabel(Panel13, "LabelSemana", QRect(35, 14, 186, 25), Qt::AlignLeft);
    LabelHora = clockLabel(Panel13, "LabelHora", QRect(312, 14, 77, 25), Qt::AlignHCenter);

    Panel14 = panel(Panel10, "Panel14", QRect(1, 582, 427, 41), Theme::gradientInactiveCaption);
    SpeedButton1 = new QToolButton(Panel14);
    SpeedButton1->setObjectName(QStringLiteral("SpeedButton1"));
    SpeedButton1->setGeometry(380, 0, 47, 41);
    // The icon is rendered at 48 × 48 and drawn at 36 × 36, so it fits the 41-pixel-high strip.
    SpeedButton1->setIcon(Assets::icon(QStringLiteral("exit.svg"), QSize(48, 48)));
    SpeedButton1->setIconSize(QSize(36, 36));
    SpeedButton1->setAutoRaise(true);
    SpeedButton1->setToolTip(QStringLiteral("Salir"));

    // The section tabs stand at the right edge, x 376 to 428, beside the page stack, which covers
    // x 1 to 376 and y 49 to 582.
    Panel16 = panel(Panel10, "Panel16", QRect(376, 49, 52, 533), Theme::inactiveCaption);
    PagAjustes = tabBar(Panel16, "PagAjustes", QTabBar::RoundedEast,
                        {QStringLiteral("   Mensajes     "), QStringLiteral("   Comunidad   "),
                         QStringLiteral("   Mis Datos   ")},
                        tabStyle(QStringLiteral("bold 12pt Tahoma"), Theme::navy, Theme::window,
                                 Theme::buttonFace, "8px 6px"));
    PagAjustes->setGeometry(0, 25, 52, 508);

    PageDerecho = new QStackedWidget(Panel10);
    PageDerecho->setObjectName(QStringLiteral("PageDerecho"));
    PageDerecho->setGeometry(1, 49, 375, 533);
    PagMensajes = new QWidget;
    PagMensajes->setObjectName(QStringLiteral("PagMensajes"));
    PagComunidad = new QWidget;
    PagComunidad->setObjectName(QStringLiteral("PagComunidad"));
    PagFicha = new QWidget;
    PagFicha->setObjectName(QStringLiteral("PagFicha"));
    // The pages are created without a parent; addWidget reparents them to the stack. Their indices
    // are 0 Mensajes, 1 Comunidad and 2 Mis Datos, the same order as the PagAjustes tabs.
    for (QWidget* page : {PagMensajes, PagComunidad, PagFicha}) {
        paint(page, Theme::paper);
        PageDerecho->addWidget(page);
    }
    buildMessagesPage();
    buildCommunityPage();
    buildMyDataPage();
}

void TPtPrincipal::buildMessagesPage()
{
    // The header keeps a fixed 192 pixels at the top. The text body and the click-to-view panel
    // below it share the remaining height of the 533-pixel page with equal stretch.
    auto* layout = new QVBoxLayout(PagMensajes);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    PanelMensajesSup = panel(PagMensajes, "PanelMensajesSup", QRect(0, 0, 375, 192), Theme::paper);
    PanelMensajesSup->setFixedHeight(192);
    QWidget* h = PanelMensajesSup;
    const QFont caption = Theme::tahoma(11, true);
    Label6 = label(h, "Label6", QStringLiteral("Fecha"), QRect(12, 15, 0, 0), caption);
    DBEdit4 = fieldEdit(h, "DBEdit4", QRect(68, 15, 162, 26), Theme::tahoma(12), Theme::paper, Theme::navy);
    // Created before Label9 and EditRefMensaje, so the rounded red box is drawn underneath the
    // reference caption and value it frames.
    Shape1 = new QFrame(h);
    Shape1->setObjectName(QStringLiteral("Shape1"));
    Shape1->setGeometry(256, 13, 81, 50);
    Shape1->setStyleSheet(
        QStringLiteral("QFrame { background: %1; border: 1px solid %2; border-radius: 10px; }")
            .arg(Theme::css(Theme::gradientInactiveCaption), Theme::css(Theme::red)));
    Label9 = label(h, "Label9", QStringLiteral("Ref."), QRect(281, 15, 0, 0), caption);
    EditRefMensaje = fieldEdit(h, "EditRefMensaje", QRect(266, 39, 47, 22), Theme::tahoma(12),
                               Theme::gradientInactiveCaption, Theme::navy);
    Label2 = label(h, "Label2", QStringLiteral("Finca"), QRect(14, 58, 0, 0), caption);
    DBEdit2 = fieldEdit(h, "DBEdit2", QRect(68, 58, 137, 26), Theme::tahoma(12), Theme::paper, Theme::navy);
    Label5 = label(h, "Label5", QStringLiteral("Asunto"), QRect(14, 100, 0, 0), caption);
    DBEdit3 = fieldEdit(h, "DBEdit3", QRect(14, 124, 305, 21), Theme::tahoma(8), Theme::paper);
    Label7 = label(h, "Label7", QStringLiteral("Mensaje"), QRect(14, 164, 0, 0), caption);
    UpDown1 = new UpDown(h, QStringLiteral("UpDown1"), 12);
    UpDown1->setGeometry(82, 161, 14, 25);

    LogoPDF = new ClickableLabel(h);
    LogoPDF->setObjectName(QStringLiteral("LogoPDF"));
    LogoPDF->setGeometry(306, 141, 42, 41);
    LogoPDF->setPixmap(Assets::pixmap(QStringLiteral("pdf.svg"), QSize(40, 40)));
    LogoPDF->setAlignment(Qt::AlignCenter);
    LogoPDF->setCursor(Qt::PointingHandCursor);
    LogoPDF->setToolTip(QStringLiteral("Abrir el documento"));
    LogoDescarga = new QLabel(h);
    LogoDescarga->setObjectName(QStringLiteral("LogoDescarga"));
    LogoDescarga->setGeometry(234, 145, 39, 38);
    LogoDescarga->setPixmap(Assets::pixmap(QStringLiteral("download.svg"), QSize(38, 38)));
    LogoDescarga->setAlignment(Qt::AlignCenter);
    // The download indicators start hidden; the download code shows and hides them.
    LogoDescarga->hide();
    TextoDescarga = label(h, "TextoDescarga", QStringLiteral("Descargando"), QRect(215, 166, 85, 16),
                          Theme::tahoma(10, true), Theme::red);
    // Set again because label() shrank it to its text; the fixed 85-pixel box keeps "Descargando"
    // centred at the same place.
    TextoDescarga->setGeometry(215, 166, 85, 16);
    TextoDescarga->setAlignment(Qt::AlignCenter);
    TextoDescarga->hide();
    TextoProgreso =
        label(h, "TextoProgreso", QString(), QRect(150, 166, 62, 16), Theme::tahoma(10, true), Theme::red);
    // The fixed box ends at x 212, three pixels left of TextoDescarga, and is right-aligned, so
    // the figure always ends right beside "Descargando", whatever its length.
    TextoProgreso->setGeometry(150, 166, 62, 16);
    TextoProgreso->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    TextoProgreso->hide();
    layout->addWidget(PanelMensajesSup);

    DBMemo1 = new QPlainTextEdit(PagMensajes);
    DBMemo1->setObjectName(QStringLiteral("DBMemo1"));
    DBMemo1->setFont(Theme::tahoma(12));
    DBMemo1->setFrameShape(QFrame::NoFrame);
    DBMemo1->setReadOnly(true);
    DBMemo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Lines wrap at the widget width and no scroll bar is ever shown; text that does not fit stays
    // below the visible area.
    DBMemo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    DBMemo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    paint(DBMemo1, Theme::paper);
    layout->addWidget(DBMemo1, 1);

    PanelVisible = new ClickableLabel(QStringLiteral("Haga Clic para Visualizar"), PagMensajes);
    PanelVisible->setObjectName(QStringLiteral("PanelVisible"));
    PanelVisible->setAlignment(Qt::AlignCenter);
    PanelVisible->setFont(Theme::tahoma(8, true));
    PanelVisible->setFrameShape(QFrame::Panel);
    PanelVisible->setFrameShadow(QFrame::Raised);
    PanelVisible->setCursor(Qt::PointingHandCursor);
    paint(PanelVisible, Theme::silver, Theme::red);
    layout->addWidget(PanelVisible, 1);
}

void TPtPrincipal::buildCommunityPage()
{
    auto* layout = new QVBoxLayout(PagComunidad);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // A fixed 41-pixel raised strip holds the arrows, caption and community name; the rich-text
    // body below takes all the remaining height.
    Panel17 = panel(PagComunidad, "Panel17", QRect(0, 0, 375, 41), Theme::paper, true);
    Panel17->setFixedHeight(41);
    UpDown2 = new UpDown(Panel17, QStringLiteral("UpDown2"), 12);
    UpDown2->setGeometry(6, 1, 14, 25);
    Label1 =
        label(Panel17, "Label1", QStringLiteral("Comunidad"), QRect(26, 3, 82, 18), Theme::tahoma(11, true));
    DBEdit1 =
        fieldEdit(Panel17, "DBEdit1", QRect(114, 3, 239, 26), Theme::tahoma(12), Theme::paper, Theme::navy);
    layout->addWidget(Panel17);

    DBRichEdit1 = new QTextEdit(PagComunidad);
    DBRichEdit1->setObjectName(QStringLiteral("DBRichEdit1"));
    DBRichEdit1->setReadOnly(true);
    DBRichEdit1->setFont(Theme::tahoma(12));
    DBRichEdit1->setFrameShape(QFrame::NoFrame);
    paint(DBRichEdit1, Theme::paper);
    layout->addWidget(DBRichEdit1, 1);
}

void TPtPrincipal::buildMyDataPage()
{
    auto* layout = new QVBoxLayout(PagFicha);
    layout->setContentsMargins(0, 0, 0, 0);
    // The single raised panel fills the page, and every control on it is placed absolutely.
    // Captions given a size here are still resized to their text by label().
    Panel18 = panel(PagFicha, "Panel18", QRect(0, 0, 375, 533), Theme::paper, true);
    layout->addWidget(Panel18);
    QWidget* p = Panel18;
    const QFont caption = Theme::tahoma(11, true);
    Label8 = label(p, "Label8", QStringLiteral("Buzón"), QRect(17, 17, 45, 18), caption);
    EditCodigoBuzon =
        fieldEdit(p, "EditCodigoBuzon", QRect(17, 41, 121, 27), Theme::tahoma(12), Theme::paper);
    Label10 = label(p, "Label10", QStringLiteral("Nombre"), QRect(17, 90, 59, 18), caption);
    EditNombreBuzon =
        fieldEdit(p, "EditNombreBuzon", QRect(17, 114, 296, 21), Theme::tahoma(12), Theme::paper);
    Label14 = label(p, "Label14", QStringLiteral("Idioma"), QRect(17, 148, 52, 18), caption);
    EditIdioma = fieldEdit(p, "EditIdioma", QRect(17, 171, 121, 27), Theme::tahoma(12), Theme::paper);

    // The group's children use the group's coordinates, so Label11 at (17, 30) lies at (29, 264)
    // on Panel18.
    GroupBox1 = new QGroupBox(QStringLiteral("Clave"), p);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    GroupBox1->setGeometry(12, 234, 216, 134);
    GroupBox1->setFont(Theme::tahoma(14, true));
    QWidget* g = GroupBox1;
    Label11 = label(g, "Label11", QStringLiteral("Actual"), QRect(17, 30, 47, 18), caption);
    // One style serves the three password boxes. It is parented to the window because setStyle
    // leaves ownership with the caller; it must outlive all three edits.
    auto* stars = new StarPasswordStyle(this);
    EditClaveActual = passwordEdit(g, "EditClaveActual", QRect(79, 29, 103, 24), stars);
    BitBtn1 = eyeButton(g, "BitBtn1", QRect(185, 30, 26, 22));
    Shape3 = new QFrame(g);
    Shape3->setObjectName(QStringLiteral("Shape3"));
    Shape3->setGeometry(0, 60, 190, 2);
    Shape3->setFrameShape(QFrame::HLine);
    Shape3->setFrameShadow(QFrame::Sunken);
    Label12 = label(g, "Label12", QStringLiteral("Nueva"), QRect(17, 74, 48, 18), caption, Theme::blue);
    EditClaveNueva = passwordEdit(g, "EditClaveNueva", QRect(79, 73, 103, 24), stars);
    BitBtn2 = eyeButton(g, "BitBtn2", QRect(185, 73, 26, 22));
    Label13 = label(g, "Label13", QStringLiteral("Repetir"), QRect(17, 103, 56, 18), caption, Theme::blue);
    EditClaveRepetida = passwordEdit(g, "EditClaveRepetida", QRect(79, 102, 103, 24), stars);
    BitBtn3 = eyeButton(g, "BitBtn3", QRect(185, 102, 26, 22));

    Button1 = new QPushButton(QStringLiteral("Cambiar"), p);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(152, 370, 75, 25);
    Button1->setFont(Theme::tahoma(8));

    // The chain runs from the read-only fields through the three password boxes to Button1. The
    // eye buttons are NoFocus, so Tab never stops on them.
    setTabOrder(EditCodigoBuzon, EditNombreBuzon);
    setTabOrder(EditNombreBuzon, EditIdioma);
    setTabOrder(EditIdioma, EditClaveActual);
    setTabOrder(EditClaveActual, EditClaveNueva);
    setTabOrder(EditClaveNueva, EditClaveRepetida);
    setTabOrder(EditClaveRepetida, Button1);
}
