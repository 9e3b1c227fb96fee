#pragma once

#include <QWidget>

#include <functional>
#include <optional>

namespace velta {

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

    double m_elapsed;
    double m_duration;
    std::function<void(double)> m_onSeek;
    std::optional<double> m_dragProgress;
};

} // namespace velta
