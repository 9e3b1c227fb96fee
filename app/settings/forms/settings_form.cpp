/*
 * Supplies the controls and the layout that settings pages are built from. A page derives from
 * SettingsForm, calls addSection() for each group, fills the section row by row and calls finish()
 * after the last one. The methods that add a control also return it, so that the page can connect
 * it and fill it from its model. Labelled rows all pass through rowOf(), which places the content
 * and gives it an accessible name, and the Form functions supply the text labels and their
 * colours.
 */
#include "settings/forms/settings_form.h"

#include "design/symbol.h"
#include "design/system_colors.h"
#include "shell/velta_style.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>

namespace velta {

namespace {

// QSlider counts in integers, so RangeSlider maps its real range onto this many steps; over a
// range of 0 to 2, one step is 0.002.
constexpr int sliderSteps = 1000;

// A section's rows on a rounded card of the palette's base colour. Painted here: a style
// sheet would have every row under it polished by the style-sheet style, a good part of a
// second for a whole settings window.
class FormGroup : public QFrame {
public:
    using QFrame::QFrame;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(palette().color(QPalette::Base));
        p.drawRoundedRect(QRectF(rect()), 10, 10);
    }
};

QWidget *rowOf(const QString &label, const QList<QWidget *> &content)
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    if (!label.isEmpty()) {
        auto *title = new QLabel(label, row);
        title->setTextFormat(Qt::PlainText);
        layout->addWidget(title);
        layout->addStretch(1);
    }
    for (QWidget *w : content) {
        // A name the control already has is kept; otherwise it takes the row's label. Without a
        // label there is no title and no stretch, so the content starts at the left edge.
        if (!label.isEmpty() && w->accessibleName().isEmpty())
            w->setAccessibleName(label);
        // A slider's stretch of 3 stands against the 1 of the gap after the title, so it gets
        // about three quarters of the spare width. Other widgets have no stretch of their own.
        layout->addWidget(w, qobject_cast<RangeSlider *>(w) ? 3 : 0);
    }
    return row;
}

} // namespace

ToggleSwitch::ToggleSwitch(QWidget *parent)
    : QAbstractButton(parent)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    // A fixed policy holds the switch at its sizeHint(), so the layout cannot stretch the track.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ToggleSwitch::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        p.setOpacity(0.45);
    // At the hinted size of 38 × 22 the track is 36 × 20 with a radius of 10, and the knob is 16
    // wide with 2 around it. Its x is 1 + 2 = 3 when off and 37 - 2 - 16 = 19 when on.
    QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    double r = track.height() / 2;
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? VeltaStyle::blue() : palette().color(QPalette::Mid));
    p.drawRoundedRect(track, r, r);
    double knob = track.height() - 4;
    double x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

SegmentedControl::SegmentedControl(const QStringList &labels, QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *group = new QButtonGroup(this);
    group->setExclusive(true);
    for (int i = 0; i < labels.size(); ++i) {
        auto *button = new QPushButton(labels[i], this);
        button->setCheckable(true);
        button->setAccessibleName(labels[i]);
        // The segment's index serves as the button's id, which is what idClicked() passes on.
        group->addButton(button, i);
        layout->addWidget(button);
        m_buttons.append(button);
    }
    // QButtonGroup sends idClicked() for clicks and not for setChecked(), so setCurrent() can fill
    // the control without emitting activated().
    connect(group, &QButtonGroup::idClicked, this, [this](int id) {
        m_current = id;
        Q_EMIT activated(id);
    });
}

void SegmentedControl::setCurrent(int index)
{
    m_current = index;
    // The group is exclusive and does not let its checked button be unchecked directly; the old
    // segment gives way when the loop checks the new one.
    for (int i = 0; i < m_buttons.size(); ++i)
        m_buttons[i]->setChecked(i == index);
}

void SegmentedControl::choose(int index)
{
    // Going through click() checks the segment and emits activated(), unlike setCurrent(). An
    // index out of range is ignored.
    if (index >= 0 && index < m_buttons.size())
        m_buttons[index]->click();
}

RangeSlider::RangeSlider(double minimum, double maximum, QWidget *parent)
    : QWidget(parent)
    , m_slider(new QSlider(Qt::Horizontal, this))
    , m_minimum(minimum)
    , m_maximum(maximum)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_slider);
    m_slider->setRange(0, sliderSteps);
    setMinimumWidth(140);
    // QSlider emits valueChanged() for setValue() too; m_filling tells the two apart, so moved()
    // stays silent while the slider is being filled.
    connect(m_slider, &QSlider::valueChanged, this, [this] {
        if (!m_filling)
            Q_EMIT moved(value());
    });
}

double RangeSlider::value() const
{
    // For a range of 0.2 to 0.8 with the slider at 500, this gives 0.2 + 0.6 × 500 / 1000 = 0.5.
    return m_minimum + (m_maximum - m_minimum) * m_slider->value() / sliderSteps;
}

void RangeSlider::setValue(double value)
{
    double clamped = std::clamp(value, m_minimum, m_maximum);
    m_filling = true;
    // The inverse of value(): 0.35 in a range of 0.2 to 0.8 becomes 0.15 / 0.6 × 1000 = 250.
    // Rounding to the nearest step means value() can differ from what was set by up to half a
    // step. The maximum must lie above the minimum, as their difference is the divisor.
    m_slider->setValue(int(std::lround((clamped - m_minimum) / (m_maximum - m_minimum) * sliderSteps)));
    m_filling = false;
}

