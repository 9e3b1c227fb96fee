#pragma once

#include "models/eq_settings.h"

namespace velta {

class Defaults;

// The kit's key-value store over the user defaults: data values, keys as they are.
class DefaultsKeyValueStore : public KeyValueStore {
public:
    explicit DefaultsKeyValueStore(Defaults &defaults)
        : m_defaults(defaults)
    {
    }
    std::optional<std::string> data(const std::string &key) const override;
    void setData(const std::string &key, const std::string &bytes) override;

private:
    Defaults &m_defaults;
};

} // namespace velta
