// The yardstick of bench/launch and bench/idle.py: a bare Qt 6 program showing one small
// frameless window, linked like any plain Qt Widgets program, built in the same run as Velta.
#include <QApplication>
#include <QPalette>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowFlags(Qt::FramelessWindowHint);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, Qt::black);
    window.setPalette(palette);
    window.setAutoFillBackground(true);
    window.resize(202, 24);
    window.move(619, 0);
    window.show();
    return app.exec();
}
