#pragma once

#include "settings/update_checker.h"

#include <QColor>
#include <QList>
#include <QString>
#include <QWidget>

#include <optional>

class QAbstractButton;
class QLabel;
class QStackedLayout;

namespace velta {

class AnimatedWallpaperManager;
class Defaults;
class Modules;
class Preferences;
class Services;
class WallpaperStore;

// The models the forms bind to; the window uses the process-wide ones, tests their own.
struct SettingsModels {
    Preferences &prefs;
    Modules &modules;
    Services &services;
    Defaults &defaults;
    AnimatedWallpaperManager &animated;
    WallpaperStore &wallpapers;
    UpdateChecker &updates = UpdateChecker::shared();

    static SettingsModels shared();
};

// The settings window's content: a sidebar of the ten sections and the form of the
// selected one. Every form is built fresh from the models when its section is chosen
// and discarded when another is, so it keeps no state of its own. Main thread only.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    enum class Section { appearance, island, motion, wallpapers, restScreen, portal, hinge, modules, lock, general };
    static const QList<Section> allCases;
    static QString id(Section section);
    // Exactly the ten ids; nothing for any other text (ids are not the titles).
    static std::optional<Section> fromId(const QString &id);
    static QString title(Section section);
    static QString symbol(Section section);
    static QColor tint(Section section);

    static constexpr int sidebarWidth = 210;

    // No section shows the appearance form.
    SettingsView(SettingsModels models, std::optional<Section> section = std::nullopt, QWidget *parent = nullptr);

    std::optional<Section> section() const { return m_section; }
    Section shownSection() const { return m_section.value_or(Section::appearance); }
    // As a click on the section's sidebar row does.
    void select(Section section);
    QWidget *form() const { return m_form; }
    QAbstractButton *row(Section section) const;

    // Builds the form of a section over the models.
    static QWidget *makeForm(Section section, SettingsModels &models, QWidget *parent);

private:
    void showForm();

    SettingsModels m_models;
    std::optional<Section> m_section;
    QList<QAbstractButton *> m_rows;
    QLabel *m_title;
    QWidget *m_detail;
    QWidget *m_form = nullptr;
};

} // namespace velta
