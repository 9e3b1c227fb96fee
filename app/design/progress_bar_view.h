#pragma once

#include "platform/continuous_clock.h"

#include <QWidget>

#include <functional>
#include <optional>

namespace velta {

class SpringAnimator;

// The playback position between two time labels; dragging or clicking on the bar
// seeks. Nothing is sent while dragging; onSeek gets the target once, at release.
class ProgressBarView : public QWidget {
    Q_OBJECT
public:
    ProgressBarView(double elapsed, double duration, std::function<void(double)> onSeek, QWidget *parent = nullptr);

    void setElapsed(double elapsed);
    void setDuration(double duration);
    double elapsed() const { return m_elapsed; }
    double duration() const { return m_duration; }
    std::optional<double> dragProgress() const { return m_dragProgress; }
    // Under reduced motion the bar changes height and the fill moves at once.
    void setReduceMotion(bool reduce) { m_reduceMotion = reduce; }
    // The capsules' height now: 4 at rest, 6 while dragging, springing between.
    double trackHeight() const;
    // Moves the springs to `now`; their timers do this, tests choose the time.
    void advance(ContinuousClock::time_point now);

    // "m:ss"; "0:00" for negative or non-finite seconds.
    static QString format(double seconds);
    // The filled fraction when not dragging: elapsed ÷ duration in 0…1, 0 without a duration.
    static double fraction(double elapsed, double duration);
    // The fraction under x on a bar of the given width, in 0…1; 0 on a bar of no width.
    static double fractionAt(double x, double width);
    // Where a release at `fraction` seeks to: always a finite number of seconds.
    static double seekTarget(double fraction, double duration);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QRectF barRect() const;
    void updateAccessibleText();
    // The start or end of a gesture: height and fill spring to their new values.
    void dragFlagChanged();
    double restingFill() const;

    double m_elapsed;
    double m_duration;
    std::function<void(double)> m_onSeek;
    std::optional<double> m_dragProgress;
    bool m_reduceMotion = false;
    SpringAnimator *m_height;
    SpringAnimator *m_fill;
};

} // namespace velta
