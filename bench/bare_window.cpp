// The yardstick of bench/launch and bench/idle.py: a bare Qt 6 program showing one small
// frameless window, linked like any plain Qt Widgets program, built in the same run as Velta.
// With --bars (bench/playing.py) it also redraws five bars at 30 frames a second, the
// least any program showing a level meter does. With --stage it covers the screen with a
// still picture and redraws one moving line of text over it at 30 frames a second, the
// least any full-screen lyrics program does.
#include <QApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QPalette>
#include <QRadialGradient>
#include <QScreen>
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

class StageWindow : public QWidget {
public:
    explicit StageWindow(QSize size)
        : m_picture(size, QImage::Format_RGB32)
    {
        setAttribute(Qt::WA_OpaquePaintEvent);
        // The still picture: made once, at the window's size.
        QPainter p(&m_picture);
        QLinearGradient g(0, 0, size.width(), size.height());
        g.setColorAt(0, QColor(60, 20, 40));
        g.setColorAt(1, QColor(10, 30, 70));
        p.fillRect(m_picture.rect(), g);
        QRadialGradient blob(size.width() * 0.4, size.height() * 0.5, size.height() * 0.6);
        blob.setColorAt(0, QColor(200, 90, 40, 140));
        blob.setColorAt(1, QColor(200, 90, 40, 0));
        p.fillRect(m_picture.rect(), blob);
        p.end();
        m_font.setPixelSize(30);
        m_font.setBold(true);
        m_line = QRect(size.width() / 2, size.height() * 2 / 5, size.width() * 36 / 100, 48);
        m_clock.start();
        connect(&m_timer, &QTimer::timeout, this, [this] { update(m_line); });
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.start(1000 / 30);
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QPainter p(this);
        p.drawImage(event->rect().topLeft(), m_picture, event->rect());
        if (!event->rect().intersects(m_line))
            return;
        // The line slides across its band and back, so every frame differs.
        const double t = double(m_clock.elapsed()) / 1000;
        p.setClipRect(m_line);
        p.setFont(m_font);
        p.setPen(Qt::white);
        p.setRenderHint(QPainter::TextAntialiasing);
        const double x = m_line.left() + 40 * (0.5 + 0.5 * std::sin(t));
        p.drawText(QPointF(x, m_line.bottom() - 12), QStringLiteral("una línea que se canta despacio"));
    }

private:
    QImage m_picture;
    QFont m_font;
    QRect m_line;
    QTimer m_timer;
    QElapsedTimer m_clock;
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const bool bars = argc > 1 && std::strcmp(argv[1], "--bars") == 0;
    if (argc > 1 && std::strcmp(argv[1], "--stage") == 0) {
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        StageWindow stage(screen.size());
        stage.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        stage.setGeometry(screen);
        stage.show();
        return app.exec();
    }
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
