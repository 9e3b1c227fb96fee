// The yardstick of bench/idle.py: a bare Qt 6 program with one small frameless window,
// built in the same run as Velta. With "bars" it redraws five level bars 30 times a
// second, as the island's equalizer bars do while a track plays.
#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QTimer>
#include <QWidget>

#include <cmath>

namespace {

class BareWindow : public QWidget {
public:
    explicit BareWindow(bool bars)
    {
        setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
        resize(200, 32);
        if (bars) {
            m_clock.start();
            m_timer.setInterval(1000 / 30);
            m_timer.setTimerType(Qt::PreciseTimer);
            connect(&m_timer, &QTimer::timeout, this, [this] { update(); });
            m_timer.start();
        }
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), Qt::black);
        if (!m_timer.isActive())
            return;
        const double t = double(m_clock.elapsed()) / 1000.0;
        for (int i = 0; i < 5; ++i) {
            const double level = 0.5 + 0.5 * std::sin(t * 6.0 + i);
            const int h = int(4 + level * 20);
            p.fillRect(QRect(150 + i * 6, (height() - h) / 2, 4, h), Qt::white);
        }
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    BareWindow window(app.arguments().contains(QStringLiteral("bars")));
    window.show();
    return app.exec();
}
