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
        for (const char* file : {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/wine/fonts/tahomabd.ttf"}) {
            const QString path = QString::fromLatin1(file);
            if (QFile::exists(path))
                QFontDatabase::addApplicationFont(path);
        }
        return true;
    }();
    Q_UNUSED(registered)
}
