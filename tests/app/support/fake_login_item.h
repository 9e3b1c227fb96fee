/*
 * Keeps the login item switch in memory; with refuse set, setEnabled() returns false and leaves
 * the state unchanged.
 */
#pragma once

#include "platform/login_item.h"

namespace velta::test {

class FakeLoginItem final : public LoginItem {
public:
    bool isEnabled() const override { return enabled; }
    bool setEnabled(bool on) override
    {
        if (refuse)
            return false;
        enabled = on;
        return true;
    }
    bool enabled = false;
    bool refuse = false;
};

} // namespace velta::test
