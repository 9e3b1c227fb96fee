#pragma once

#include <QAbstractButton>

#include <functional>

namespace velta {

class SpringAnimator;

// How every button of the open island answers a press: its label shrinks about its
// centre and dims while held, springing back when released.
struct PressableStyle {
    static constexpr double pressedScale = 0.86;
    static constexpr double pressedOpacity = 0.7;
    static constexpr double response = 0.22;
    static constexpr double dampingFraction = 0.7;

    // Scale and opacity at `pressed` (0 released … 1 held).
    static double scale(double pressed) { return 1 + (pressedScale - 1) * pressed; }
    static double opacity(double pressed) { return 1 + (pressedOpacity - 1) * pressed; }
};

// A custom-drawn button in PressableStyle: `drawLabel` paints the label into the given
// rectangle; the button scales and dims it while pressed. Being checkable only carries
// the "selected" state to accessibility: clicking never toggles it.
class PressableButton : public QAbstractButton {
    Q_OBJECT
public:
    using DrawLabel = std::function<void(QPainter &painter, const QRectF &rect)>;

    explicit PressableButton(DrawLabel drawLabel = {}, QWidget *parent = nullptr);

    void setDrawLabel(DrawLabel drawLabel);
    // Carried as the checked state; the button never changes it by itself.
    void setSelected(bool selected);
    bool isSelected() const { return isChecked(); }
    // 0 released … 1 held, as drawn now.
    double pressedAmount() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void nextCheckState() override {}

private:
    DrawLabel m_drawLabel;
    SpringAnimator *m_pressed;
};

} // namespace velta
