#pragma once

#include "platform/session_events.h"
#include "portal/portal_receiver.h"
#include "services/services.h"
#include "support/fake_hot_key_backend.h"
#include "support/memory_secret_store.h"
#include "support/settings_fixture.h"

#include <memory>

namespace velta::test {

// The settings fixture plus a services container over in-memory and fake platform
// pieces; each test builds the container when it wants it.
class ServicesFixture : public SettingsFixture {
protected:
    MemorySecretStore secrets;
    SessionEvents sessionEvents;

    std::unique_ptr<Services> makeServices(std::unique_ptr<GlobalHotKeyBackend> hotKeys = std::make_unique<FakeHotKeyBackend>())
    {
        auto services = std::make_unique<Services>(modules, Services::Environment{defaults, secrets, sessionEvents, prefs,
                                                                                   std::move(hotKeys), home.dataHome(),
                                                                                   home.downloads()});
        // The transfer server of a test stays on loopback and is never published.
        services->portal->setNetwork({false, true});
        return services;
    }
};

} // namespace velta::test
