/*
 * Converts equalizer settings to JSON and back, and keeps them in a key-value store under one key
 * per bundle ID. Saving goes through toJson and loading through fromJson; whatever cannot be
 * loaded becomes the disabled flat setting. The JSON holds no preset: preset() recognises one by
 * comparing the gains with the built-in tables.
 */
#include "models/eq_settings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace velta {

EQSettings EQSettings::disabledFlat()
{
    return {false, velta::gains(EQPreset::flat)};
}

std::optional<EQPreset> EQSettings::preset() const
{
    for (EQPreset p : allEQPresets) {
        // The match is exact, so changing a single gain slightly gives no preset. The enabled flag
        // plays no part.
        if (gains == velta::gains(p))
            return p;
    }
    return std::nullopt;
}

std::optional<std::string> EQSettings::toJson() const
{
    // JSON has no NaN or infinity; the library would write null, which fromJson refuses.
    if (!std::all_of(gains.begin(), gains.end(), [](float g) { return std::isfinite(g); }))
        return std::nullopt;
    nlohmann::json json{{"enabled", enabled}, {"gains", gains}};
    return json.dump();
}

// Refuses wrong types but accepts a list of any length; load() checks the count.
std::optional<EQSettings> EQSettings::fromJson(std::string_view text)
{
    // With exceptions off, bad text yields a discarded value, which fails the object test below.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object())
        return std::nullopt;
    const auto enabled = json.find("enabled");
    const auto gainList = json.find("gains");
    if (enabled == json.end() || !enabled->is_boolean() || gainList == json.end() || !gainList->is_array())
        return std::nullopt;
    EQSettings settings;
    settings.enabled = enabled->get<bool>();
    for (const nlohmann::json &g : *gainList) {
        if (!g.is_number())
            return std::nullopt;
        const double value = g.get<double>();
        if (!std::isfinite(value))
            return std::nullopt;
        // Out-of-range gains are pulled to the nearest limit, not refused. Clamping before the
        // cast keeps a value such as 1e300 from overflowing float.
        settings.gains.push_back(static_cast<float>(std::clamp<double>(value, minGain, maxGain)));
    }
    return settings;
}

std::string_view rawValue(EQPreset preset)
{
    switch (preset) {
    case EQPreset::flat: return "flat";
    case EQPreset::bass: return "bass";
    case EQPreset::voice: return "voice";
    case EQPreset::night: return "night";
    }
    return "flat";
}

// Searches through rawValue, so both directions share one set of names. The match is
// case-sensitive.
std::optional<EQPreset> eqPresetFromRaw(std::string_view raw)
{
    for (EQPreset p : allEQPresets) {
        if (rawValue(p) == raw)
            return p;
    }
    return std::nullopt;
}

std::string_view name(EQPreset preset)
{
    switch (preset) {
    case EQPreset::flat: return "Plano";
    case EQPreset::bass: return "Graves";
    case EQPreset::voice: return "Voz";
    case EQPreset::night: return "Noche";
    }
    return "Plano";
}

// The tables are built on the first call and last until the program ends, so the returned
// reference stays valid.
const std::vector<float> &gains(EQPreset preset)
{
    static const std::vector<float> flat{0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    static const std::vector<float> bass{6, 5, 4, 2, 0, 0, 0, 0, 0, 0};
    static const std::vector<float> voice{-4, -3, -1, 1, 3, 4, 4, 3, 1, 0};
    static const std::vector<float> night{-5, -4, -2, 0, 1, 2, 2, 1, -2, -4};
    switch (preset) {
    case EQPreset::flat: return flat;
    case EQPreset::bass: return bass;
    case EQPreset::voice: return voice;
    case EQPreset::night: return night;
    }
    return flat;
}

namespace EqualizerSettingsStore {

std::string key(const std::string &bundleID)
{
    return "equalizer." + bundleID;
}

void save(const EQSettings &settings, const std::string &bundleID, KeyValueStore &store)
{
    // Settings that cannot be written leave the earlier stored entry as it was.
    if (auto json = settings.toJson())
        store.setData(key(bundleID), *json);
}

EQSettings load(const std::string &bundleID, const KeyValueStore &store)
{
    if (auto bytes = store.data(key(bundleID))) {
        auto settings = EQSettings::fromJson(*bytes);
        // A stored list must have one gain per frequency; a shorter or longer one is dropped
        // whole, along with its enabled flag.
        if (settings && settings->gains.size() == EQSettings::frequencies.size())
            return *settings;
    }
    return EQSettings::disabledFlat();
}

} // namespace EqualizerSettingsStore

} // namespace velta
