// The yardstick of bench/launch and bench/idle.py: a bare Qt 6 program showing one small
// frameless window, linked like any plain Qt Widgets program, built in the same run as Velta.
// With --bars (bench/playing.py) it also redraws five bars at 30 frames a second, the
// least any program showing a level meter does.
#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QPalette>
#include <QTimer>
#include <QWidget>

#include <cmath>
#include <cstring>
#include <memory>

namespace {

class BarsWindow : public QWidget {
public:
    BarsWindow()
    {
        m_clock.start();
        connect(&m_timer, &QTimer::timeout, this, [this] { update(m_bars); });
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.start(1000 / 30);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(m_bars, Qt::black);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        const double t = double(m_clock.elapsed()) / 1000;
        for (int i = 0; i < 5; ++i) {
            const double h = 3 + 13 * 0.7 * (0.5 + 0.5 * std::sin(t * (1.3 * i + 5) + i));
            p.drawRoundedRect(QRectF(m_bars.left() + i * 5, m_bars.center().y() - h / 2 + 0.5, 3, h), 1.5, 1.5);
        }
    }

private:
    const QRect m_bars{171, 4, 23, 16};
    QTimer m_timer;
    QElapsedTimer m_clock;
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const bool bars = argc > 1 && std::strcmp(argv[1], "--bars") == 0;
    std::unique_ptr<QWidget> shown;
    if (bars)
        shown = std::make_unique<BarsWindow>();
    else
        shown = std::make_unique<QWidget>();
    QWidget &window = *shown;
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
