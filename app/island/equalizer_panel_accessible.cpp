/*
 * Describes the painted equalizer page to assistive technology, which would otherwise see one
 * widget with nothing inside. A factory registered with Qt makes a page interface for an
 * EqualizerPanel, and the page creates its controls up front and shows them only while the panel
 * has a source. The controls look up names, values and positions in the panel when asked, and
 * carry out actions through the same panel methods as the mouse, so both take one path to the
 * store.
 */
#include "island/equalizer_panel_accessible.h"

#include "island/equalizer_panel.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>

#include <algorithm>
#include <vector>

namespace velta {

namespace {

// One painted control of the page. It holds no state: everything is read from the page.
class Control : public QAccessibleInterface, public QAccessibleValueInterface, public QAccessibleActionInterface {
public:
    // The kind decides what m_index counts: a place in allEQPresets for a preset, in
    // EQSettings::frequencies for a band. The switch does not use it.
    enum class Kind { Switch, Preset, Band };

    Control(QAccessibleInterface *page, EqualizerPanel *panel, Kind kind, int index)
        : m_page(page)
        , m_panel(panel)
        , m_kind(kind)
        , m_index(index)
    {
    }

    // The QPointer clears itself when the panel is destroyed, while an assistive tool may still
    // hold this interface.
    bool isValid() const override { return !m_panel.isNull(); }
    // There is no QObject behind a painted control, so Qt cannot find this interface through one;
    // the page has to register it by hand.
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return m_page->window(); }
    QVector<QPair<QAccessibleInterface *, QAccessible::Relation>> relations(QAccessible::Relation) const override
    {
        return {};
    }
    QAccessibleInterface *focusChild() const override { return nullptr; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QAccessibleInterface *parent() const override { return m_page; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }

    QString text(QAccessible::Text t) const override
    {
        // The name comes from the same functions that label the drawing, so the two agree. A
        // preset has no value text; whether it is chosen is told by state().
        if (!m_panel)
            return {};
        if (t == QAccessible::Name) {
            switch (m_kind) {
            case Kind::Switch:
                return m_panel->switchLabel();
            case Kind::Preset:
                return EqualizerPanel::presetName(allEQPresets[std::size_t(m_index)]);
            case Kind::Band:
                return EqualizerPanel::label(EQSettings::frequencies[std::size_t(m_index)]) + QStringLiteral(" hercios");
            }
        }
        if (t == QAccessible::Value) {
            if (m_kind == Kind::Switch)
                return m_panel->settings().enabled ? QStringLiteral("Activado") : QStringLiteral("Desactivado");
            if (m_kind == Kind::Band)
                return EqualizerPanel::gainText(gain());
        }
        return {};
    }
    void setText(QAccessible::Text, const QString &) override {}

    QRect rect() const override
    {
        if (!m_panel)
            return {};
        // Worked out afresh on each call, so it follows resizing, and converted to the screen
        // coordinates that accessibility uses. Without a source the rectangle has no size.
        const EqualizerPanel::Layout l = m_panel->layout();
        const QRectF local = m_kind == Kind::Switch   ? l.power
                             : m_kind == Kind::Preset ? l.presets[std::size_t(m_index)]
                                                      : l.tracks[std::size_t(m_index)];
        return QRect(m_panel->mapToGlobal(local.topLeft().toPoint()), local.size().toSize());
    }

    QAccessible::Role role() const override
    {
        switch (m_kind) {
        case Kind::Switch:
            return QAccessible::CheckBox;
        case Kind::Preset:
            return QAccessible::Button;
        case Kind::Band:
            break;
        }
        return QAccessible::Slider;
    }

    QAccessible::State state() const override
    {
        QAccessible::State s;
        if (!m_panel)
            return s;
        s.focusable = true;
        if (m_kind == Kind::Switch) {
            s.checkable = true;
            s.checked = m_panel->settings().enabled;
        } else if (m_kind == Kind::Preset) {
            s.selectable = true;
            // Compares with an optional that is empty when the equalizer is off or its gains match
            // no preset.
            s.selected = m_panel->selectedPreset() == allEQPresets[std::size_t(m_index)];
        }
        return s;
    }

    // The casts matter: with several base classes, the returned void pointer must point at the
    // requested base, not at the start of the object. Only bands offer a value.
    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ActionInterface)
            return static_cast<QAccessibleActionInterface *>(this);
        if (type == QAccessible::ValueInterface && m_kind == Kind::Band)
            return static_cast<QAccessibleValueInterface *>(this);
        return nullptr;
    }

