#pragma once

#include "settings/settings_view.h"
#include "support/island_views_fixture.h"
#include "platform/desktop_picture.h"
#include "wallpapers/animated_wallpaper_manager.h"
#include "wallpapers/wallpaper_store.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QLabel>

namespace velta::test {

// A desktop that takes every picture at once, or refuses them all.
class AnsweringDesktop final : public DesktopPicture {
public:
    void set(const QString &file, const QList<QScreen *> &screens, Done done) override
    {
        files.append(file);
        done(refuse ? int(screens.size()) : 0);
    }
    bool refuse = false;
    QStringList files;
};

// A resource folder whose full-size wallpapers exist (empty: the desktop here only
// takes their names); no thumbnails.
inline QString stillPictures(const QString &folder)
{
    QDir().mkpath(folder + QStringLiteral("/Wallpapers"));
    for (Wallpaper w : allWallpapers) {
        QFile f(folder + QStringLiteral("/Wallpapers/") + rawValue(w) + QStringLiteral("-3456x2160.jpg"));
        if (f.open(QIODevice::WriteOnly))
            f.close();
    }
    return folder;
}

// The island views' fixture plus the models the settings forms bind to.
class SettingsWindowFixture : public IslandViewsFixture {
protected:
    AnimatedWallpaperManager animated{defaults};
    AnsweringDesktop desktop;
    WallpaperStore wallpapers{desktop, stillPictures(home.path() + QStringLiteral("/share"))};
    SettingsModels models{prefs, modules, *services, defaults, animated, wallpapers};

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
