// Build tool: renders one of our SVG pictures to a PNG of the size the
// windows show it at, so that the program loads a ready picture instead of
// loading Qt's SVG library and rendering at start-up.
//
// render_svg IN.svg OUT.png WIDTH HEIGHT

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    bool widthOk = false;
    bool heightOk = false;
    const int width = args.value(3).toInt(&widthOk);
    const int height = args.value(4).toInt(&heightOk);
    if (args.size() != 5 || !widthOk || !heightOk || width <= 0 || height <= 0) {
        fprintf(stderr, "usage: render_svg IN.svg OUT.png WIDTH HEIGHT\n");
        return 2;
    }
    QSvgRenderer renderer(args[1]);
    if (!renderer.isValid()) {
        fprintf(stderr, "render_svg: %s is not a valid SVG picture\n", qPrintable(args[1]));
        return 1;
    }
    QImage picture(width, height, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    renderer.render(&painter);
    painter.end();
    if (!picture.save(args[2], "PNG")) {
        fprintf(stderr, "render_svg: cannot write %s\n", qPrintable(args[2]));
        return 1;
    }
    return 0;
}