    // A band's gain in decibels.
    QVariant currentValue() const override { return double(gain()); }
    void setCurrentValue(const QVariant &value) override
    {
        // Rounds to the half-decibel steps a drag uses: 3.3 becomes 3.5. setBandGain then clamps
        // to the limits and turns the equalizer on.
        if (m_panel && m_kind == Kind::Band)
            m_panel->setBandGain(m_index, float(std::round(value.toDouble() * 2) / 2));
    }
    QVariant maximumValue() const override { return double(EQSettings::maxGain); }
    QVariant minimumValue() const override { return double(EQSettings::minGain); }
    // Matches the whole decibel that the increase and decrease actions move, although a band can
    // also rest on halves.
    QVariant minimumStepSize() const override { return 1.0; }

    QStringList actionNames() const override
    {
        if (m_kind == Kind::Band)
            return {increaseAction(), decreaseAction()};
        if (m_kind == Kind::Switch)
            return {toggleAction(), pressAction()};
        return {pressAction()};
    }
    void doAction(const QString &action) override
    {
        if (!m_panel)
            return;
        if (m_kind == Kind::Band) {
            // The step is cut at the limits: increasing from 11.5 gives 12, not 12.5.
            if (action == increaseAction())
                m_panel->setBandGain(m_index, std::min(gain() + 1, EQSettings::maxGain));
            else if (action == decreaseAction())
                m_panel->setBandGain(m_index, std::max(gain() - 1, EQSettings::minGain));
        } else if (action == pressAction() || action == toggleAction()) {
            // Press and toggle do the same thing; for the switch both reverse its present state.
            if (m_kind == Kind::Switch)
                m_panel->pressSwitch();
            else
                m_panel->pressPreset(allEQPresets[std::size_t(m_index)]);
        }
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    float gain() const
    {
        // The stored gains may be shorter than the list of bands; a missing one reads as 0, just
        // as the panel draws it.
        const auto &gains = m_panel->settings().gains;
        return std::size_t(m_index) < gains.size() ? gains[std::size_t(m_index)] : 0.0f;
    }

    // A plain pointer is enough, because the page owns its controls and deletes them in its own
    // destructor.
    QAccessibleInterface *m_page;
    QPointer<EqualizerPanel> m_panel;
    Kind m_kind;
    int m_index;
};

// The page: its controls while a player is the source, otherwise only the hint.
class PageAccessible : public QAccessibleWidget {
public:
    explicit PageAccessible(EqualizerPanel *panel)
        : QAccessibleWidget(panel, QAccessible::Grouping)
    {
        auto add = [&](Control::Kind kind, int index) {
            auto *control = new Control(this, panel, kind, index);
            // Registered so that the bridge can name it; freed with the page.
            QAccessible::registerAccessibleInterface(control);
            m_controls.push_back(control);
        };
        // The order fixes the child indexes: 0 is the switch, 1 to 4 the presets, 5 to 14 the
        // bands.
        add(Control::Kind::Switch, 0);
        for (std::size_t i = 0; i < allEQPresets.size(); ++i)
            add(Control::Kind::Preset, int(i));
        for (std::size_t i = 0; i < EQSettings::frequencies.size(); ++i)
            add(Control::Kind::Band, int(i));
    }
    ~PageAccessible() override
    {
        // Deleting through Qt also takes the control out of its registry; a plain delete would
        // leave a dangling entry under that id.
        for (Control *control : m_controls)
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(control));
    }

    EqualizerPanel *panel() const { return static_cast<EqualizerPanel *>(widget()); }
    bool hasControls() const { return panel()->hasSource(); }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return hasControls() ? QStringLiteral("Ecualizador") : EqualizerPanel::hint;
        return QAccessibleWidget::text(t);
    }
    // Without a source the controls are hidden, not destroyed, so they come back with the same ids
    // when a player appears. child() and childAt() take their bounds from this count.
    int childCount() const override { return hasControls() ? int(m_controls.size()) : 0; }
    QAccessibleInterface *child(int index) const override
    {
        return index >= 0 && index < childCount() ? m_controls[std::size_t(index)] : nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        const auto it = std::find(m_controls.begin(), m_controls.end(), child);
        // A control that is currently hidden has no index, in agreement with childCount().
        return it == m_controls.end() || !hasControls() ? -1 : int(it - m_controls.begin());
    }
    QAccessibleInterface *childAt(int x, int y) const override
    {
        for (int i = 0; i < childCount(); ++i) {
            if (m_controls[std::size_t(i)]->rect().contains(x, y))
                return m_controls[std::size_t(i)];
        }
        return nullptr;
    }

private:
    std::vector<Control *> m_controls;
};

QAccessibleInterface *factory(const QString &, QObject *object)
{
    // Qt offers the factory objects of other classes too; returning null lets it go on to other
    // factories.
    if (auto *panel = qobject_cast<EqualizerPanel *>(object))
        return new PageAccessible(panel);
    return nullptr;
}

} // namespace

void installEqualizerPanelAccessibility()
{
    // Each panel's constructor calls this. The initializer of a local static runs only once, so
    // the factory is not added again.
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace velta
