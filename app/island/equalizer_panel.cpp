/*
 * Paints the equalizer page, works out where its switch, preset buttons and sliders sit, and turns
 * mouse input into new settings. A press or drag is located through layout(), becomes a complete
 * EQSettings in one of the press or gain methods and goes to the store through assign(). The
 * store's signal comes back to follow(), which moves the spring animators, and their value changes
 * ask for a repaint. The store thus holds the settings and the animators only what is drawn, so
 * the two differ while a spring runs.
 */
#include "island/equalizer_panel.h"

#include "design/island_font.h"
#include "island/equalizer_panel_accessible.h"
#include "music/now_playing_store.h"
#include "animation/spring_animator.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace velta {

namespace {

constexpr double kSwitchWidth = 26;
constexpr double kSwitchHeight = 15;
constexpr double kSwitchInset = 1.5;
constexpr double kSwitchGap = 5;
constexpr double kHeaderSpacing = 6;
constexpr double kPresetPadding = 7;
constexpr double kTrackWidth = 4;
constexpr double kKnob = 10;
const QColor kSwitchOn(52, 199, 89);
// The second number is the damping fraction. Below 1 the switch's knob may run a little past its
// end before settling; at 1 the band knobs arrive without overshoot.
const Spring kSwitchSpring{0.3, 0.75};
const Spring kPresetSpring{0.3, 1};

QColor mix(const QColor &from, const QColor &to, double t)
{
    // The switch's spring can pass 0 or 1, and fromRgbF accepts only components from 0 to 1.
    t = std::clamp(t, 0.0, 1.0);
    auto at = [t](double a, double b) { return a + (b - a) * t; };
    return QColor::fromRgbF(float(at(from.redF(), to.redF())), float(at(from.greenF(), to.greenF())),
                            float(at(from.blueF(), to.blueF())), float(at(from.alphaF(), to.alphaF())));
}

QFont presetFont(const QFont &base)
{
    return islandFont(base, 10.5, QFont::DemiBold);
}

QFont switchFont(const QFont &base)
{
    return islandFont(base, 10.5, QFont::Bold);
}

QFont captionFont(const QFont &base)
{
    return islandFont(base, 8.5, QFont::Medium);
}

// Leaves the painter without a pen and with this brush, so a caller that draws text or another
// shape afterwards sets its own.
void capsule(QPainter &p, const QRectF &r, const QColor &colour)
{
    const double radius = std::min(r.width(), r.height()) / 2;
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawRoundedRect(r, radius, radius);
}

} // namespace

EqualizerPanel::EqualizerPanel(NowPlayingStore &store, QWidget *parent)
    : QWidget(parent)
    , m_store(store)
    , m_switch(new SpringAnimator(store.equalizer().enabled ? 1 : 0, this))
{
    // Done before the panel can be asked for its accessible interface; otherwise Qt would describe
    // it as a plain widget without children.
    installEqualizerPanelAccessibility();
    // The animators start at the store's present values, so the first paint shows them without any
    // movement. A band beyond the end of the stored gains starts at 0.
    for (std::size_t i = 0; i < m_bands.size(); ++i) {
        m_bands[i] = new SpringAnimator(i < store.equalizer().gains.size() ? store.equalizer().gains[i] : 0, this);
        connect(m_bands[i], &SpringAnimator::valueChanged, this, qOverload<>(&QWidget::update));
    }
    connect(m_switch, &SpringAnimator::valueChanged, this, qOverload<>(&QWidget::update));
    // Reads m_motion when the signal arrives, so only a change made inside assign() can animate. A
    // change of source jumps, because the new player's settings are not an edit of the old ones.
    connect(&store, &NowPlayingStore::equalizerChanged, this, [this] { follow(m_motion); });
    connect(&store, &NowPlayingStore::sourceChanged, this, [this] { follow(Motion::None); });
    connect(&store, &NowPlayingStore::paletteChanged, this, qOverload<>(&QWidget::update));
}

const EQSettings &EqualizerPanel::settings() const
{
    return m_store.equalizer();
}

bool EqualizerPanel::hasSource() const
{
    return m_store.source().has_value();
}

