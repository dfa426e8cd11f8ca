#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QRect>
#include <QString>

#include <sys/types.h>
#include <xcb/xcb.h>

// An X server of the test's own: Xvfb on a display number that it picks
// itself (-displayfd), so that two runs at once never share a display,
// optionally with the openbox window manager. Both die with the process.
// Reads what X shows, independently of the toolkit: pixels, window titles as
// the window manager reads them, window positions.
class XDisplay {
public:
    XDisplay() = default;
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    // Starts the server (and the window manager) and waits until each is
    // ready. Empty on success, else what went wrong.
    QString start(bool withWindowManager, const QSize& screen = QSize(1280, 1024));
    // ":N", for DISPLAY.
    QString name() const { return m_name; }

    // Another connection to the same server, for a thread of its own.
    explicit XDisplay(const QString& name);

    xcb_connection_t* connection() const { return m_connection; }
    xcb_window_t root() const { return m_root; }

    // _NET_WM_NAME of a window, as the window manager reads it.
    QString windowTitle(xcb_window_t window);
    // The window's area in screen coordinates (without a frame).
    QRect screenGeometry(xcb_window_t window);
    // The area with the window manager's frame (_NET_FRAME_EXTENTS) around it.
    QRect frameGeometry(xcb_window_t window);
    // A property of 32-bit values (cardinals, atoms), empty when unset.
    QList<quint32> cardinals(xcb_window_t window, const char* property);
    bool viewable(xcb_window_t window);
    // WM_TRANSIENT_FOR: the window a dialog belongs to, 0 for none.
    xcb_window_t transientFor(xcb_window_t window);
    // A click of the left mouse button at a point of the screen, as the
    // user's hand gives it (the XTEST extension).
    void click(const QPoint& point);
    // The screen's pixels in the area.
    QImage grab(const QRect& area);
    xcb_atom_t atom(const char* name);

private:
    void connect(const QString& name);
    QString waitForWindowManager();

    QString m_name;
    pid_t m_server = 0;
    pid_t m_windowManager = 0;
    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = 0;
};

// The next event of the connection, or null when none came within the time
// (a blocking wait, not a poll). The caller frees it.
xcb_generic_event_t* waitForEvent(xcb_connection_t* connection, int timeoutMs);

// How much the image differs from its background: the sum over its pixels of
// the largest channel difference, so that anti-aliased edges count in part
// and red ink counts as much as black. Bold text has more of it than the same
// text regular.
qint64 inkOf(const QImage& image, const QColor& background);

// Pixels close to the colour (each channel within the tolerance).
int pixelsNear(const QImage& image, const QColor& colour, int tolerance = 40);
