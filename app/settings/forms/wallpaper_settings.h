#pragma once

#include "settings/forms/settings_form.h"
#include "settings/settings_view.h"
#include "wallpapers/wallpaper.h"

#include <QHash>

namespace velta {

class WallpaperStore;

// "Fondos": the six wallpapers as tiles, applied as the still desktop picture or, while
// the live wallpaper is on, as its style; and the live wallpaper's switch.
class WallpaperSettings : public SettingsForm {
    Q_OBJECT
public:
    static constexpr int tileMinimumWidth = 170;
    static constexpr int tileSpacing = 14;

    WallpaperSettings(SettingsModels &models, QWidget *parent = nullptr);

    // The tile shown selected, if any.
    std::optional<Wallpaper> selected() const;
    QAbstractButton *tile(Wallpaper wallpaper) const { return m_tiles.value(wallpaper); }

private:
    void refresh();

    WallpaperStore &m_store;
    AnimatedWallpaperManager &m_animated;
    ToggleSwitch *m_live;
    QLabel *m_footer;
    QHash<Wallpaper, QAbstractButton *> m_tiles;
};

} // namespace velta
