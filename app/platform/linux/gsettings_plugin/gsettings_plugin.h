#pragma once

#include "platform/linux/loaders/gsettings_library.h"

#include <QObject>

namespace velta {

// The gsettings plugin's root object: GSettings through GIO.
class GSettingsPlugin final : public QObject, public GSettingsLibrary {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID VeltaGSettingsLibrary_iid)
    Q_INTERFACES(velta::GSettingsLibrary)
public:
    std::optional<bool> setBackgroundPicture(const QByteArray &uri) override;
};

} // namespace velta
