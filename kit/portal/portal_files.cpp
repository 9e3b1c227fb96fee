#include "portal/portal_files.h"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace velta::portal {

namespace {

// Code point at `i` and its length in bytes; a broken sequence counts as one byte U+FFFD.
std::pair<std::uint32_t, std::size_t> decodeAt(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (length == 0 || i + length > text.size()) return {0xFFFD, 1};
    std::uint32_t point = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t j = 1; j < length; ++j) {
        const auto next = static_cast<unsigned char>(text[i + j]);
        if ((next & 0xC0) != 0x80) return {0xFFFD, 1};
        point = point << 6 | (next & 0x3F);
    }
    return {point, length};
}

std::size_t startOfLast(std::string_view text) {
    std::size_t i = text.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80 && text.size() - i < 4) --i;
    return i;
}

bool isTrimmed(std::uint32_t c) {
    return c == '.' || c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool isControl(std::uint32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Characters that show nothing yet change what a name seems to say: the bidirectional
// controls (U+202E turns "factura\u202Efdp.exe" into what reads as "facturaexe.pdf"), the
// zero-width ones, byte-order marks, soft hyphens and the invisible tags.
bool isInvisible(std::uint32_t c) {
    return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x115F || c == 0x1160 || c == 0x180E ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
           c == 0x3164 || c == 0xFEFF || c == 0xFFA0 || (c >= 0xFFF9 && c <= 0xFFFB) ||
           (c >= 0xE0000 && c <= 0xE007F);
}

// The composed form (NFC), so that one name typed two ways is one name on disk; the text
// as it came when it cannot be converted.
std::string composed(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
    if (U_FAILURE(status) || text.size() > 64 * 1024) return text;
    std::vector<UChar> wide(text.size() + 1);
    int32_t wideLength = 0;
    u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wideLength, text.data(),
                  static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) return text;
    if (unorm2_isNormalized(nfc, wide.data(), wideLength, &status) && U_SUCCESS(status)) return text;
    status = U_ZERO_ERROR;
    // Composing never makes text longer than three times its length.
    std::vector<UChar> normal(static_cast<std::size_t>(wideLength) * 3 + 1);
    const int32_t normalLength =
        unorm2_normalize(nfc, wide.data(), wideLength, normal.data(), static_cast<int32_t>(normal.size()), &status);
    if (U_FAILURE(status)) return text;
    std::string out(static_cast<std::size_t>(normalLength) * 3 + 1, '\0');
    int32_t outLength = 0;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &outLength, normal.data(), normalLength, &status);
    if (U_FAILURE(status)) return text;
    out.resize(static_cast<std::size_t>(outLength));
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty()) {
        const auto [point, length] = decodeAt(text, 0);
        if (!isTrimmed(point)) break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        const std::size_t last = startOfLast(text);
        const auto [point, length] = decodeAt(text, last);
        if (!isTrimmed(point) || last + length != text.size()) break;
        text.remove_suffix(length);
    }
    return text;
}

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view cut(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

struct Parts {
    std::string stem;
    std::string extension;
};

Parts split(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {name, {}};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string numbered(const Parts& parts, unsigned n) {
    // Built by appending: g++ 12 at -O3 warns falsely about "literal" + string.
    std::string suffix(1, ' ');
    suffix.append(std::to_string(n));
    std::string extension;
    if (!parts.extension.empty()) extension.append(1, '.').append(parts.extension);
    if (suffix.size() + extension.size() > PortalFiles::maxName - 1) {
        extension = std::string(cut(extension, PortalFiles::maxName - 1 - suffix.size()));
    }
    const std::size_t room = PortalFiles::maxName - suffix.size() - extension.size();
    return std::string(cut(parts.stem, room)) + suffix + extension;
}

bool isTaken(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

constexpr unsigned maxTries = 100000;

// Copies `from` into a new hidden file in `folder`, flushed to disk, and returns its path:
// the final name is only given to a complete file.
std::filesystem::path copyHidden(const std::filesystem::path& from, const std::filesystem::path& folder, int& error) {
    error = 0;
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        error = errno;
        return {};
    }
    std::filesystem::path staged;
    int out = -1;
    for (unsigned n = 0; out < 0 && n < 100; ++n) {
        staged = folder / (".velta-portal-" + std::to_string(::getpid()) + "-" + std::to_string(n));
        out = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (out < 0 && errno != EEXIST) break;
    }
    if (out < 0) {
        error = errno;
        ::close(in);
        return {};
    }
    for (;;) {
        const ssize_t count = ::sendfile(out, in, nullptr, 1 << 30);
        if (count == 0) break;
        if (count < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
    }
    if (error == 0 && ::fsync(out) != 0) error = errno;
    if (::close(out) != 0 && error == 0) error = errno;
    ::close(in);
    if (error != 0) {
        ::unlink(staged.c_str());
        return {};
    }
    return staged;
}

// The number last given to each name in each folder, so that the search for the next one
// starts after it: thousands of files of one name would otherwise each try every number
// before theirs. Numbers freed since are not given again, which only skips a few.
class LastNumbers {
public:
    unsigned after(const std::string& key) {
        const std::lock_guard lock(m_lock);
        const auto it = m_numbers.find(key);
        return it == m_numbers.end() ? 1 : it->second;
    }
    void given(const std::string& key, unsigned n) {
        const std::lock_guard lock(m_lock);
        if (m_numbers.size() >= 4096) m_numbers.clear();
        unsigned& last = m_numbers[key];
        last = std::max(last, n);
    }

private:
    std::mutex m_lock;
    std::unordered_map<std::string, unsigned> m_numbers;
};

LastNumbers& lastNumbers() {
    static LastNumbers numbers;
    return numbers;
}

// Renames `from` to the first free form of `name` in `folder`, never replacing anything;
// an errno value on failure (EXDEV across file systems).
int renameFree(const std::filesystem::path& from, const std::filesystem::path& folder, const std::string& clean,
               std::filesystem::path& target) {
    const Parts parts = split(clean);
    const std::string key = (folder / clean).string();
    const unsigned last = lastNumbers().after(key);
    for (unsigned n = 1, tries = 0; tries < maxTries; ++tries, n = n == 1 ? std::max(2u, last + 1) : n + 1) {
        target = folder / (n == 1 ? clean : numbered(parts, n));
        if (isTaken(target)) continue;
        int result = 0;
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
            result = errno;
            if (result == EINVAL || result == ENOSYS) {
                // A file system without the flag: a hard link never replaces either.
                result = ::link(from.c_str(), target.c_str()) == 0 ? 0 : errno;
                if (result == 0) ::unlink(from.c_str());
            }
        }
        if (result == 0 && n > 1) lastNumbers().given(key, n);
        if (result != EEXIST) return result;
    }
    return EEXIST;
}

} // namespace

std::string PortalFiles::cleanName(std::string_view proposed) {
    while (!proposed.empty() && proposed.back() == '/') proposed.remove_suffix(1);
    if (const std::size_t slash = proposed.rfind('/'); slash != std::string_view::npos) {
        proposed.remove_prefix(slash + 1);
    }
    // Bytes that are no character (stray, overlong, surrogate) become U+FFFD: kept as they
    // were, removing an invisible character could join them into a new one, and they keep
    // the name from being composed, so a second cleaning would differ. A peer's JSON names
    // are always UTF-8, so real names never change here.
    std::string visible;
    for (std::size_t i = 0; i < proposed.size();) {
        const auto [point, length] = decodeAt(proposed, i);
        const bool character = !(point == 0xFFFD && length == 1) && static_cast<unsigned char>(proposed[i]) <= 0xF4 && (point < 0xD800 || point > 0xDFFF) &&
                               point <= 0x10FFFF && !(length == 2 && point < 0x80) &&
                               !(length == 3 && point < 0x800) && !(length == 4 && point < 0x10000);
        if (!character) visible.append("\xEF\xBF\xBD");
        else if (!isInvisible(point)) visible.append(proposed.substr(i, length));
        i += length;
    }
    std::string name = composed(visible);
    for (char& c : name) {
        if (c == ':') c = '-';
    }
    std::string clean;
    const std::string_view trimmed = trim(name);
    for (std::size_t i = 0; i < trimmed.size();) {
        const auto [point, length] = decodeAt(trimmed, i);
        if (isControl(point)) clean.push_back('-');
        else clean.append(trimmed.substr(i, length));
        i += length;
    }
    if (clean.size() > maxName) {
        // Keep the extension when the stem alone can make room.
        const Parts parts = split(clean);
        if (!parts.extension.empty() && parts.extension.size() + 2 < maxName / 2) {
            std::string kept(trim(cut(parts.stem, maxName - parts.extension.size() - 1)));
            clean = kept.append(1, '.').append(parts.extension);
        } else {
            clean = std::string(cut(clean, maxName));
        }
        clean = std::string(trim(clean));
    }
    if (clean.empty()) return "Archivo";
    return clean;
}

std::filesystem::path PortalFiles::uniqueURL(const std::filesystem::path& folder, std::string_view name) {
    const std::string clean = cleanName(name);
    if (!isTaken(folder / clean)) return folder / clean;
    const Parts parts = split(clean);
    for (unsigned n = 2;; ++n) {
        std::filesystem::path candidate = folder / numbered(parts, n);
        if (!isTaken(candidate) || n >= maxTries) return candidate;
    }
}

std::filesystem::path PortalFiles::moveInto(const std::filesystem::path& from, const std::filesystem::path& folder,
                                            std::string_view name, std::error_code& error) {
    error.clear();
    const std::string clean = cleanName(name);
    std::filesystem::path target;
    int result = renameFree(from, folder, clean, target);
    if (result == EXDEV) {
        const std::filesystem::path staged = copyHidden(from, folder, result);
        if (result == 0) {
            result = renameFree(staged, folder, clean, target);
            ::unlink(result == 0 ? from.c_str() : staged.c_str());
        }
    }
    if (result != 0) {
        error = std::error_code(result, std::generic_category());
        return {};
    }
    return target;
}

bool PortalFiles::isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        const auto [point, length] = decodeAt(text, i);
        if (length == 1) return false; // a broken sequence
        const bool overlong = (length == 2 && point < 0x80) || (length == 3 && point < 0x800) ||
                              (length == 4 && point < 0x10000);
        if (overlong || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

} // namespace velta::portal
