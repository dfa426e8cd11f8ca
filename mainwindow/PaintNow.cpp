#include "mainwindow/PaintNow.h"

#include <QGuiApplication>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

#include <cstdlib>
#include <xcb/xcb.h>

void paintNow(std::initializer_list<QWidget*> widgets)
{
    for (QWidget* widget : widgets)
        widget->repaint();
    // On X the painting is a request in the connection's buffer, sent when the
    // event loop next runs. Send it now, and take one round trip so that the
    // server has drawn it before the blocking work starts.
    if (QGuiApplication::platformName() != u"xcb")
        return;
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return;
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}
