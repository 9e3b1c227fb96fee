/*
 * Drives the settings page from one table: each entry gives a section's id, title, symbol and
 * tint, and its place in the sidebar. A click on a row reaches select(), which stores the section
 * and calls showForm(). That re-checks the rows, sets the heading and replaces the form with one
 * from makeForm(). The arrow keys take the same path by clicking the neighbouring row. Lookups by
 * section index straight into the table and the row list, so enum, table and rows must keep the
 * same order.
 */
#include "settings/settings_view.h"

#include "design/symbol.h"
#include "design/system_colors.h"
#include "shell/velta_style.h"
#include "platform/platform.h"
#include "settings/forms/appearance_settings.h"
#include "settings/forms/general_settings.h"
#include "settings/forms/hinge_settings.h"
#include "settings/forms/island_settings.h"
#include "settings/forms/lock_settings.h"
#include "settings/forms/modules_settings.h"
#include "settings/forms/motion_settings_form.h"
#include "settings/forms/portal_settings.h"
#include "settings/forms/rest_screen_settings.h"
#include "settings/forms/wallpaper_settings.h"
#include "shell/modules.h"
#include "shell/preferences.h"
#include "services/services.h"
#include "wallpapers/animated_wallpaper_manager.h"
#include "wallpapers/wallpaper_store.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include <array>

namespace velta {

namespace {

// The tint is a function pointer, not a QColor, so the colour is asked for at each call instead of
// being fixed when the table is initialised.
struct SectionInfo {
    SettingsView::Section section;
    const char16_t *id;
    const char16_t *title;
    const char *symbol;
    QColor (*tint)();
};

QColor black()
{
    return Qt::black;
}

QColor teal()
{
    return QColor::fromRgb(48, 176, 199);
}

QColor indigo()
{
    return QColor::fromRgb(88, 86, 214);
}

QColor gray()
{
    return QColor::fromRgb(142, 142, 147);
}

// Entries must stand in the order of the Section enum, because info() uses the enum value as the
// index: wallpapers has the value 3 and so must be the fourth entry. A new section needs its
// enumerator and its entry at the same position, and the array size raised.
const std::array<SectionInfo, 10> sections{{
    {SettingsView::Section::appearance, u"appearance", u"Apariencia", "paintpalette.fill", SystemColor::pink},
    {SettingsView::Section::island, u"island", u"Isla", "capsule.fill", black},
    {SettingsView::Section::motion, u"motion", u"Animación", "wand.and.stars", SystemColor::purple},
    {SettingsView::Section::wallpapers, u"wallpapers", u"Fondos", "photo.fill", teal},
    {SettingsView::Section::restScreen, u"restScreen", u"Pantalla de reposo", "moon.stars.fill", indigo},
    {SettingsView::Section::portal, u"portal", u"Portal", "iphone.radiowaves.left.and.right", SystemColor::blue},
    {SettingsView::Section::hinge, u"hinge", u"Velta Holo", "laptopcomputer", SystemColor::cyan},
    {SettingsView::Section::modules, u"modules", u"Módulos", "square.grid.2x2.fill", SystemColor::orange},
    {SettingsView::Section::lock, u"lock", u"Velta Lock", "lock.fill", SystemColor::green},
    {SettingsView::Section::general, u"general", u"General", "gearshape.fill", gray},
}};

// The section must be a real enumerator, 0 to 9, since operator[] does no range check.
const SectionInfo &info(SettingsView::Section section)
{
    return sections[size_t(section)];
}

// One sidebar row: the tinted icon tile, the title, and the whole row as the target.
class SidebarRow : public QAbstractButton {
public:
    SidebarRow(SettingsView::Section section, QWidget *parent)
        : QAbstractButton(parent)
        , m_section(section)
    {
        setCheckable(true);
        setText(SettingsView::title(section));
        setAccessibleName(SettingsView::title(section));
        setFixedHeight(32);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setCursor(Qt::PointingHandCursor);
        // Reached by Tab; a click selects without leaving a focus ring behind.
        setFocusPolicy(Qt::TabFocus);
    }

protected:
    // The arrows walk the sidebar as a list: the focus and the shown section follow.
    void keyPressEvent(QKeyEvent *event) override
    {
        // Up gives -1, Down gives 1 and other keys 0; those go to the base class, so Space still
        // presses the row.
        const int step = event->key() == Qt::Key_Up ? -1 : event->key() == Qt::Key_Down ? 1 : 0;
        if (step == 0) {
            QAbstractButton::keyPressEvent(event);
            return;
        }
        // The sidebar holds the rows alone.
        const QList<QAbstractButton *> siblings =
            parentWidget()->findChildren<QAbstractButton *>(Qt::FindDirectChildrenOnly);
        // The constructor creates the rows in sidebar order, so the neighbour is one index away.
        // Up on the first row gives -1 and Down on the last gives 10; both fail the range test and
        // nothing moves.
        const qsizetype target = siblings.indexOf(this) + step;
        if (target >= 0 && target < siblings.size()) {
            siblings[target]->setFocus(Qt::TabFocusReason);
            // Focus alone would not change the section: click() emits clicked, which the
            // SettingsView constructor connects to select().
            siblings[target]->click();
        }
    }

    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (isChecked()) {
            QColor selected = VeltaStyle::blue();
            selected.setAlphaF(0.18);
            p.setPen(Qt::NoPen);
            p.setBrush(selected);
            p.drawRoundedRect(QRectF(rect()), 8, 8);
        }
        // Centres the 22-pixel tile in the row: with the fixed height of 32, its top is at (32 -
        // 22) / 2 = 5.
        QRectF tile(8, (height() - 22) / 2.0, 22, 22);
        QColor tint = SettingsView::tint(m_section);
        QLinearGradient gradient(tile.topLeft(), tile.bottomLeft());
        gradient.setColorAt(0, tint.lighter(115));
        gradient.setColorAt(1, tint);
        p.setPen(Qt::NoPen);
        p.setBrush(gradient);
        p.drawRoundedRect(tile, 6, 6);
        Symbol::draw(p, SettingsView::symbol(m_section), tile, 12, Qt::white);
        p.setPen(palette().color(QPalette::WindowText));
        // The tile ends at x = 30, so the text starts at 39. Taking 17 off the width leaves 8
        // pixels free at the right edge: in a row 190 wide the text runs from 39 to 182.
        p.drawText(QRectF(tile.right() + 9, 0, width() - tile.right() - 17, height()),
                   Qt::AlignVCenter | Qt::AlignLeft, text());
        if (hasFocus()) {
            p.setPen(QPen(VeltaStyle::blue(), 2));
            p.setBrush(Qt::NoBrush);
            // The pen is 2 wide and centred on the outline, so the rectangle is drawn 1 pixel in;
            // otherwise the outer half of the ring would be clipped.
            p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
        }
    }

private:
    SettingsView::Section m_section;
};

} // namespace

