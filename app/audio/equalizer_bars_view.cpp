#include "audio/equalizer_bars_view.h"

#include "animation/frame_clock.h"

#include <QPainter>
#include <QPainterPath>

#include <chrono>
#include <cmath>
#include <numbers>

namespace velta {

namespace {

// How long bars that stopped keep the analysis up: the island swapping its compact bars
// for the open page's, or back, must not take the sound server's route down and up.
constexpr int watchLingerMs = 2000;

// The seconds the sine's phases are counted from: the continuous clock's.
double referenceSeconds(EqualizerBarsView::Clock::time_point date)
{
    return std::chrono::duration<double>(date.time_since_epoch()).count();
}

} // namespace

EqualizerBarsView::EqualizerBarsView(QWidget *parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(QString()); // decoration only
    resize(sizeHint());
    m_unwatch.setSingleShot(true);
    m_unwatch.setInterval(watchLingerMs);
    connect(&m_unwatch, &QTimer::timeout, this, [this] { setWatching(false); });
}

EqualizerBarsView::~EqualizerBarsView()
{
    setWatching(false);
}

QSize EqualizerBarsView::sizeHint() const
{
    return frameSize.toSize();
}

void EqualizerBarsView::setPlaying(bool playing)
{
    if (playing == m_playing)
        return;
    m_playing = playing;
    updateRunning();
    update();
}

void EqualizerBarsView::setSpectrum(const SpectrumBuffer *spectrum)
{
    if (spectrum == m_spectrum)
        return;
    const bool watching = m_watching;
    setWatching(false);
    m_spectrum = spectrum;
    setWatching(watching);
    update();
}

void EqualizerBarsView::setWatching(bool watching)
{
    if (watching == m_watching)
        return;
    m_watching = watching;
    if (m_spectrum)
        m_spectrum->watch(watching);
}

void EqualizerBarsView::setTint(const QColor &tint)
{
    if (tint == m_tint)
        return;
    m_tint = tint;
    update();
}

void EqualizerBarsView::setBackground(const std::optional<QColor> &background)
{
    m_background = background;
    setAttribute(Qt::WA_OpaquePaintEvent, background.has_value());
    update();
}

double EqualizerBarsView::height(int index, bool playing, const std::optional<SpectrumBuffer::Snapshot> &snapshot,
                                 Clock::time_point date)
{
    if (!playing)
        return 3;
    if (snapshot && snapshot->lastSound > date - std::chrono::seconds(1) && snapshot->lastSound <= date)
        return 3 + 13 * double(std::clamp(snapshot->levels[size_t(index)], 0.0f, 1.0f));
    // The seconds of a long uptime times the speed are millions of radians, which sin()
    // reduces slowly; whole turns come off first (to within 1e-6 rad, what the product carries).
    constexpr double turn = 2 * std::numbers::pi;
    const double phase = referenceSeconds(date) * (1.3 * index + 5);
    const double within = std::fma(-std::floor(phase / turn), turn, phase);
    return 3 + 13 * 0.7 * (0.5 + 0.5 * std::sin(within + index));
}

void EqualizerBarsView::paint(QPainter &p, const QRectF &rect, Clock::time_point date) const
{
    std::optional<SpectrumBuffer::Snapshot> snapshot;
    if (m_playing && m_spectrum)
        snapshot = m_spectrum->snapshot(); // once per frame, not once per bar
    const double left = rect.center().x() - frameSize.width() / 2;
    const double middle = rect.center().y();
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(m_tint);
    for (int i = 0; i < barCount; ++i) {
        const double h = height(i, m_playing, snapshot, date);
        p.drawRoundedRect(QRectF(left + i * (barWidth + spacing), middle - h / 2, barWidth, h), barWidth / 2,
                          barWidth / 2);
    }
    p.restore();
}

bool EqualizerBarsView::isAnimating() const
{
    return FrameClock::shared().isRunning(this);
}

void EqualizerBarsView::updateRunning()
{
    if (m_playing && isVisible()) {
        FrameClock::shared().start(this, [this](auto) { update(); }, rate);
        m_unwatch.stop();
        setWatching(true);
    } else {
        FrameClock::shared().stop(this);
        m_unwatch.start(); // a newer stop waits its own full linger
    }
}

void EqualizerBarsView::showEvent(QShowEvent *)
{
    updateRunning();
}

void EqualizerBarsView::hideEvent(QHideEvent *)
{
    updateRunning();
}

void EqualizerBarsView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    if (m_background)
        p.fillRect(rect(), *m_background);
    paint(p, QRectF(rect()), Clock::now());
}

} // namespace velta
