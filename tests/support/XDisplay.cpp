/*
 * Runs a private virtual X server, optionally with the openbox window manager, and gives tests a
 * raw XCB connection for inspecting windows, injecting clicks and reading pixels. start() launches
 * Xvfb, learns its display number through a pipe, connects, and, when asked, starts openbox and
 * waits for a root-window property that openbox's start-up command sets. The query helpers pair an
 * XCB request with its reply and free each reply through Reply. The destructor disconnects and
 * then kills the window manager before the server, and each child is also set to die with the test
 * process.
 */
#include "XDisplay.h"

#include <QColor>
#include <QStringList>
#include <algorithm>
#include <xcb/xtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// XCB replies and events are allocated with malloc, so they are freed with std::free. A null
// pointer gives an empty holder.
template <typename T> using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T> Reply<T> reply(T* value)
{
    return Reply<T>(value, &std::free);
}

// Starts a program that dies with us; `keepFd` stays open in it.
pid_t spawn(const QStringList& arguments, const QByteArray& display, int keepFd = -1)
{
    std::vector<QByteArray> bytes;
    for (const QString& a : arguments)
        bytes.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& b : bytes)
        argv.push_back(b.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child != 0)
        return child;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
    if (!display.isEmpty())
        setenv("DISPLAY", display.constData(), 1);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != keepFd)
            close(fd);
    }
    execvp(argv[0], argv.data());
    _exit(127);
}

} // namespace

// A queued event is returned first. Otherwise the socket is polled until the deadline, and the
// loop repeats when readable data was not an event. The result is nullptr on timeout, on a poll
// failure, or on a connection error. The caller frees the event.
xcb_generic_event_t* waitForEvent(xcb_connection_t* connection, int timeoutMs)
{
    if (xcb_generic_event_t* event = xcb_poll_for_event(connection))
        return event;
    pollfd fd{xcb_get_file_descriptor(connection), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(&fd, 1, int(left.count())) <= 0)
            return nullptr;
        if (xcb_generic_event_t* event = xcb_poll_for_event(connection))
            return event;
        if (xcb_connection_has_error(connection))
            return nullptr;
    }
}

namespace {

// Reaping after SIGKILL leaves no zombie. Setting pid to 0 makes a second call a no-op, and a
// failed fork's -1 is skipped the same way.
void stop(pid_t& pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = 0;
}

} // namespace

XDisplay::XDisplay(const QString& name)
{
    // On failure m_connection is left null.
    connect(name);
}

XDisplay::~XDisplay()
{
    if (m_connection)
        xcb_disconnect(m_connection);
    stop(m_windowManager);
    stop(m_server);
}

// Example: a 1024×768 screen becomes "1024x768x24", and Xvfb writing "1\n" gives the name ":1".
// -noreset keeps the server alive when its last client disconnects. The result is empty on success
// and an error text otherwise.
QString XDisplay::start(bool withWindowManager, const QSize& screen)
{
    int ready[2];
    if (pipe(ready) != 0)
        return QStringLiteral("no pipe");
    const QString size = QStringLiteral("%1x%2x24").arg(screen.width()).arg(screen.height());
    m_server = spawn({QStringLiteral("Xvfb"), QStringLiteral("-displayfd"), QString::number(ready[1]),
                      QStringLiteral("-screen"), QStringLiteral("0"), size, QStringLiteral("-nolisten"),
                      QStringLiteral("tcp"), QStringLiteral("-noreset")},
                     QByteArray(), ready[1]);
    // Without closing the parent's copy of the write end, read would never see end of file if Xvfb
    // exited without writing, and the loop would block.
    close(ready[1]);
    // Xvfb writes its display number once it accepts connections.
    QByteArray number;
    char c;
    while (read(ready[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(ready[0]);
    if (number.isEmpty())
        return QStringLiteral("Xvfb did not start (is the package xvfb installed?)");
    m_name = QStringLiteral(":") + QString::fromLatin1(number);
    connect(m_name);
    if (!m_connection)
        return QStringLiteral("cannot connect to Xvfb on %1").arg(m_name);
    if (!withWindowManager)
        return QString();
    return waitForWindowManager();
}

void XDisplay::connect(const QString& name)
{
    // On error the connection is released and nulled. On success the root window of the first
    // screen is kept.
    m_connection = xcb_connect(name.toLocal8Bit().constData(), nullptr);
    if (xcb_connection_has_error(m_connection)) {
        xcb_disconnect(m_connection);
        m_connection = nullptr;
        return;
    }
    m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
}

// openbox runs its start-up command once it manages windows (a window mapped
// before that may be lost); ours sets a property on the root window, whose
// change we wait for, without polling.
QString XDisplay::waitForWindowManager()
{
    const xcb_atom_t ready = atom("_TAMAREL_WM_READY");
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // The event mask is set and flushed before openbox is spawned, so the property change cannot
    // arrive before it is watched for.
    xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(m_connection);
    m_windowManager =
        spawn({QStringLiteral("openbox"), QStringLiteral("--sm-disable"), QStringLiteral("--startup"),
               QStringLiteral("xprop -root -f _TAMAREL_WM_READY 8s -set _TAMAREL_WM_READY 1")},
              m_name.toLocal8Bit());
    for (;;) {
        // Each wait is limited to 30 s. Other property changes on the root keep the loop going.
        auto event = reply(waitForEvent(m_connection, 30000));
        if (!event)
            return QStringLiteral(
                "openbox did not start (are the packages openbox and x11-utils installed?)");
        // Masking with 0x7f clears the bit that X sets on events sent by clients.
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
            reinterpret_cast<xcb_property_notify_event_t*>(event.get())->atom == ready)
            break;
    }
    const uint32_t none = 0;
    // Clearing the mask stops further root property events from queueing on this connection.
    xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &none);
    xcb_flush(m_connection);
    return QString();
}

xcb_atom_t XDisplay::atom(const char* name)
{
    // only_if_exists is 0, so the atom is created when it does not exist. A failed request yields
    // XCB_ATOM_NONE.
    auto answer = reply(
        xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, 0, strlen(name), name), nullptr));
    return answer ? answer->atom : xcb_atom_t(XCB_ATOM_NONE);
}

