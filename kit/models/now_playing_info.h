#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velta {

using ArtworkBytes = std::vector<std::uint8_t>;

// Encoded artwork, shared rather than copied: one track's megabytes travel with every
// poll's report and every copy of the info, and copying them each time stalled the
// main thread. Equal when both are absent, or both hold the same bytes.
class SharedArtwork {
public:
    SharedArtwork() = default;
    SharedArtwork(std::nullopt_t) {}
    SharedArtwork(ArtworkBytes bytes)
        : m_bytes(std::make_shared<const ArtworkBytes>(std::move(bytes)))
    {
    }
    SharedArtwork(std::optional<ArtworkBytes> bytes)
    {
        if (bytes)
            m_bytes = std::make_shared<const ArtworkBytes>(std::move(*bytes));
    }

    bool has_value() const { return m_bytes != nullptr; }
    explicit operator bool() const { return has_value(); }
    const ArtworkBytes &operator*() const { return *m_bytes; }
    const ArtworkBytes *operator->() const { return m_bytes.get(); }

    bool operator==(const SharedArtwork &other) const
    {
        return m_bytes == other.m_bytes || (m_bytes && other.m_bytes && *m_bytes == *other.m_bytes);
    }
    bool operator==(const ArtworkBytes &bytes) const { return m_bytes && *m_bytes == bytes; }

private:
    std::shared_ptr<const ArtworkBytes> m_bytes;
};

// The current track as a player reported it. Texts are UTF-8.
struct NowPlayingInfo {
    std::string title; // never empty in a value that comes from a player
    std::string artist;
    std::string album;
    double duration = 0; // seconds
    double elapsed = 0;  // seconds, when the value was taken
    bool isPlaying = false;
    SharedArtwork artworkData; // encoded image

    // Nothing playing.
    static const NowPlayingInfo empty;

    // Every field; a NaN time is never equal, and absent artwork differs from present.
    bool operator==(const NowPlayingInfo &) const = default;
};

// What the user can ask of the playing player.
struct PlaybackCommand {
    enum class Kind { seek, setVolume, playPause, next, previous };

    Kind kind = Kind::playPause;
    double seconds = 0; // seek
    float volume = 0;   // setVolume, 0...1

    static PlaybackCommand seek(double seconds) { return {Kind::seek, seconds, 0}; }
    static PlaybackCommand setVolume(float volume) { return {Kind::setVolume, 0, volume}; }
    static PlaybackCommand playPause() { return {Kind::playPause, 0, 0}; }
    static PlaybackCommand next() { return {Kind::next, 0, 0}; }
    static PlaybackCommand previous() { return {Kind::previous, 0, 0}; }
};

} // namespace velta
