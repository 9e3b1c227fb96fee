#pragma once

#include <QAbstractButton>
#include <QScrollArea>
#include <QStringList>
#include <QWidget>

#include <array>
#include <utility>

class QBoxLayout;
class QComboBox;
class QLabel;
class QSlider;
class QVBoxLayout;

namespace velta {

// The pieces every settings page is built from: a scrolling grouped form of sections,
// each a rounded group of rows with an optional header and a caption footer. Every
// control carries its label as its accessible name, which is how screen readers (and
// the tests) find it. Controls never write while they are being filled from a model:
// forms set them under a QSignalBlocker and write only from the user's signals.

// An on/off switch.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(QWidget *parent = nullptr);
    QSize sizeHint() const override { return {38, 22}; }

protected:
    void paintEvent(QPaintEvent *event) override;
};

// A row of exclusive segments; activated() only for the user's choice.
class SegmentedControl : public QWidget {
    Q_OBJECT
public:
    explicit SegmentedControl(const QStringList &labels, QWidget *parent = nullptr);
    int current() const { return m_current; }
    void setCurrent(int index);
    // As a click on a segment does.
    void choose(int index);

Q_SIGNALS:
    void activated(int index);

private:
    QList<QAbstractButton *> m_buttons;
    int m_current = -1;
};

// A horizontal slider over a real range, continuous (a thousand steps).
class RangeSlider : public QWidget {
    Q_OBJECT
public:
    RangeSlider(double minimum, double maximum, QWidget *parent = nullptr);
    double value() const;
    void setValue(double value);
    double minimum() const { return m_minimum; }
    double maximum() const { return m_maximum; }
    QSlider *slider() const { return m_slider; }

Q_SIGNALS:
    // Only for the user's moves.
    void moved(double value);

private:
    QSlider *m_slider;
    double m_minimum;
    double m_maximum;
    bool m_filling = false;
};

class FormSection : public QWidget {
    Q_OBJECT
public:
    explicit FormSection(const QString &header = {}, QWidget *parent = nullptr);

    // Adds a full-width row; returns it.
    QWidget *addRow(QWidget *content);
    // A row with its label on the left and the content on the right.
    QWidget *addLabeledRow(const QString &label, QWidget *content);
    QWidget *addLabeledRow(const QString &label, const QList<QWidget *> &content);
    ToggleSwitch *addSwitch(const QString &label);
    QComboBox *addPicker(const QString &label, const QStringList &items);
    SegmentedControl *addSegmented(const QString &label, const QStringList &items);
    QLabel *addCaption(const QString &text);
    QLabel *setFooter(const QString &text);
    QLabel *footer() const { return m_footer; }

private:
    QVBoxLayout *m_rows;
    QLabel *m_footer = nullptr;
    QVBoxLayout *m_outer;
};

class SettingsForm : public QScrollArea {
    Q_OBJECT
public:
    explicit SettingsForm(QWidget *parent = nullptr);
    FormSection *addSection(const QString &header = {});
    // A section of one row without insets (the island preview).
    void addBare(QWidget *content);
    // Keeps the sections at the top.
    void finish();

private:
    QVBoxLayout *m_sections;
};

namespace Form {

// Caption font, secondary text colour (or the given one).
QLabel *caption(const QString &text, QWidget *parent = nullptr);
void setCaptionColour(QLabel *label, const QColor &colour);
// Monospaced digits, 44 wide, aligned to the right.
QLabel *valueLabel(QWidget *parent = nullptr);
// The secondary text colour of the palette.
QColor secondary(const QWidget *widget);
QColor orange();
QColor green();
// Shows outside text as it is, never as markup.
QLabel *plainLabel(const QString &text, QWidget *parent = nullptr);
// A value shown from a fraction or length cut toward zero, with a hair added so that
// 0.29 × 100 (28.999…) still shows 29.
int truncated(double value);
// The position of a value in one of Preferences' case tables.
template <typename E, size_t N>
int indexOf(const std::array<std::pair<E, const char16_t *>, N> &cases, E value)
{
    for (size_t i = 0; i < N; ++i) {
        if (cases[i].first == value)
            return int(i);
    }
    return -1;
}
// A symbol followed by a text, both in one colour.
QWidget *symbolLabel(const QString &symbol, const QString &text, const QColor &colour);

} // namespace Form

} // namespace velta
