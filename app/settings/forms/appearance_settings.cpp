/*
 * Lays out the appearance page and ties its controls to Preferences in both directions. A control
 * writes its new value through a setter; the change signals lead back to refresh(), which reloads
 * the whole page from Preferences. The page therefore keeps no copy of the settings to fall out of
 * step, and changes made elsewhere, or by the reset, show up by the same path.
 */
#include "settings/forms/appearance_settings.h"

#include "design/symbol.h"
#include "shell/velta_style.h"
#include "settings/forms/island_preview.h"
#include "shell/preferences.h"

#include <QColorDialog>
#include <QComboBox>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>

namespace velta {

namespace {

// A swatch of the custom accent; a click opens the colour chooser, whose every change
// is the accent's new value.
class ColourWell : public QAbstractButton {
public:
    explicit ColourWell(QWidget *parent = nullptr)
        : QAbstractButton(parent)
    {
        setFixedSize(44, 24);
        setCursor(Qt::PointingHandCursor);
    }
    // Repaints without emitting a signal, so refresh() can call it freely without writing the
    // colour back to Preferences.
    void setColour(const QColor &colour)
    {
        m_colour = colour;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(palette().color(QPalette::Mid), 1));
        p.setBrush(m_colour);
        // Inset by one pixel on each side so the outline is not clipped: in the 44 by 24 widget
        // the shape is 42 by 22, and the pen reaches half a pixel beyond it.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 5, 5);
    }

private:
    QColor m_colour;
};

// The colour is drawn into the pixmap once, so an icon made here does not follow a later palette
// change.
QLabel *symbolIcon(const QString &name, const QColor &colour)
{
    auto *label = new QLabel;
    label->setPixmap(Symbol::pixmap(name, 14, colour, label->devicePixelRatioF()));
    return label;
}

} // namespace

AppearanceSettings::AppearanceSettings(SettingsModels &models, QWidget *parent)
    : SettingsForm(parent)
    , m_prefs(models.prefs)
{
    m_preview = new IslandPreview(models.prefs, models.modules, models.services, models.defaults);
    addBare(m_preview);

    FormSection *material = addSection(QStringLiteral("Material"));
    // The order of these names must match Preferences::glassStyles, because the chosen index is
    // used to look up the value: the second segment, index 1, sets glassStyles[1].first. The
    // accent picker and the size control depend on their own tables in the same way.
    m_style = material->addSegmented(QStringLiteral("Estilo"),
                                     {QStringLiteral("Cristal"), QStringLiteral("Azul Velta"), QStringLiteral("Negro")});
    m_clarity = new RangeSlider(Preferences::glassClarityRange.minimum, Preferences::glassClarityRange.maximum);
    m_clarityValue = Form::valueLabel();
    m_clarityRow = material->addLabeledRow(
        QStringLiteral("Claridad del cristal"),
        {symbolIcon(QStringLiteral("square.fill"), Form::secondary(this)), m_clarity,
         symbolIcon(QStringLiteral("drop.halffull"), VeltaStyle::blue()), m_clarityValue});
    m_tint = new RangeSlider(Preferences::tintStrengthRange.minimum, Preferences::tintStrengthRange.maximum);
    m_tintRow = material->addLabeledRow(QStringLiteral("Intensidad del azul"), m_tint);

    FormSection *accent = addSection(QStringLiteral("Color de acento"));
    m_accent = accent->addPicker(QStringLiteral("Barras, brillos y letra"),
                                 {QStringLiteral("Carátula"), QStringLiteral("Azul Velta"), QStringLiteral("Personalizado")});
    // Kept as a plain button in the member, since ColourWell is visible only in this source file;
    // refresh() casts it back.
    auto *well = new ColourWell;
    m_colour = well;
    m_colourRow = accent->addLabeledRow(QStringLiteral("Color"), well);

    FormSection *shape = addSection(QStringLiteral("Forma"));
    m_size = shape->addSegmented(QStringLiteral("Tamaño de la isla"),
                                 {QStringLiteral("Pequeña"), QStringLiteral("Normal"), QStringLiteral("Grande")});
    m_corners = new RangeSlider(Preferences::cornerRadiusRange.minimum, Preferences::cornerRadiusRange.maximum);
    m_cornersValue = Form::valueLabel();
    shape->addLabeledRow(QStringLiteral("Esquinas"), {m_corners, m_cornersValue});
    m_shadow = shape->addSwitch(QStringLiteral("Sombra al abrirse"));

    FormSection *reset = addSection();
    auto *resetButton = new QPushButton(QStringLiteral("Restablecer apariencia"));
    resetButton->setAccessibleName(resetButton->text());
    reset->addRow(resetButton);
    finish();

    // The lambdas capture this by reference, which binds them to the Preferences object and not to
    // the local name. They stay valid after the constructor returns, as long as that object lives.
    Preferences &prefs = m_prefs;
    connect(m_style, &SegmentedControl::activated, this,
            [&prefs](int i) { prefs.setGlassStyle(Preferences::glassStyles[size_t(i)].first); });
    connect(m_clarity, &RangeSlider::moved, this, [&prefs](double v) { prefs.setGlassClarity(v); });
    connect(m_tint, &RangeSlider::moved, this, [&prefs](double v) { prefs.setTintStrength(v); });
    connect(m_accent, &QComboBox::activated, this,
            [&prefs](int i) { prefs.setAccentSource(Preferences::accentSources[size_t(i)].first); });
    connect(well, &QAbstractButton::clicked, this, [this] {
        auto *dialog = new QColorDialog(m_prefs.customAccent(), this);
        // open() below returns at once, so the dialog has to live on the heap and delete itself
        // when closed. The page is its parent and frees it if the page goes first.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowTitle(QStringLiteral("Color"));
        connect(dialog, &QColorDialog::currentColorChanged, this, [this](const QColor &c) {
            if (c.isValid())
                m_prefs.setCustomAccent(c);
        });
        dialog->open();
    });
    connect(m_size, &SegmentedControl::activated, this,
            [&prefs](int i) { prefs.setIslandSize(Preferences::islandSizes[size_t(i)].first); });
    connect(m_corners, &RangeSlider::moved, this, [&prefs](double v) { prefs.setCornerRadius(v); });
    connect(m_shadow, &QAbstractButton::toggled, this, [&prefs](bool on) { prefs.setShadow(on); });
    connect(resetButton, &QAbstractButton::clicked, this, [&prefs] { resetAppearance(prefs); });

    // The braced list needs one common type, so a signal added here must have the same signature
    // as the others. A preference shown on this page whose signal is left out would not update its
    // control when changed elsewhere.
    for (auto signal : {&Preferences::glassStyleChanged, &Preferences::glassClarityChanged,
                        &Preferences::tintStrengthChanged, &Preferences::accentSourceChanged,
                        &Preferences::customAccentChanged, &Preferences::islandSizeChanged,
                        &Preferences::cornerRadiusChanged, &Preferences::shadowChanged})
        connect(&prefs, signal, this, &AppearanceSettings::refresh);
    // Gives the controls their first values. The connections already exist by now, so this call
    // relies on the signal blockers in refresh() just as later ones do.
    refresh();
}