// The values follow the member order of SettingsModels. The last member, updates, is left out, so
// its default initialiser supplies UpdateChecker::shared().
SettingsModels SettingsModels::shared()
{
    return {Preferences::shared(), Modules::shared(), Services::shared(), Platform::standardDefaults(),
            AnimatedWallpaperManager::shared(), WallpaperStore::shared()};
}

// Must stay below the table: within one file, static objects are initialised in order of
// definition, and this one is filled by reading the table.
const QList<SettingsView::Section> SettingsView::allCases = [] {
    QList<Section> all;
    for (const SectionInfo &s : sections)
        all.append(s.section);
    return all;
}();

QString SettingsView::id(Section section)
{
    return QString::fromUtf16(info(section).id);
}

// The comparison is case-sensitive, so "restScreen" is found while "restscreen" and the title
// "Fondos" give nothing.
std::optional<SettingsView::Section> SettingsView::fromId(const QString &id)
{
    for (const SectionInfo &s : sections) {
        if (id == QString::fromUtf16(s.id))
            return s.section;
    }
    return std::nullopt;
}

QString SettingsView::title(Section section)
{
    return QString::fromUtf16(info(section).title);
}

QString SettingsView::symbol(Section section)
{
    // Latin-1 is enough because the symbol names are plain ASCII; the titles hold accented letters
    // and are stored as UTF-16 instead.
    return QString::fromLatin1(info(section).symbol);
}

