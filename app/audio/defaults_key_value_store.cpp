/*
 * Adapts the std::string key-value interface to the user defaults: keys are converted from UTF-8,
 * values are copied byte for byte, and missing data reads as nullopt.
 */
#include "audio/defaults_key_value_store.h"

#include "platform/defaults.h"

namespace velta {

std::optional<std::string> DefaultsKeyValueStore::data(const std::string &key) const
{
    auto bytes = m_defaults.data(QString::fromStdString(key));
    if (!bytes)
        return std::nullopt;
    return bytes->toStdString();
}

void DefaultsKeyValueStore::setData(const std::string &key, const std::string &bytes)
{
    m_defaults.set(QString::fromStdString(key), QByteArray::fromStdString(bytes));
}

} // namespace velta