double EqualizerPanel::switchPosition() const
{
    return m_switch->value();
}

double EqualizerPanel::shownGain(int band) const
{
    return m_bands[std::size_t(band)]->value();
}

// Brings the drawing to the store's settings: with a spring for what the motion names,
// at once for everything else (a drag follows the pointer, another player's settings
// simply appear).
void EqualizerPanel::follow(Motion motion)
{
    const EQSettings &eq = m_store.equalizer();
    // An empty spring tells the animator to move without motion.
    auto spring = [this](const Spring &s) { return m_reduceMotion ? std::nullopt : std::optional<Spring>(s); };
    const double on = eq.enabled ? 1 : 0;
    if (motion == Motion::Switch)
        m_switch->animateTo(on, spring(kSwitchSpring));
    else if (m_switch->target() != on)
        m_switch->jumpTo(on);
    // Comparing with the target, not the current value, leaves a running spring alone when its
    // goal has not changed. Pressing the switch while a preset glides therefore does not cut the
    // glide short.
    for (std::size_t i = 0; i < m_bands.size(); ++i) {
        const double gain = i < eq.gains.size() ? eq.gains[i] : 0.0;
        if (motion == Motion::Glide)
            m_bands[i]->animateTo(gain, spring(kPresetSpring));
        else if (m_bands[i]->target() != gain)
            m_bands[i]->jumpTo(gain);
    }
    update();
}

void EqualizerPanel::assign(const EQSettings &settings, Motion motion)
{
    // The store tells us at once; its signal moves the drawing as this change asks.
    m_motion = motion;
    m_store.setEqualizer(settings);
    // Reset so that a later change from elsewhere does not inherit this one's spring.
    m_motion = Motion::None;
}

QString EqualizerPanel::label(double hertz)
{
    if (hertz < 1000)
        return QString::number(qint64(hertz));
    // The division is truncated, not rounded: 16000 gives "16k", and 1500 would give "1k".
    return QString::number(qint64(hertz / 1000)) + QLatin1Char('k');
}

float EqualizerPanel::gainAt(double y, double height)
{
    // The middle of the track is 0 dB. With a height of 64, y = 16 gives (32 − 16) / 32 × 12 = 6,
    // and y = 21 gives 4.125, which rounds to 4.0. A pointer beyond either end gets the limit, so
    // a drag may leave the track. The height must not be zero.
    const double half = height * 0.5;
    const double g = (half - y) / half * EQSettings::maxGain;
    if (g <= EQSettings::minGain)
        return EQSettings::minGain;
    return float(std::round(std::min<double>(g, EQSettings::maxGain) * 2) / 2);
}

QString EqualizerPanel::presetName(EQPreset preset)
{
    // The length is passed explicitly, so the name need not end in a null character.
    return QString::fromUtf8(name(preset).data(), qsizetype(name(preset).size()));
}

QString EqualizerPanel::gainText(float gain)
{
    // Rounded before the sign is chosen: −0.04 becomes −0.0, which passes the test for >= 0 and
    // would otherwise read "+-0.0". Negative values bring their own minus sign from the
    // formatting.
    double shown = std::round(double(gain) * 10) / 10;
    if (shown == 0)
        shown = 0; // drops the sign of -0.0
    return (shown >= 0 ? QStringLiteral("+") : QString()) + QString::asprintf("%.1f", shown)
           + QStringLiteral(" decibelios");
}

QString EqualizerPanel::switchLabel() const
{
    const bool spotify = m_store.source() == ScriptablePlayer::spotify;
    return QStringLiteral("Ecualizador para ") + (spotify ? QStringLiteral("Spotify") : QStringLiteral("Música"));
}

std::optional<EQPreset> EqualizerPanel::selectedPreset() const
{
    const EQSettings &eq = m_store.equalizer();
    // When switched off, no preset is marked, even if the stored gains match one.
    return eq.enabled ? eq.preset() : std::nullopt;
}

