#pragma once

#include <QColor>
#include <QFont>
#include <QString>

// The main window's colours and fonts, in one place. Colours are written
// 0xBBGGRR as the window's design gives them; the theme colours are those of
// a usual light desktop theme.
namespace Theme {

inline QColor bgr(unsigned value)
{
    return QColor(int(value & 0xff), int((value >> 8) & 0xff), int((value >> 16) & 0xff));
}

inline const QColor gradientInactiveCaption = QColor(0xd7, 0xe4, 0xf2);
inline const QColor inactiveCaption = QColor(0xbf, 0xcd, 0xdb);
inline const QColor buttonFace = QColor(0xf0, 0xf0, 0xf0);
inline const QColor window = QColor(0xff, 0xff, 0xff);
inline const QColor windowText = QColor(0x00, 0x00, 0x00);

inline const QColor navy = bgr(0x800000);
inline const QColor red = bgr(0x0000FF);
inline const QColor blue = bgr(0xFF0000);
inline const QColor silver = bgr(0xC0C0C0);
inline const QColor paper = bgr(0xB9FFFF); // grid, message header and body, pages
inline const QColor oddRow = bgr(0x8AFFFF);
inline const QColor evenRow = bgr(0xD5FFFF);
inline const QColor currentRow = bgr(0xC0DCC0);

inline QFont font(const QString& family, int pointSize, bool bold = false, bool italic = false)
{
    QFont f(family);
    f.setPointSize(pointSize);
    f.setBold(bold);
    f.setItalic(italic);
    return f;
}

inline QFont tahoma(int pointSize, bool bold = false, bool italic = false)
{
    return font(QStringLiteral("Tahoma"), pointSize, bold, italic);
}

inline QString css(const QColor& c)
{
    return c.name(QColor::HexRgb);
}

} // namespace Theme
