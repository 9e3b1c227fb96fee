#pragma once

namespace velta {

// Starting the application when the user logs in.
class LoginItem {
public:
    virtual ~LoginItem() = default;
    virtual bool isEnabled() const = 0;
    // Returns false when the desktop refused the change; isEnabled() then tells the real state.
    virtual bool setEnabled(bool enabled) = 0;
};

} // namespace velta
