#include "assets/Assets.h"

#include <QFile>
#include <QFontDatabase>
#include <QPainter>
#include <QSvgRenderer>

static void registerAssets()
{
    static const bool registered = [] {
        Q_INIT_RESOURCE(assets);
        return true;
    }();
    Q_UNUSED(registered)
}

QPixmap Assets::pixmap(const QString& name, const QSize& size)
{
    registerAssets();
    QPixmap picture(size);
    picture.fill(Qt::transparent);
    QSvgRenderer renderer(QStringLiteral(":/assets/") + name);
    QPainter painter(&picture);
    renderer.render(&painter);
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
