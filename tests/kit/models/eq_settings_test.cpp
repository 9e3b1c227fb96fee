/*
 * Checks the equalizer presets and how settings are kept per player. Settings go through save into
 * an in-memory store as JSON and come back through load; other tests place raw JSON in the store
 * first, to see what load accepts. Text that load cannot use gives the disabled flat settings,
 * while gains out of range are clamped.
 */
#include "models/eq_settings.h"

#include "case_label.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

using namespace velta;

namespace {

// Keeps its map public so that tests can plant stored text without save and inspect what save
// wrote.
class MemoryStore : public KeyValueStore {
public:
    std::optional<std::string> data(const std::string &key) const override
    {
        // A missing key gives nothing, which stays distinct from a key that holds an empty string.
        auto it = values.find(key);
        return it == values.end() ? std::nullopt : std::optional(it->second);
    }
    void setData(const std::string &key, const std::string &bytes) override { values[key] = bytes; }
    std::map<std::string, std::string> values;
};

TEST(EQPresets, TableAndLookup)
{
    EXPECT_EQ(EQSettings::frequencies.size(), 10u);
    for (EQPreset p : allEQPresets) {
        EXPECT_EQ(gains(p).size(), 10u);
        EXPECT_EQ(eqPresetFromRaw(rawValue(p)), p);
        // The settings are disabled here, so the preset is recognised from the gains alone. This
        // also fails if two presets ever share the same gains.
        EXPECT_EQ((EQSettings{false, gains(p)}.preset()), p);
    }
    EXPECT_EQ(name(EQPreset::bass), "Graves");
    EXPECT_EQ(name(EQPreset::night), "Noche");
    EXPECT_FALSE(eqPresetFromRaw("Flat"));

    std::vector<float> almost = gains(EQPreset::voice);
    almost[4] += 0.5f;
    EXPECT_FALSE((EQSettings{true, almost}.preset()));
}

TEST(EqualizerSettingsStore, RoundTripPerPlayer)
{
    MemoryStore store;
    EXPECT_EQ(EqualizerSettingsStore::load("com.spotify.client", store), EQSettings::disabledFlat());
    EXPECT_EQ(EqualizerSettingsStore::load("com.spotify.client", store).preset(), EQPreset::flat);

    EQSettings voice{true, gains(EQPreset::voice)};
    EqualizerSettingsStore::save(voice, "com.spotify.client", store);
    // Disabled but not flat, so the round trip shows that the gains survive while the equalizer is
    // off.
    EQSettings bass{false, gains(EQPreset::bass)};
    EqualizerSettingsStore::save(bass, "com.apple.Music", store);

    // Loaded only after both saves, to show that the second player did not overwrite the first.
    EXPECT_EQ(EqualizerSettingsStore::load("com.spotify.client", store), voice);
    EXPECT_EQ(EqualizerSettingsStore::load("com.spotify.client", store).preset(), EQPreset::voice);
    EXPECT_EQ(EqualizerSettingsStore::load("com.apple.Music", store), bass);
    EXPECT_TRUE(store.values.contains("equalizer.com.apple.Music"));
    EXPECT_THAT(store.values["equalizer.com.apple.Music"], ::testing::HasSubstr("\"enabled\":false"));
}

TEST(EqualizerSettingsStore, RefusesToStoreNonFiniteGains)
{
    MemoryStore store;
    EQSettings broken{true, gains(EQPreset::bass)};
    // JSON has no NaN. One bad gain among the ten stops the whole save, and no key is written.
    broken.gains[3] = std::numeric_limits<float>::quiet_NaN();
    EqualizerSettingsStore::save(broken, "p", store);
    EXPECT_TRUE(store.values.empty());
}

struct StoredCase {
    const char *json;
    std::optional<std::vector<float>> gains; // nothing = falls back to disabled flat
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of StoredCase.
void PrintTo(const StoredCase &c, std::ostream *os)
{
    *os << velta::test::caseLabel(c.json);
}

class StoredTest : public ::testing::TestWithParam<StoredCase> {};

TEST_P(StoredTest, LoadsOrFallsBack)
{
    MemoryStore store;
    store.values["equalizer.p"] = GetParam().json;
    EQSettings loaded = EqualizerSettingsStore::load("p", store);
    if (GetParam().gains) {
        // The fallback is disabled, so an enabled result proves that the stored text was used.
        EXPECT_TRUE(loaded.enabled);
        EXPECT_EQ(loaded.gains, *GetParam().gains);
    } else {
        EXPECT_EQ(loaded, EQSettings::disabledFlat()) << GetParam().json;
    }
}

// Key order and extra keys do not matter, but ten numeric gains and a boolean "enabled" are
// required: 1 does not count as true. 1e400 overflows a double and spoils the whole text, while
// 1e300 fits one and is clamped to 12.
INSTANTIATE_TEST_SUITE_P(
    EQ, StoredTest,
    ::testing::Values(
        StoredCase{R"({"enabled":true,"gains":[6,5,4,2,0,0,0,0,0,0]})", gains(EQPreset::bass)},
        StoredCase{R"({"gains":[6,5,4,2,0,0,0,0,0,0],"enabled":true,"extra":1})", gains(EQPreset::bass)},
        StoredCase{R"({"enabled":true,"gains":[6,5,4,2,0,0,0,0,0]})", std::nullopt},
        StoredCase{R"({"gains":[6,5,4,2,0,0,0,0,0,0]})", std::nullopt},
        StoredCase{R"({"enabled":1,"gains":[6,5,4,2,0,0,0,0,0,0]})", std::nullopt},
        StoredCase{R"({"enabled":true,"gains":[6,5,4,"2",0,0,0,0,0,0]})", std::nullopt},
        StoredCase{R"({"enabled":true,"gains":[6,5,4,null,0,0,0,0,0,0]})", std::nullopt},
        StoredCase{R"({"enabled":true,"gains":[1e400,0,0,0,0,0,0,0,0,0]})", std::nullopt},
        StoredCase{R"([true])", std::nullopt}, StoredCase{"not json", std::nullopt}, StoredCase{"", std::nullopt},
        // Out of range: clamped, also far beyond what a float holds.
        StoredCase{R"({"enabled":true,"gains":[40,-13,1e300,0,0,0,0,0,0,-12.5]})",
                   std::vector<float>{12, -12, 12, 0, 0, 0, 0, 0, 0, -12}}));

} // namespace
