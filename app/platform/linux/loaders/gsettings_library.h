#pragma once

#include <QByteArray>
#include <QtPlugin>

#include <optional>

namespace velta {

// What setting the desktop picture on a GNOME desktop needs of GIO (GSettings). GIO and
// GObject serve nothing else, so they live in a plugin of their own ("gsettings"), loaded
// the first time a picture is set on such a desktop.
class GSettingsLibrary {
public:
    virtual ~GSettingsLibrary() = default;
    // Sets org.gnome.desktop.background's "picture-uri", and "picture-uri-dark" where the
    // installed schema has it, and waits until the settings are written. None when that
    // schema is not installed; otherwise whether every write took. Any thread.
    virtual std::optional<bool> setBackgroundPicture(const QByteArray &uri) = 0;

    // The plugin's settings writer; none when it is missing. Slow the first time in a
    // process: call it off the main thread.
    static GSettingsLibrary *load();
};

} // namespace velta

#define VeltaGSettingsLibrary_iid "org.velta.GSettingsLibrary/1"
Q_DECLARE_INTERFACE(velta::GSettingsLibrary, VeltaGSettingsLibrary_iid)