QColor SettingsView::tint(Section section)
{
    return info(section).tint();
}

// Builds the sidebar and the heading first and calls showForm() last, because that needs the rows,
// the title label and the detail layout to exist.
SettingsView::SettingsView(SettingsModels models, std::optional<Section> section, QWidget *parent)
    : QWidget(parent)
    , m_models(models)
    , m_section(section)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *sidebarScroll = new QScrollArea(this);
    sidebarScroll->setFixedWidth(sidebarWidth);
    sidebarScroll->setWidgetResizable(true);
    sidebarScroll->setFrameShape(QFrame::NoFrame);
    // Created without a parent; setWidget() below hands it to the scroll area, which then owns it.
    auto *sidebar = new QWidget;
    auto *rows = new QVBoxLayout(sidebar);
    rows->setContentsMargins(10, 10, 10, 10);
    rows->setSpacing(2);
    for (Section s : allCases) {
        auto *row = new SidebarRow(s, sidebar);
        // The section is captured by value, as the loop variable is gone by the time of a click.
        connect(row, &QAbstractButton::clicked, this, [this, s] { select(s); });
        rows->addWidget(row);
        // Appended in the order of allCases, which lets row() and showForm() find a row by index.
        m_rows.append(row);
    }
    rows->addStretch(1);
    sidebarScroll->setWidget(sidebar);
    layout->addWidget(sidebarScroll);

    m_detail = new QWidget(this);
    auto *detail = new QVBoxLayout(m_detail);
    detail->setContentsMargins(0, 12, 0, 0);
    detail->setSpacing(0);
    m_title = new QLabel(m_detail);
    m_title->setTextFormat(Qt::PlainText);
    QFont f = m_title->font();
    f.setPointSizeF(f.pointSizeF() * 1.3);
    f.setBold(true);
    m_title->setFont(f);
    m_title->setContentsMargins(20, 0, 20, 0);
    detail->addWidget(m_title);
    layout->addWidget(m_detail, 1);

    showForm();
}

QAbstractButton *SettingsView::row(Section section) const
{
    // value() returns null for an index outside the list instead of asserting.
    return m_rows.value(int(section));
}

// Choosing the section already shown is not skipped: its form is rebuilt too, and whatever was
// transient in it is lost.
void SettingsView::select(Section section)
{
    m_section = section;
    showForm();
}

QWidget *SettingsView::makeForm(Section section, SettingsModels &models, QWidget *parent)
{
    // There is no default case, so a compiler that checks switches over enums can point out a
    // section without a form.
    switch (section) {
    case Section::appearance:
        return new AppearanceSettings(models, parent);
    case Section::island:
        return new IslandSettings(models, parent);
    case Section::motion:
        return new MotionSettingsForm(models, parent);
    case Section::restScreen:
        return new RestScreenSettings(models, parent);
    case Section::portal:
        return new PortalSettings(models, parent);
    case Section::modules:
        return new ModulesSettings(models, parent);
    case Section::general:
        return new GeneralSettings(models, parent);
    case Section::wallpapers:
        return new WallpaperSettings(models, parent);
    case Section::hinge:
        return new HingeSettings(models, parent);
    case Section::lock:
        return new LockSettings(models, parent);
    }
    // Reached only by a value outside the enum; the caller still gets a widget it can add to its
    // layout.
    return new SettingsForm(parent);
}

void SettingsView::showForm()
{
    Section shown = shownSection();
    // A click on the current row has already toggled it off by the time this runs, so the loop
    // also turns it back on. setChecked() does not emit clicked, so select() is not entered again.
    for (int i = 0; i < m_rows.size(); ++i)
        m_rows[i]->setChecked(allCases[i] == shown);
    m_title->setText(title(shown));
    // The form left behind goes with its transient flags; the new one starts fresh.
    delete m_form;
    // Deleting the old form also took it out of the detail layout, so the new one lands directly
    // under the title.
    m_form = makeForm(shown, m_models, m_detail);
    m_detail->layout()->addWidget(m_form);
}

} // namespace velta
