#pragma once

#include "models/eq_settings.h"

#include <QRectF>
#include <QString>
#include <QWidget>

#include <array>
#include <optional>

namespace velta {

class NowPlayingStore;
class SpringAnimator;

// The open island's equalizer page: the "EQ" switch, the four presets and ten band
// sliders over the now-playing store's equalizer. Every edit replaces the store's
// settings as a whole (the store saves them for the source player and points the tap at
// them); any band edit and any preset turn the equalizer on. Without a source player it
// shows only a hint. It keeps no state of its own beyond a drag in progress.
class EqualizerPanel : public QWidget {
    Q_OBJECT
public:
    explicit EqualizerPanel(NowPlayingStore &store, QWidget *parent = nullptr);

    static constexpr double trackHeight = 64;
    static constexpr double headerHeight = 20;
    static constexpr double rowSpacing = 8;
    static constexpr double captionSpacing = 3;
    static inline const QString hint = QStringLiteral("Pon música en Música o Spotify para ecualizarla");

    // A band's caption: whole hertz below 1000, else whole kilohertz and "k".
    static QString label(double hertz);
    // The gain for a touch `y` points from the top of a track `height` high: +12 at the
    // top, −12 at the bottom, in steps of 0.5 (halves away from zero).
    static float gainAt(double y, double height);
    // What a screen reader says for a band: "+3.0 decibelios", "-2.5 decibelios"; a gain
    // that rounds to zero always reads "+0.0".
    static QString gainText(float gain);
    // A preset's name as its button shows it and a screen reader says it.
    static QString presetName(EQPreset preset);
    // The switch's label for the source player.
    QString switchLabel() const;

    // Where things are drawn, in the panel's coordinates; empty without a source player.
    struct Layout {
        QRectF power;
        std::array<QRectF, 4> presets;
        std::array<QRectF, EQSettings::frequencies.size()> tracks;
        std::array<QRectF, EQSettings::frequencies.size()> captions;
    };
    Layout layout() const;
    // The preset shown selected: the equalizer is on and its gains are that preset's.
    std::optional<EQPreset> selectedPreset() const;
    const EQSettings &settings() const;
    // Whether a player is the source; without one only the hint shows.
    bool hasSource() const;

    // What a press, a drag or an assistive tool does. A preset and the switch move their
    // drawing with a spring; the store's settings change at once.
    void pressSwitch();
    void pressPreset(EQPreset preset);
    void setBandGain(int band, float gain);

    // Without motion the drawing jumps to each new value.
    void setReduceMotion(bool reduce) { m_reduceMotion = reduce; }
    // Where the drawing stands now: the switch's knob from 0 (off) to 1 (on), and the
    // gain each band's knob shows.
    double switchPosition() const;
    double shownGain(int band) const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    enum class Motion { None, Switch, Glide };
    int bandAt(QPointF point) const;
    void assign(const EQSettings &settings, Motion motion);
    void follow(Motion motion);

    NowPlayingStore &m_store;
    int m_dragging = -1;
    bool m_reduceMotion = false;
    Motion m_motion = Motion::None;
    SpringAnimator *m_switch;
    std::array<SpringAnimator *, EQSettings::frequencies.size()> m_bands;
};

} // namespace velta
