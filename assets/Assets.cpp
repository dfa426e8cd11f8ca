#include "assets/Assets.h"

#include <QFile>
#include <QFontDatabase>
#include <QImageReader>

QPixmap Assets::pixmap(const QString& name, const QSize& size)
{
    // Rendered from the SVG picture at build time (CMakeLists.txt lists the
    // sizes); a size not rendered is a fault of ours, shown as nothing.
    const QString base = name.left(name.lastIndexOf(u'.'));
    // Read as PNG, the format we wrote: guessing it would load every image
    // plugin Qt has (and with them Qt's SVG library) at start-up.
    QImageReader reader(
        QStringLiteral(":/assets/%1-%2x%3.png").arg(base).arg(size.width()).arg(size.height()), "png");
    reader.setAutoDetectImageFormat(false);
    QPixmap picture = QPixmap::fromImage(reader.read());
    Q_ASSERT_X(!picture.isNull(), "Assets::pixmap", qPrintable(name));
    if (picture.isNull()) {
        picture = QPixmap(size);
        picture.fill(Qt::transparent);
    }
    return picture;
}

QIcon Assets::icon(const QString& name, const QSize& size)
{
    return QIcon(pixmap(name, size));
}

void Assets::registerFonts()
{
    static const bool registered = [] {
        // Only the regular face. Wine's "Tahoma Bold" has the strokes of the
        // regular one and only wider spacing; without it Qt emboldens the
        // regular face, and bold text looks bold.
        const QString path = QStringLiteral("/usr/share/wine/fonts/tahoma.ttf");
        if (QFile::exists(path))
            QFontDatabase::addApplicationFont(path);
        return true;
    }();
    Q_UNUSED(registered)
}
