#pragma once

#include "settings/settings_view.h"
#include "support/island_views_fixture.h"
#include "wallpapers/animated_wallpaper_manager.h"

#include <QAbstractButton>
#include <QFile>
#include <QLabel>

namespace velta::test {

// The island views' fixture plus the models the settings forms bind to.
class SettingsWindowFixture : public IslandViewsFixture {
protected:
    AnimatedWallpaperManager animated{defaults};
    SettingsModels models{prefs, modules, *services, defaults, animated};

    // The settings file as it is on disk once everything set so far is written.
    QByteArray settingsOnDisk()
    {
        defaults.flush();
        QFile file(defaults.filePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

// The control a person would find by its label (every form control carries it as its
// accessible name); the first one when several do.
template <typename T>
T *control(QWidget *root, const QString &name)
{
    const QList<T *> all = root->findChildren<T *>();
    for (T *w : all) {
        if (w->accessibleName() == name)
            return w;
    }
    return nullptr;
}

// Whether some visible label of the form shows exactly this text.
inline bool showsText(QWidget *root, const QString &text)
{
    const QList<QLabel *> labels = root->findChildren<QLabel *>();
    for (QLabel *label : labels) {
        if (label->text() == text && label->isVisibleTo(root))
            return true;
    }
    return false;
}

} // namespace velta::test
