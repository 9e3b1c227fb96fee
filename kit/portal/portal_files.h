#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace velta::portal {

// The file-system side of receiving: what a peer's name may become, and moving a finished
// file into the receive folder without ever replacing what is there.
struct PortalFiles {
    static constexpr std::size_t maxName = 255;

    // The name a peer proposed, reduced to one safe path component: the text after the last
    // "/", ":" turned into "-", dots and white space trimmed from both ends, control
    // characters replaced, at most maxName bytes cut at a character boundary; "Archivo"
    // when nothing is left. Never ".", ".." or empty.
    static std::string cleanName(std::string_view proposed);

    // `cleanName(name)` when nothing (not even a dangling link) has it in `folder`, else
    // "stem n.ext" for the first free n from 2.
    static std::filesystem::path uniqueURL(const std::filesystem::path& folder, std::string_view name);

    // Moves `from` into `folder` under the first free form of `name` and returns where it
    // went. Never replaces an existing entry, also when one appears while moving; across
    // file systems the content is copied under a hidden name, flushed to disk, renamed and
    // the source removed.
    static std::filesystem::path moveInto(const std::filesystem::path& from, const std::filesystem::path& folder,
                                          std::string_view name, std::error_code& error);

    static bool isValidUtf8(std::string_view text);
};

} // namespace velta::portal
