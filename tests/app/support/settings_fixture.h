#pragma once

#include "platform/linux/files/json_file_defaults.h"
#include "shell/modules.h"
#include "shell/preferences.h"
#include "support/fake_login_item.h"
#include "support/fake_motion_settings.h"
#include "temp_home.h"

namespace velta::test {

// A temporary home with the user defaults, the preferences and the module switches
// over it, and fakes for the desktop's motion setting and login item.
class SettingsFixture : public TempHomeTest {
protected:
    JsonFileDefaults defaults{JsonFileDefaults::standardFilePath()};
    FakeMotionSettings motion;
    FakeLoginItem loginItem;
    Preferences prefs{defaults, motion, loginItem};
    Modules modules{defaults};
};

} // namespace velta::test