EqualizerPanel::Layout EqualizerPanel::layout() const
{
    Layout l;
    // The empty rectangles contain no point, so hit testing finds nothing without a source.
    if (!m_store.source())
        return l;
    const double captionHeight = QFontMetricsF(captionFont(font())).height();
    const double total = headerHeight + rowSpacing + trackHeight + captionSpacing + captionHeight;
    // The block is centred vertically; in a panel too short for it, it starts at the top and runs
    // over the bottom edge.
    const double top = std::max(0.0, (height() - total) / 2);
    const double w = width();

    // Header: the switch on the leading side, the presets on the trailing side.
    const double eqWidth = QFontMetricsF(switchFont(font())).horizontalAdvance(QStringLiteral("EQ"));
    l.power = QRectF(0, top, kSwitchWidth + kSwitchGap + eqWidth, headerHeight);
    const QFontMetricsF presetMetrics(presetFont(font()));
    double x = w;
    // Placed from right to left, so the last preset ends exactly at the panel's edge whatever the
    // widths of the names. The index is signed because the loop ends at −1.
    for (int i = int(allEQPresets.size()) - 1; i >= 0; --i) {
        const double pw = presetMetrics.horizontalAdvance(presetName(allEQPresets[i])) + 2 * kPresetPadding;
        x -= pw;
        l.presets[i] = QRectF(x, top, pw, headerHeight);
        x -= kHeaderSpacing;
    }

    const double rowTop = top + headerHeight + rowSpacing;
    // A track's rectangle is its whole column, far wider than the painted line, which makes it
    // easy to hit. A panel 300 wide gives ten columns of 30.
    const double column = w / double(l.tracks.size());
    for (std::size_t i = 0; i < l.tracks.size(); ++i) {
        l.tracks[i] = QRectF(column * double(i), rowTop, column, trackHeight);
        l.captions[i] = QRectF(column * double(i), rowTop + trackHeight + captionSpacing, column, captionHeight);
    }
    return l;
}

int EqualizerPanel::bandAt(QPointF point) const
{
    const Layout l = layout();
    for (std::size_t i = 0; i < l.tracks.size(); ++i) {
        // QRectF::contains includes the edges, so on a border shared by two columns the left band
        // wins.
        if (l.tracks[i].contains(point))
            return int(i);
    }
    return -1;
}

void EqualizerPanel::setBandGain(int band, float gain)
{
    if (!m_store.source() || band < 0 || band >= int(EQSettings::frequencies.size()))
        return;
    // Works on a copy and hands the whole back. The stored gains may be shorter than the list of
    // bands, so they are padded with zeros before indexing.
    EQSettings settings = m_store.equalizer();
    settings.gains.resize(EQSettings::frequencies.size(), 0.0f);
    settings.gains[std::size_t(band)] = std::clamp(gain, EQSettings::minGain, EQSettings::maxGain);
    settings.enabled = true;
    assign(settings, Motion::None);
}

void EqualizerPanel::pressSwitch()
{
    if (!m_store.source())
        return;
    EQSettings settings = m_store.equalizer();
    settings.enabled = !settings.enabled;
    assign(settings, Motion::Switch);
}

void EqualizerPanel::pressPreset(EQPreset preset)
{
    if (!m_store.source())
        return;
    // Replaces all the gains and turns the equalizer on. The bands glide; if the switch was off,
    // its knob jumps, since only Motion::Switch animates it.
    assign(EQSettings{true, gains(preset)}, Motion::Glide);
}

void EqualizerPanel::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const QPointF at = event->position();
    const Layout l = layout();
    if (!m_store.source())
        return;
    if (l.power.contains(at)) {
        pressSwitch();
        return;
    }
    for (std::size_t i = 0; i < l.presets.size(); ++i) {
        if (l.presets[i].contains(at)) {
            pressPreset(allEQPresets[i]);
            return;
        }
    }
    // Outside the columns this is −1 and the moves that follow do nothing. On a band, the press
    // itself already sets the gain.
    m_dragging = bandAt(at);
    if (m_dragging >= 0)
        setBandGain(m_dragging, gainAt(at.y() - l.tracks[std::size_t(m_dragging)].top(), trackHeight));
}

