#pragma once

#include "audio/spectrum_buffer.h"

#include <QColor>
#include <QTimer>
#include <QWidget>

#include <optional>

namespace velta {

// The five-bar level meter of the island. While playing it follows the analyser's
// levels; when the analyser has heard nothing for a second, or there is no analyser, it
// moves by itself with a gentle sine; when nothing plays the bars rest as short dots and
// nothing redraws. Redraws at most 30 times a second, only while playing and on screen.
class EqualizerBarsView : public QWidget {
    Q_OBJECT
public:
    using Clock = SpectrumBuffer::Clock;

    static constexpr int barCount = 5;
    static constexpr double barWidth = 3;
    static constexpr double spacing = 2;
    static constexpr QSizeF frameSize{23, 16};
    static constexpr double rate = 30;

    explicit EqualizerBarsView(QWidget *parent = nullptr);
    ~EqualizerBarsView() override;

    void setPlaying(bool playing);
    bool isPlaying() const { return m_playing; }
    // The analyser's buffer; none means the synthetic motion. It must outlive the view.
    void setSpectrum(const SpectrumBuffer *spectrum);
    void setTint(const QColor &tint);
    QColor tint() const { return m_tint; }
    // On a plain background the view fills it itself, so its redraws do not repaint
    // what lies under it; none means see-through.
    void setBackground(const std::optional<QColor> &background);

    // Bar `index`'s height at `date`: 3 at rest; 3 + 13 × level within a second of the
    // last sound; otherwise the sine, 3 to 12.1.
    static double height(int index, bool playing, const std::optional<SpectrumBuffer::Snapshot> &snapshot,
                         Clock::time_point date);
    // Draws the bars as they are at `date`, centred in `rect`.
    void paint(QPainter &painter, const QRectF &rect, Clock::time_point date) const;
    // Whether the bars redraw by themselves now.
    bool isAnimating() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void updateRunning();
    void setWatching(bool watching);

    bool m_playing = false;
    const SpectrumBuffer *m_spectrum = nullptr;
    QColor m_tint = Qt::white;
    std::optional<QColor> m_background;
    bool m_watching = false; // of m_spectrum
    QTimer m_unwatch; // the linger of bars that stopped
};

} // namespace velta
