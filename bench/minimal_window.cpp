// The reference of the start-up benchmark: a plain Qt window with one widget.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QLabel window(QStringLiteral("Tamarel"));
    window.show();
    return application.exec();
}
