#pragma once

#include <QAbstractButton>
#include <QWidget>

class QStackedLayout;
class QTimer;

namespace velta {

class RollingDigits;
class TimerStore;

// A round icon button of the island's pages: a white symbol on a faint disc, 30 × 30.
class RoundButton : public QAbstractButton {
    Q_OBJECT
public:
    RoundButton(const QString &symbol, const QString &label, QWidget *parent = nullptr);
    // Changes the symbol and the accessible label together.
    void setSymbol(const QString &symbol, const QString &label);
    QString symbol() const { return m_symbol; }
    QSize sizeHint() const override { return {30, 30}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
};

// The minute stepper of the timer page: "N min" and a small up/down pair, 1 to 180.
class MinuteStepper : public QWidget {
    Q_OBJECT
public:
    static constexpr int minimum = 1;
    static constexpr int maximum = 180;

    explicit MinuteStepper(QWidget *parent = nullptr);
    int value() const { return m_value; }
    void setValue(int minutes);
    void stepBy(int steps);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

Q_SIGNALS:
    // Only when the value really changes.
    void valueChanged(int minutes);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    QRectF arrowsRect() const;
    int m_value = 10;
};

// The timer page of the open island: presets, a stepper and the start buttons while the
// timer is idle; the ring, the phase, the time left and pause and cancel while a run is
// active. It keeps no state: everything is read from the store.
class TimerView : public QWidget {
    Q_OBJECT
public:
    static constexpr int presets[] = {1, 5, 15, 30};

    explicit TimerView(TimerStore &timer, QWidget *parent = nullptr);

    TimerStore &timer() const { return m_timer; }
    // The ring's filled fraction for the store's current reading.
    double progress() const;
    // Whether the active page is the one shown.
    bool showsActivePage() const;
    // Under reduced motion the time left changes without rolling its digits.
    void setReduceMotion(bool reduce) { m_reduceMotion = reduce; }

private:
    class RingView;

    QWidget *buildIdlePage();
    QWidget *buildActivePage();
    void refresh();

    TimerStore &m_timer;
    QStackedLayout *m_pages;
    MinuteStepper *m_stepper;
    RoundButton *m_pause;
    RingView *m_ring;
    QTimer *m_tick;
    RollingDigits *m_time;
    bool m_reduceMotion = false;
};

} // namespace velta
