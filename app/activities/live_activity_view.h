#pragma once

#include "activities/live_activity.h"
#include "design/notch_metrics.h"
#include "platform/continuous_clock.h"

#include <QColor>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <optional>

class QPainter;

namespace velta {

// The activity under the notch: headphones with their batteries, the power source, or
// a notice. Laid out below a clear strip as high as the notch.
class LiveActivityView : public QWidget {
    Q_OBJECT
public:
    LiveActivityView(const NotchMetrics &metrics, double ears, QWidget *parent = nullptr);

    // `now` is the clock's reading unless a test chooses the time.
    void setActivity(const LiveActivity &activity, ContinuousClock::time_point now = ContinuousClock::now());
    // Forgets the activity, so the next one starts without a bounce or a count.
    void clearActivity();
    const std::optional<LiveActivity> &activity() const { return m_activity; }
    // Under reduced motion symbols do not bounce and the level changes at once.
    void setReduceMotion(bool reduce) { m_reduceMotion = reduce; }

    // Whether going from `before` to `after` bounces the symbol: the same kind of
    // activity with a new device name, plugged-in state or notice title.
    static bool bounces(const LiveActivity &before, const LiveActivity &after);
    // The symbol's scale `t` seconds into a bounce: a short pulse that settles at 1.
    static double bounceScale(double t);
    static constexpr double bounceDuration = 0.45;
    // The power level shown `t` seconds after it changed from `from` to `to`.
    static int countedLevel(int from, int to, double t);
    static constexpr double countDuration = 0.35;

    // Draws the view as it is at `now`; the paint event draws it at the clock's time.
    void paint(QPainter &painter, ContinuousClock::time_point now) const;

    // What the power row says and in which colour.
    struct PowerLook {
        QString symbol;
        QColor colour;
        QString title;
        QString subtitle;
        bool subtitleVisible;
        QString level;
    };
    static PowerLook powerLook(const PowerStatus &status);

    // A battery ring: green above 20 %, red at 20 % or below.
    static QColor ringColour(int level);
    // "Estuche", "Izquierdo" or "Derecho", and "85 por ciento".
    static QString ringAccessibleName(const QString &label, bool hasSymbol);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void updateAccessibleText();
    bool isAnimating(ContinuousClock::time_point now) const;

    NotchMetrics m_metrics;
    double m_ears;
    std::optional<LiveActivity> m_activity;
    bool m_reduceMotion = false;
    std::optional<ContinuousClock::time_point> m_bounceStart;
    std::optional<ContinuousClock::time_point> m_countStart;
    int m_countFrom = 0;
    QTimer m_frames;
};

} // namespace velta
