#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velta {

enum class EQPreset { flat, bass, voice, night };

// Whether the equalizer is on for a player and the gain of each band in dB.
struct EQSettings {
    bool enabled = false;
    std::vector<float> gains;

    static constexpr std::array<double, 10> frequencies{32, 64, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
    static constexpr float minGain = -12;
    static constexpr float maxGain = 12;

    // Disabled, with the flat gains: what a player without valid stored settings gets.
    static EQSettings disabledFlat();

    // The first preset whose gains equal these exactly; `enabled` plays no part.
    std::optional<EQPreset> preset() const;

    // {"enabled": Bool, "gains": [numbers]}. Nothing when a gain is not finite.
    std::optional<std::string> toJson() const;
    // Both keys required and of their types. Non-finite gains are refused; gains outside
    // the range are clamped into it, so a filter never sees them.
    static std::optional<EQSettings> fromJson(std::string_view json);

    bool operator==(const EQSettings &) const = default;
};

constexpr std::array<EQPreset, 4> allEQPresets{EQPreset::flat, EQPreset::bass, EQPreset::voice, EQPreset::night};

std::string_view rawValue(EQPreset preset); // also its id
std::optional<EQPreset> eqPresetFromRaw(std::string_view raw);
std::string_view name(EQPreset preset); // Spanish, UTF-8
const std::vector<float> &gains(EQPreset preset);

// A key-value store of data, the part of the user defaults the kit needs.
class KeyValueStore {
public:
    virtual ~KeyValueStore() = default;
    virtual std::optional<std::string> data(const std::string &key) const = 0;
    virtual void setData(const std::string &key, const std::string &bytes) = 0;
};

// One EQSettings per player, as JSON under "equalizer." + the player's bundle identifier.
namespace EqualizerSettingsStore {

std::string key(const std::string &bundleID);
// Stores nothing when the settings cannot be encoded.
void save(const EQSettings &settings, const std::string &bundleID, KeyValueStore &store);
// Disabled flat settings unless a value decodes with exactly ten gains.
EQSettings load(const std::string &bundleID, const KeyValueStore &store);

} // namespace EqualizerSettingsStore

} // namespace velta