void AppearanceSettings::refresh()
{
    // The switch emits toggled for changes made in code as well as by a click, so without the
    // blocker, loading the value would call setShadow() again from within a refresh.
    const QSignalBlocker blockShadow(m_shadow);
    const QSignalBlocker blockAccent(m_accent);
    m_style->setCurrent(Form::indexOf(Preferences::glassStyles, m_prefs.glassStyle()));
    m_clarity->setValue(m_prefs.glassClarity());
    m_clarityValue->setText(QString::number(Form::truncated(m_prefs.glassClarity() * 100)) + QStringLiteral(" %"));
    // Clarity stays visible but greyed out for the dark style, while the tint row below is removed
    // altogether unless the style is the blue one.
    m_clarityRow->setEnabled(m_prefs.glassStyle() != Preferences::GlassStyle::dark);
    m_tintRow->setVisible(m_prefs.glassStyle() == Preferences::GlassStyle::velta);
    m_tint->setValue(m_prefs.tintStrength());
    m_accent->setCurrentIndex(Form::indexOf(Preferences::accentSources, m_prefs.accentSource()));
    m_colourRow->setVisible(m_prefs.accentSource() == Preferences::AccentSource::custom);
    // The cast holds because the constructor stores nothing but a ColourWell in this member.
    static_cast<ColourWell *>(m_colour)->setColour(m_prefs.customAccent());
    m_size->setCurrent(Form::indexOf(Preferences::islandSizes, m_prefs.islandSize()));
    m_corners->setValue(m_prefs.cornerRadius());
    m_cornersValue->setText(QString::number(Form::truncated(m_prefs.cornerRadius())) + QStringLiteral(" pt"));
    m_shadow->setChecked(m_prefs.shadow());
}

// Static and working through the setters alone, so it needs no open page; an open one follows
// through its change signals. The custom accent colour is not reset: only the source goes back to
// artwork, and the chosen colour is there again when the custom source is picked.
void AppearanceSettings::resetAppearance(Preferences &prefs)
{
    prefs.setGlassStyle(Preferences::GlassStyle::clear);
    prefs.setGlassClarity(1.0);
    prefs.setTintStrength(0.6);
    prefs.setAccentSource(Preferences::AccentSource::artwork);
    prefs.setIslandSize(Preferences::IslandSize::standard);
    prefs.setCornerRadius(24);
    prefs.setShadow(true);
    // These last three have no control on this page but belong to the same reset.
    prefs.setBounce(0.4);
    prefs.setSpeed(0.42);
    prefs.setDropEffect(true);
}

} // namespace velta
