#pragma once

#include <QString>

#include <array>
#include <optional>

namespace velta {

// The two players Velta follows. The raw values key per-player data (equalizer
// settings) and must not change. `allScriptablePlayers` is the order in which they are
// asked, which decides the winner when both answer.
enum class ScriptablePlayer { music, spotify };

constexpr std::array<ScriptablePlayer, 2> allScriptablePlayers{ScriptablePlayer::music, ScriptablePlayer::spotify};

QString rawValue(ScriptablePlayer player);
std::optional<ScriptablePlayer> scriptablePlayerFromRaw(const QString &raw);

} // namespace velta
