// The yardstick of bench/idle.py: a bare Qt 6 program with one small frameless window,
// built in the same run as Velta.
#include <QApplication>
#include <QPainter>
#include <QWidget>

namespace {

class BareWindow : public QWidget {
public:
    BareWindow()
    {
        setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
        resize(200, 32);
    }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), Qt::black); }
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    BareWindow window;
    window.show();
    return app.exec();
}
