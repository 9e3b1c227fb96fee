/*
 * Turns a player into its settings key and back; the reverse lookup compares against the same
 * switch, so both directions agree.
 */
#include "music/scriptable_player.h"

namespace velta {

QString rawValue(ScriptablePlayer player)
{
    switch (player) {
    case ScriptablePlayer::music:
        return QStringLiteral("com.apple.Music");
    case ScriptablePlayer::spotify:
        return QStringLiteral("com.spotify.client");
    }
    return {};
}

std::optional<ScriptablePlayer> scriptablePlayerFromRaw(const QString &raw)
{
    for (ScriptablePlayer p : allScriptablePlayers) {
        if (rawValue(p) == raw)
            return p;
    }
    // Unknown text, or a key in different case, gives no player.
    return std::nullopt;
}

} // namespace velta