FormSection::FormSection(const QString &header, QWidget *parent)
    : QWidget(parent)
{
    m_outer = new QVBoxLayout(this);
    m_outer->setContentsMargins(0, 0, 0, 0);
    m_outer->setSpacing(6);
    if (!header.isEmpty()) {
        auto *title = new QLabel(header, this);
        title->setTextFormat(Qt::PlainText);
        QFont f = title->font();
        f.setBold(true);
        title->setFont(f);
        title->setContentsMargins(4, 0, 0, 0);
        m_outer->addWidget(title);
    }
    auto *group = new FormGroup(this);
    group->setObjectName(QStringLiteral("formGroup"));
    m_rows = new QVBoxLayout(group);
    m_rows->setContentsMargins(14, 10, 14, 10);
    m_rows->setSpacing(10);
    m_outer->addWidget(group);
}

QWidget *FormSection::addRow(QWidget *content)
{
    // The layout makes the card the parent of the content, so the section owns it from here on and
    // callers need not delete it.
    m_rows->addWidget(content);
    return content;
}

QWidget *FormSection::addLabeledRow(const QString &label, QWidget *content)
{
    return addLabeledRow(label, QList<QWidget *>{content});
}

QWidget *FormSection::addLabeledRow(const QString &label, const QList<QWidget *> &content)
{
    return addRow(rowOf(label, content));
}

ToggleSwitch *FormSection::addSwitch(const QString &label)
{
    auto *toggle = new ToggleSwitch;
    addLabeledRow(label, toggle);
    return toggle;
}

QComboBox *FormSection::addPicker(const QString &label, const QStringList &items)
{
    auto *combo = new QComboBox;
    combo->addItems(items);
    addLabeledRow(label, combo);
    return combo;
}

SegmentedControl *FormSection::addSegmented(const QString &label, const QStringList &items)
{
    auto *control = new SegmentedControl(items);
    control->setAccessibleName(label);
    addLabeledRow(label, control);
    return control;
}

QLabel *FormSection::addCaption(const QString &text)
{
    QLabel *label = Form::caption(text);
    addRow(label);
    return label;
}

QLabel *FormSection::setFooter(const QString &text)
{
    // The label is created on the first call and added after the card, which puts it underneath.
    // Later calls change only its text, so a pointer the page kept, and a colour set on it, stay
    // valid.
    if (!m_footer) {
        m_footer = Form::caption(text, this);
        m_footer->setContentsMargins(4, 0, 4, 0);
        m_outer->addWidget(m_footer);
    }
    m_footer->setText(text);
    return m_footer;
}

SettingsForm::SettingsForm(QWidget *parent)
    : QScrollArea(parent)
{
    // The content follows the width of the viewport, which gives the word-wrapped captions a width
    // to wrap to.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget;
    m_sections = new QVBoxLayout(content);
    m_sections->setContentsMargins(20, 16, 20, 20);
    m_sections->setSpacing(18);
    setWidget(content);
}

FormSection *SettingsForm::addSection(const QString &header)
{
    auto *section = new FormSection(header, widget());
    m_sections->addWidget(section);
    return section;
}

void SettingsForm::addBare(QWidget *content)
{
    content->setParent(widget());
    m_sections->addWidget(content);
}

void SettingsForm::finish()
{
    // The stretch takes up the spare height, so this must come after the last section; one added
    // later would land below the gap.
    m_sections->addStretch(1);
}

namespace Form {

QColor secondary(const QWidget *widget)
{
    QColor c = widget ? widget->palette().color(QPalette::WindowText) : QColor(Qt::black);
    // Derived from the widget's own text colour, so it suits light and dark palettes alike;
    // without a widget it starts from black.
    c.setAlphaF(0.6);
    return c;
}

QColor orange()
{
    return SystemColor::orange();
}

QColor green()
{
    return SystemColor::green();
}

void setCaptionColour(QLabel *label, const QColor &colour)
{
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, colour);
    label->setPalette(pal);
}

QLabel *caption(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont f = label->font();
    f.setPointSizeF(f.pointSizeF() * 0.85);
    label->setFont(f);
    setCaptionColour(label, secondary(label));
    return label;
}

QLabel *valueLabel(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    // A fixed width keeps the rest of the row from shifting as the number gains or loses a digit.
    label->setFixedWidth(44);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    label->setFont(f);
    return label;
}

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

int truncated(double value)
{
    // The hair takes the sign of the value, so negative numbers behave the same way:
    // -28.9999999999 gives -29, while -28.5 is still cut to -28.
    return int(std::trunc(value + (value >= 0 ? 1e-9 : -1e-9)));
}

QWidget *symbolLabel(const QString &symbol, const QString &text, const QColor &colour)
{
    auto *box = new QWidget;
    auto *layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto *icon = new QLabel(box);
    icon->setPixmap(Symbol::pixmap(symbol, 14, colour, box->devicePixelRatioF()));
    auto *label = plainLabel(text, box);
    setCaptionColour(label, colour);
    layout->addWidget(icon);
    layout->addWidget(label);
    return box;
}

} // namespace Form

} // namespace velta