void EqualizerPanel::mouseMoveEvent(QMouseEvent *event)
{
    // The band stays the one that was pressed, even when the pointer strays over a neighbour. The
    // source is checked again because it can go away in mid-drag, leaving the layout empty.
    if (m_dragging < 0 || !m_store.source())
        return;
    const Layout l = layout();
    setBandGain(m_dragging, gainAt(event->position().y() - l.tracks[std::size_t(m_dragging)].top(), trackHeight));
}

void EqualizerPanel::mouseReleaseEvent(QMouseEvent *)
{
    m_dragging = -1;
}

void EqualizerPanel::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (!m_store.source())
        return;
    // Qt sends the second press of a double click here instead of to mousePressEvent. On a band it
    // resets the gain to 0; elsewhere it is passed on, so quick clicks on the switch or a preset
    // all count.
    const int band = bandAt(event->position());
    if (band >= 0)
        setBandGain(band, 0);
    else
        mousePressEvent(event);
}

void EqualizerPanel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!m_store.source()) {
        p.setFont(islandFont(font(), 12, QFont::Medium));
        p.setPen(whiteAt(0.6));
        p.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap, hint);
        return;
    }
    const Layout l = layout();
    const EQSettings &eq = m_store.equalizer();

    // The switch: a green or faint pill with its knob at the trailing or leading end,
    // sliding between them.
    const double knobAt = m_switch->value();
    const QRectF pill(l.power.left(), l.power.center().y() - kSwitchHeight / 2, kSwitchWidth, kSwitchHeight);
    capsule(p, pill, mix(whiteAt(0.22), kSwitchOn, knobAt));
    const double knob = kSwitchHeight - 2 * kSwitchInset;
    // The knob is 12 across and travels 26 − 3 − 12 = 11, from 1.5 to 12.5 within the pill.
    const double knobX = pill.left() + kSwitchInset + knobAt * (kSwitchWidth - 2 * kSwitchInset - knob);
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(knobX, pill.top() + kSwitchInset, knob, knob));
    p.setFont(switchFont(font()));
    p.setPen(whiteAt(0.85));
    p.drawText(QRectF(pill.right() + kSwitchGap, l.power.top(), l.power.right() - pill.right() - kSwitchGap,
                      l.power.height()),
               Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("EQ"));

    // May be empty, which equals none of the presets.
    const auto selected = selectedPreset();
    p.setFont(presetFont(font()));
    for (std::size_t i = 0; i < l.presets.size(); ++i) {
        const bool on = selected == allEQPresets[i];
        capsule(p, l.presets[i], on ? QColor(Qt::white) : whiteAt(0.14));
        p.setPen(on ? QColor(Qt::black) : whiteAt(0.85));
        p.drawText(l.presets[i], Qt::AlignCenter, presetName(allEQPresets[i]));
    }

    const QColor fill = eq.enabled ? m_store.accent() : whiteAt(0.45);
    p.setFont(captionFont(font()));
    for (std::size_t i = 0; i < l.tracks.size(); ++i) {
        const QRectF &t = l.tracks[i];
        const double half = t.height() * 0.5;
        // The inverse of gainAt, fed with the animated gain rather than the stored one. In a track
        // 64 high, +6 puts the knob at y = 16 and fills from 16 to 32; −6 puts it at 48 and fills
        // from 32 to 48.
        const double y = half - m_bands[i]->value() / EQSettings::maxGain * half;
        const double cx = t.center().x();
        capsule(p, QRectF(cx - kTrackWidth / 2, t.top(), kTrackWidth, t.height()), whiteAt(0.16));
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRect(QRectF(cx - kTrackWidth / 2, t.top() + std::min(half, y), kTrackWidth, std::abs(y - half)));
        // The knob's shadow, then the knob.
        p.setBrush(QColor(0, 0, 0, 77));
        p.drawEllipse(QRectF(cx - kKnob / 2 - 1, t.top() + y - kKnob / 2, kKnob + 2, kKnob + 2));
        p.setBrush(Qt::white);
        p.drawEllipse(QRectF(cx - kKnob / 2, t.top() + y - kKnob / 2, kKnob, kKnob));
        p.setPen(whiteAt(0.5));
        p.drawText(l.captions[i], Qt::AlignHCenter | Qt::AlignTop, label(EQSettings::frequencies[i]));
    }
}

} // namespace velta
