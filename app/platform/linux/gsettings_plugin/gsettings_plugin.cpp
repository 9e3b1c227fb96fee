/*
 * Sets the GNOME background picture through GSettings, answering nullopt when the schema is not
 * installed and otherwise whether the writes were accepted.
 */
#include "platform/linux/gsettings_plugin/gsettings_plugin.h"

#include <gio/gio.h>

namespace velta {

std::optional<bool> GSettingsPlugin::setBackgroundPicture(const QByteArray &uri)
{
    GSettingsSchemaSource *source = g_settings_schema_source_get_default();
    GSettingsSchema *schema = source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.background", TRUE) : nullptr;
    if (!schema)
        return std::nullopt;
    GSettings *settings = g_settings_new_full(schema, nullptr, nullptr);
    bool ok = g_settings_set_string(settings, "picture-uri", uri.constData());
    // GLib treats writing a key the schema lacks as a fatal error, so it is asked for first.
    if (g_settings_schema_has_key(schema, "picture-uri-dark"))
        ok = g_settings_set_string(settings, "picture-uri-dark", uri.constData()) && ok;
    g_settings_schema_unref(schema);
    g_settings_sync();
    g_object_unref(settings);
    return ok;
}

} // namespace velta
