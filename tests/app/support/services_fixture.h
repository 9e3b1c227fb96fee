#pragma once

#include "platform/linux/json_file_defaults.h"
#include "platform/session_events.h"
#include "settings/modules.h"
#include "settings/preferences.h"
#include "settings/services.h"
#include "support/fake_hot_key_backend.h"
#include "support/fake_login_item.h"
#include "support/fake_motion_settings.h"
#include "support/memory_secret_store.h"
#include "temp_home.h"

#include <memory>

namespace velta::test {

// A temporary home with the settings and a services container over in-memory and fake
// platform pieces; each test builds the container when it wants it.
class ServicesFixture : public TempHomeTest {
protected:
    JsonFileDefaults defaults{JsonFileDefaults::standardFilePath()};
    MemorySecretStore secrets;
    SessionEvents sessionEvents;
    FakeMotionSettings motion;
    FakeLoginItem loginItem;
    Preferences preferences{defaults, motion, loginItem};
    Modules modules{defaults};

    std::unique_ptr<Services> makeServices(std::unique_ptr<GlobalHotKeyBackend> hotKeys = std::make_unique<FakeHotKeyBackend>())
    {
        return std::make_unique<Services>(modules, Services::Environment{defaults, secrets, sessionEvents, preferences,
                                                                         std::move(hotKeys), home.dataHome(),
                                                                         home.downloads()});
    }
};

} // namespace velta::test
