#pragma once

#include "platform/continuous_clock.h"

#include <QDateTime>
#include <QTimer>
#include <QWidget>

namespace velta {

class ArtworkView;
class EqualizerBarsView;
class IslandController;
class Modules;
class Services;
struct IslandContext;

// The compact island: two wings beside the notch showing the most urgent live content
// of the switched-on modules (a recording, a transfer, the timer, a download, an event
// within ten minutes) and otherwise the track's artwork and the level bars. Everything
// is read from the stores; it redraws every half second only while it shows something
// that changes with time.
class CompactIslandView : public QWidget {
    Q_OBJECT
public:
    // In priority order.
    enum class Content { recording, portal, timer, download, event, music };

    static constexpr double tickInterval = 0.5;

    CompactIslandView(IslandController &controller, IslandContext &context, double ears, QWidget *parent = nullptr);

    // First match wins; a switched-off module is skipped even when its store is live.
    static Content content(const Modules &modules, const Services &services, bool trackLoaded,
                           const QDateTime &now);
    Content content() const { return m_content; }

    // The wings' texts at the given tick (empty where a wing shows no text).
    QString rightText(const QDateTime &date, ContinuousClock::time_point tick) const;
    // The recording dot's opacity at a date: whole, then faint, each half second.
    static double blinkOpacity(const QDateTime &date);
    // Whole percent of a 0…1 progress, truncated; values outside clamp, NaN is 0.
    static QString percent(double progress);
    static QString eventText(qint64 minutes);

    QRectF leftWing() const;
    QRectF rightWing() const;
    // Where the right wing's text of this width is drawn.
    QRectF textBox(const QRectF &wing, double textWidth) const;
    ArtworkView *artwork() const { return m_artwork; }
    EqualizerBarsView *bars() const { return m_bars; }
    bool isTicking() const { return m_tick.isActive(); }

    // Reads the stores again; the store signals and the tick call it.
    void refresh();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void paintLeft(QPainter &p, const QDateTime &date, ContinuousClock::time_point tick) const;
    void paintRight(QPainter &p, const QDateTime &date, ContinuousClock::time_point tick) const;
    void layoutChildren();
    bool changesWithTime() const;

    IslandController &m_controller;
    IslandContext &m_context;
    double m_ears;
    Content m_content = Content::music;
    ArtworkView *m_artwork;
    EqualizerBarsView *m_bars;
    QTimer m_tick;
};

} // namespace velta
