#pragma once

#include "models/now_playing_info.h"

#include <QDBusMessage>
#include <QString>

#include <cstddef>
#include <optional>

namespace velta {

// What one MPRIS player's Player properties (its GetAll answer) say: nothing when it is
// stopped or has no title. Every value is read through DBusValue, so one of another type
// is missing; no more than the bounds are read. Any thread.
struct MprisAnswer {
    NowPlayingInfo info; // without artwork
    QString trackId;
    QString artUrl;
};

struct MprisBounds {
    int maxPropertyEntries = 0; // entries of each property map looked at
    int maxArtists = 0;
    std::size_t maxTextBytes = 0; // title, artist and album are cut to this
};

std::optional<MprisAnswer> readMprisAnswer(const QDBusMessage &reply, const MprisBounds &bounds);

} // namespace velta