QString XDisplay::windowTitle(xcb_window_t window)
{
    const xcb_atom_t netWmName = atom("_NET_WM_NAME");
    const xcb_atom_t utf8 = atom("UTF8_STRING");
    // The length counts 32-bit units, so up to 16 KiB of title is read. The value length is in
    // bytes, since UTF8_STRING has format 8.
    auto answer = reply(xcb_get_property_reply(
        m_connection, xcb_get_property(m_connection, 0, window, netWmName, utf8, 0, 4096), nullptr));
    if (!answer)
        return QString();
    return QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(answer.get())),
                             xcb_get_property_value_length(answer.get()));
}

QRect XDisplay::screenGeometry(xcb_window_t window)
{
    // The size comes from get_geometry, without the border. The position comes from translating
    // (0,0) into root coordinates. If either request fails, the result is an empty rectangle.
    auto geometry =
        reply(xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr));
    auto place = reply(xcb_translate_coordinates_reply(
        m_connection, xcb_translate_coordinates(m_connection, window, m_root, 0, 0), nullptr));
    if (!geometry || !place)
        return QRect();
    return QRect(place->dst_x, place->dst_y, geometry->width, geometry->height);
}

bool XDisplay::viewable(xcb_window_t window)
{
    auto attributes = reply(xcb_get_window_attributes_reply(
        m_connection, xcb_get_window_attributes(m_connection, window), nullptr));
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

QList<quint32> XDisplay::cardinals(xcb_window_t window, const char* property)
{
    auto answer = reply(xcb_get_property_reply(
        m_connection,
        xcb_get_property(m_connection, 0, window, atom(property), XCB_GET_PROPERTY_TYPE_ANY, 0, 64),
        nullptr));
    QList<quint32> values;
    // Only format-32 properties count. The value length is in bytes, so it is divided by 4, and at
    // most 64 values are read.
    if (!answer || answer->format != 32)
        return values;
    const auto* data = static_cast<const quint32*>(xcb_get_property_value(answer.get()));
    for (int i = 0; i < xcb_get_property_value_length(answer.get()) / 4; ++i)
        values << data[i];
    return values;
}

QRect XDisplay::frameGeometry(xcb_window_t window)
{
    const QRect client = screenGeometry(window);
    const QList<quint32> extents = cardinals(window, "_NET_FRAME_EXTENTS"); // left, right, top, bottom
    if (extents.size() != 4)
        return client;
    // Example: client (100,50) 400×300 with extents 1,1,20,1 becomes (99,30) 402×321.
    return client.adjusted(-int(extents[0]), -int(extents[2]), int(extents[1]), int(extents[3]));
}

xcb_window_t XDisplay::transientFor(xcb_window_t window)
{
    auto answer = reply(xcb_get_property_reply(
        m_connection,
        xcb_get_property(m_connection, 0, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1),
        nullptr));
    // Only a value of exactly one window id is accepted. Anything else gives 0.
    if (!answer || xcb_get_property_value_length(answer.get()) != 4)
        return 0;
    return *static_cast<const xcb_window_t*>(xcb_get_property_value(answer.get()));
}

void XDisplay::click(const QPoint& point)
{
    // The pointer first moves to root coordinates, then button 1 is pressed and released. The
    // flush only sends the requests and does not wait for them to be handled.
    xcb_test_fake_input(m_connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m_root, int16_t(point.x()),
                        int16_t(point.y()), 0);
    xcb_test_fake_input(m_connection, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(m_connection, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(m_connection);
}

QImage XDisplay::grab(const QRect& area)
{
    auto image =
        reply(xcb_get_image_reply(m_connection,
                                  xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, m_root, area.x(),
                                                area.y(), area.width(), area.height(), ~0u),
                                  nullptr));
    // Only a 24-bit depth is accepted, with 4 bytes per pixel, and the rows are taken as width × 4
    // bytes apart. Anything shorter gives a null image.
    if (!image || image->depth != 24)
        return QImage();
    const int length = xcb_get_image_data_length(image.get());
    if (length < area.width() * area.height() * 4)
        return QImage();
    QImage copy(area.size(), QImage::Format_RGB32);
    const uint8_t* data = xcb_get_image_data(image.get());
    for (int y = 0; y < area.height(); ++y)
        memcpy(copy.scanLine(y), data + y * area.width() * 4, area.width() * 4);
    return copy;
}

qint64 inkOf(const QImage& image, const QColor& background)
{
    qint64 ink = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            // Adds the largest channel difference of each pixel. Example: (10,200,30) against
            // white adds 245.
            ink += std::max({std::abs(qRed(p) - background.red()), std::abs(qGreen(p) - background.green()),
                             std::abs(qBlue(p) - background.blue())});
        }
    }
    return ink;
}

int pixelsNear(const QImage& image, const QColor& colour, int tolerance)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            // A pixel counts only when all three channels lie within the tolerance, limits
            // included.
            if (std::abs(qRed(p) - colour.red()) <= tolerance &&
                std::abs(qGreen(p) - colour.green()) <= tolerance &&
                std::abs(qBlue(p) - colour.blue()) <= tolerance)
                ++count;
        }
    }
    return count;
}
