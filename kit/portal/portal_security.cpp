/*
 * Makes the keys, codes, digests, QR text and TLS contexts of the transfer protocol, mostly on top
 * of OpenSSL. A pairing code goes through HKDF to become a PSK, while a QR text carries its key
 * directly. A key given to makeContext is hung on the SSL_CTX, where the PSK callbacks fetch it
 * during a handshake. QR parsing checks the characters and escapes of the whole text first, then
 * cuts it, then decodes the pieces, and the decoder depends on that order. Unusable QR text gives
 * no value, whereas a failed random source or a refused TLS setting throws.
 */
#include "portal/portal_security.h"

#include "portal/base64.h"
#include "crypto/system_random.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace velta::portal {

namespace {

// Borrows the characters without copying them, so the span is valid only as long as the text
// behind it.
std::span<const std::uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // High nibble first: 0x3C gives 3 and then c.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

// Fills the whole span or throws, so a caller never goes on with a key or code that was only
// partly drawn.
void randomBytes(std::span<std::uint8_t> out) {
    if (!systemRandom(out)) {
        throw std::runtime_error("secure random source failed");
    }
}

struct DigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

Digest newSha256() {
    Digest ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 unavailable");
    }
    return ctx;
}

// Keeps just the bytes OpenSSL reports: 32 for SHA-256, hence 64 digits. The context must not be
// updated after this.
std::string finish(EVP_MD_CTX* ctx) {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, digest.data(), &length) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return hex(std::span(digest.data(), length));
}

// --- URL pieces of the QR text ---

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelimiter(unsigned char c) {
    return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// What may stand unescaped in a query value: the query's characters without "&", which
// separates the pairs.
bool isQueryValueChar(unsigned char c) {
    // Plus and equals stay unescaped. That round-trips because percentDecode leaves a plus alone
    // and queryItems cuts a pair at its first equals sign.
    return isUnreserved(c) || (isSubDelimiter(c) && c != '&') || c == ':' || c == '@' ||
           c == '/' || c == '?';
}

// The percent sign is absent because splitUrl handles escapes in a branch of their own before
// asking here.
bool isUrlChar(unsigned char c) {
    return isUnreserved(c) || isSubDelimiter(c) ||
           std::string_view(":/?#[]@").find(static_cast<char>(c)) != std::string_view::npos;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentEncode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        // Without the unsigned type, bytes from 0x80 up could be negative and index outside the
        // digit table. The text is encoded byte by byte, so a UTF-8 ñ (C3 B1) becomes %C3%B1.
        const auto c = static_cast<unsigned char>(ch);
        if (isQueryValueChar(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        }
    }
    return out;
}

// The text was checked for well-formed escapes before this is called.
std::string percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // For %4D this is 4 << 4 | 13 = 77, the letter M. Both digits exist because splitUrl
            // saw the whole text first, and its later cuts fall on delimiters, which are never
            // hexadecimal digits.
            out.push_back(static_cast<char>(hexDigit(text[i + 1]) << 4 | hexDigit(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The lead byte tells how many continuation bytes follow, and each of those adds six bits. For C3
// B1 the point starts at 3 and becomes 3 << 6 | 0x31 = 0xF1. Empty text is valid.
bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t point = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            point = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            point = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            point = c & 0x07;
        } else {
            // Stray continuation bytes end here, as do C0 and C1, which could only begin overlong
            // forms, and everything from F5 up.
            return false;
        }
        // The sequence's last byte sits at i + extra, so that index must exist: a three-byte lead
        // at index 4 of a 6-byte text needs index 6 and fails.
        if (i + extra >= text.size()) return false;
        for (std::size_t j = 1; j <= extra; ++j) {
            const auto next = static_cast<unsigned char>(text[i + j]);
            if ((next & 0xC0) != 0x80) return false;
            point = point << 6 | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        if ((extra == 2 && point < 0x800) || (extra == 3 && point < 0x10000) ||
            (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) {
            // For instance, ED A0 80 decodes to 0xD800, a surrogate.
            return false;
        }
        i += extra + 1;
    }
    return true;
}

struct QueryItem {
    std::string name;
    // No value means the pair had no equals sign; "k=" holds an empty string instead.
    std::optional<std::string> value;
};

// Splits "velta-portal://pair?..." into its parts the way a URL parser does, refusing
// characters a URL cannot hold and broken percent escapes.
struct UrlParts {
    // The scheme and query are views into the parsed text and must not outlive it; the host is a
    // decoded copy.
    std::string_view scheme;
    std::string host;
    // Still escaped, so that an escaped ampersand inside a value does not split it in queryItems.
    std::optional<std::string_view> query;
};

std::optional<UrlParts> splitUrl(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            // The length test comes first, so an escape cut short by the end of the text is
            // refused before its digits are read.
            if (i + 2 >= text.size() || hexDigit(text[i + 1]) < 0 || hexDigit(text[i + 2]) < 0) {
                return std::nullopt;
            }
            i += 2;
        } else if (!isUrlChar(c)) {
            return std::nullopt;
        }
    }

    UrlParts parts;
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    parts.scheme = text.substr(0, colon);
    for (std::size_t i = 0; i < parts.scheme.size(); ++i) {
        const auto c = static_cast<unsigned char>(parts.scheme[i]);
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        // A scheme starts with a letter; digits, plus, minus and dot may only follow.
        if (!letter && (i == 0 || !other)) return std::nullopt;
    }
    std::string_view rest = text.substr(colon + 1);

    // The fragment is cut off before the query is looked for, so a question mark behind the hash
    // does not start one.
    const std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    const std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        parts.query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    // Without the two slashes the host stays empty, and parseQR then refuses the text.
    if (rest.substr(0, 2) == "//") {
        std::string_view authority = rest.substr(2);
        // A path is dropped: pair/x still gives the host pair. With no slash, find returns npos
        // and substr keeps the rest.
        authority = authority.substr(0, authority.find('/'));
        const std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) authority = authority.substr(at + 1);
        std::string_view host = authority;
        // A bracketed host is kept whole, since the colons inside it do not introduce a port.
        if (!authority.empty() && authority.front() != '[') {
            const std::size_t portColon = authority.find(':');
            if (portColon != std::string_view::npos) {
                host = authority.substr(0, portColon);
                // The port is checked for digits and then discarded; an empty one passes.
                for (char c : authority.substr(portColon + 1)) {
                    if (c < '0' || c > '9') return std::nullopt;
                }
            }
        }
        parts.host = percentDecode(host);
    }
    return parts;
}

std::vector<QueryItem> queryItems(std::string_view query) {
    std::vector<QueryItem> items;
    std::size_t start = 0;
    // The comparison includes the end so that an empty query or a trailing ampersand still yields
    // an item: "k=1&" gives k and then one with an empty name.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view pair = query.substr(start, end - start);
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) {
            items.push_back({percentDecode(pair), std::nullopt});
        } else {
            // Cut before decoding, and at the first equals sign, so a value such as AB== keeps its
            // padding.
            items.push_back({percentDecode(pair.substr(0, equals)), percentDecode(pair.substr(equals + 1))});
        }
        start = end + 1;
    }
    return items;
}

// --- TLS ---

constexpr std::size_t maxIdentity = 128;

// The key and identity ride on the SSL_CTX so the PSK callbacks find them; they are wiped
// and freed with the context.
struct PskSecret {
    Bytes key;
    std::string identity;
    // Key exchanges still allowed, when limited.
    std::shared_ptr<std::atomic<int>> tries;
};

// OpenSSL calls this when a context is freed, with null if no secret was attached. makeContext
// also calls it directly when attaching fails.
void freeSecret(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    auto* secret = static_cast<PskSecret*>(ptr);
    if (secret == nullptr) return;
    // A plain memset right before the delete could be optimised away; this call is not.
    OPENSSL_cleanse(secret->key.data(), secret->key.size());
    delete secret;
}

int secretIndex() {
    // Registered once, on first use. All contexts must share this index, or secretOf would look in
    // a different slot from the one makeContext filled.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSecret);
    return index;
}

const PskSecret* secretOf(SSL* ssl) {
    return static_cast<const PskSecret*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), secretIndex()));
}

// Returning 0 makes OpenSSL abort the handshake. The extra byte in the identity check is for its
// terminating NUL, which is copied too.
unsigned int clientPsk(SSL* ssl, const char*, char* identity, unsigned int maxIdentityLength,
                       unsigned char* psk, unsigned int maxPskLength) {
    const PskSecret* secret = secretOf(ssl);
    if (secret == nullptr || secret->identity.size() + 1 > maxIdentityLength ||
        secret->key.size() > maxPskLength) {
        return 0;
    }
    std::memcpy(identity, secret->identity.c_str(), secret->identity.size() + 1);
    std::memcpy(psk, secret->key.data(), secret->key.size());
    return static_cast<unsigned int>(secret->key.size());
}

// A null counter means no limit. With 5 in it, the exchanges that see 5, 4, 3, 2 and 1 go on, and
// the next sees 0 and is refused. A wrong identity is turned away earlier and uses up no try.
unsigned int serverPsk(SSL* ssl, const char* identity, unsigned char* psk, unsigned int maxPskLength) {
    const PskSecret* secret = secretOf(ssl);
    if (secret == nullptr || identity == nullptr || secret->identity != identity ||
        secret->key.size() > maxPskLength) {
        return 0;
    }
    // Counted before the peer's proof is checked, so handshakes side by side get no more.
    if (secret->tries && secret->tries->fetch_sub(1) <= 0) return 0;
    std::memcpy(psk, secret->key.data(), secret->key.size());
    return static_cast<unsigned int>(secret->key.size());
}

std::shared_ptr<asio::ssl::context> makeContext(asio::ssl::context::method method,
                                                std::span<const std::uint8_t> key,
                                                std::string_view identity, bool server,
                                                std::shared_ptr<std::atomic<int>> tries = {}) {
    // OpenSSL handles the identity as a C string, so a NUL inside would silently shorten it.
    if (identity.empty() || identity.size() > maxIdentity ||
        identity.find('\0') != std::string_view::npos) {
        throw std::invalid_argument("PSK identity must be 1 to 128 bytes without NUL");
    }
    if (key.empty() || key.size() > PSK_MAX_PSK_LEN) {
        throw std::invalid_argument("PSK must be 1 to 256 bytes");
    }
    auto context = std::make_shared<asio::ssl::context>(method);
    SSL_CTX* ctx = context->native_handle();
    // Owned by this function until it is attached; from then on the context frees it, also when a
    // later step throws.
    auto* secret = new PskSecret{Bytes(key.begin(), key.end()), std::string(identity), std::move(tries)};
    if (SSL_CTX_set_ex_data(ctx, secretIndex(), secret) != 1) {
        freeSecret(nullptr, secret, nullptr, 0, 0, nullptr);
        throw std::runtime_error("cannot attach the PSK to the TLS context");
    }
    // Equal lower and upper bounds pin the version to TLS 1.2.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx, std::string(PortalSecurity::cipher).c_str()) != 1 ||
        SSL_CTX_set_ciphersuites(ctx, "") != 1) { // no TLS 1.3 suites either
        throw std::runtime_error("TLS context refused the PSK settings");
    }
    // With tickets off here and the session cache off below, no session is resumed. A resumed one
    // would skip the key exchange, and with it serverPsk and its count.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // A PSK suite has no certificate to verify. A peer with a different key fails at the
    // handshake's Finished messages instead.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (server) {
        SSL_CTX_set_psk_server_callback(ctx, serverPsk);
    } else {
        SSL_CTX_set_psk_client_callback(ctx, clientPsk);
    }
    return context;
}

} // namespace

Bytes PortalSecurity::newKey() {
    // The same length parseQR insists on.
    Bytes key(32);
    randomBytes(key);
    return key;
}

std::string PortalSecurity::pairingCode() {
    // Rejection sampling: draws in the top, incomplete block of a million are thrown away,
    // so every code is equally likely (a plain modulo would favour the low ones).
    constexpr std::uint32_t range = 1'000'000;
    // UINT32_MAX % range is 967295, so the limit is 4294000000, exactly 4294 full blocks. About
    // one draw in 4400 is repeated.
    constexpr std::uint32_t limit = UINT32_MAX - UINT32_MAX % range;
    std::uint32_t draw = 0;
    do {
        std::array<std::uint8_t, 4> raw{};
        randomBytes(raw);
        draw = std::uint32_t{raw[0]} << 24 | std::uint32_t{raw[1]} << 16 |
               std::uint32_t{raw[2]} << 8 | raw[3];
    } while (draw >= limit);
    std::array<char, 8> text{};
    // Zero-padded to six digits: a draw of 1000042 leaves 42 and gives 000042. The buffer also has
    // room for the NUL, which the returned string leaves out.
    std::snprintf(text.data(), text.size(), "%06u", static_cast<unsigned>(draw % range));
    return std::string(text.data(), 6);
}

Bytes PortalSecurity::hkdfSha256(std::span<const std::uint8_t> inputKey,
                                 std::span<const std::uint8_t> salt,
                                 std::span<const std::uint8_t> info, std::size_t length) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (kdf == nullptr) throw std::runtime_error("HKDF unavailable");
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The context keeps its own reference to the algorithm, so this one can go at once, before the
    // null check.
    EVP_KDF_free(kdf);
    if (ctx == nullptr) throw std::runtime_error("HKDF unavailable");

    char digest[] = "SHA256";
    // OpenSSL's parameter array takes non-const pointers but only reads through them.
    auto* ikm = const_cast<std::uint8_t*>(inputKey.data());
    auto* saltBytes = const_cast<std::uint8_t*>(salt.data());
    auto* infoBytes = const_cast<std::uint8_t*>(info.data());
    // No mode is given, so OpenSSL does both the extract and the expand step. The 0 after the
    // digest name means its length is taken from the NUL, and the end marker stops OpenSSL from
    // reading on.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm, inputKey.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, saltBytes, salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, infoBytes, info.size()),
        OSSL_PARAM_construct_end(),
    };
    // HKDF with SHA-256 yields at most 255 * 32 = 8160 bytes; a longer request fails in the
    // derivation and throws.
    Bytes out(length);
    const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    // Freed before the outcome is examined, so a failed derivation does not leak it.
    EVP_KDF_CTX_free(ctx);
    if (ok != 1) throw std::runtime_error("HKDF failed");
    return out;
}

// Deterministic: two sides that enter the same code get the same 32 bytes without sending them.
Bytes PortalSecurity::pairingKey(std::string_view code) {
    return hkdfSha256(asBytes(code), asBytes(pairingSalt), asBytes(pairingInfo), 32);
}

std::string PortalSecurity::qrString(std::span<const std::uint8_t> key, std::string_view mac) {
    return "velta-portal://pair?k=" + Base64::encode(key, Base64::Alphabet::urlSafe) +
           "&n=" + percentEncode(mac);
}

std::optional<PortalSecurity::Pairing> PortalSecurity::parseQR(std::string_view text) {
    const auto parts = splitUrl(text);
    // The comparisons are case-sensitive, so a scheme in capitals is refused.
    if (!parts || parts->scheme != "velta-portal" || parts->host != "pair" || !parts->query) {
        return std::nullopt;
    }
    const auto items = queryItems(*parts->query);

    const QueryItem* keyItem = nullptr;
    const QueryItem* nameItem = nullptr;
    // The first k and the first n win; repeats and other names are ignored. The pointers refer
    // into items, which must stay unchanged while they are used.
    for (const QueryItem& item : items) {
        if (keyItem == nullptr && item.name == "k") keyItem = &item;
        if (nameItem == nullptr && item.name == "n") nameItem = &item;
    }
    if (keyItem == nullptr || !keyItem->value) return std::nullopt;

    // Returned to the standard alphabet and padded to a multiple of four: the 43 characters of a
    // 32-byte key gain one equals sign.
    std::string keyText = *keyItem->value;
    for (char& c : keyText) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    while (keyText.size() % 4 != 0) keyText.push_back('=');
    auto key = Base64::decode(keyText);
    if (!key || key->size() != 32) return std::nullopt;

    // Used when n is missing or has no equals sign; "n=" gives an empty name instead.
    std::string mac = "Ordenador";
    if (nameItem != nullptr && nameItem->value) {
        // Checked after decoding, because escapes can spell arbitrary bytes. A bad name rejects
        // the whole text, key included.
        if (!isValidUtf8(*nameItem->value)) return std::nullopt;
        mac = *nameItem->value;
    }
    return Pairing{std::move(*key), std::move(mac)};
}

std::string PortalSecurity::sha256(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::filesystem::filesystem_error("cannot open", file,
                                                std::error_code(errno, std::generic_category()));
    }
    // Closed on every path; a failing close changes nothing about what was read.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    Digest ctx = newSha256();
    Bytes buffer(1 << 20);
    for (;;) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0) {
            // A signal interrupted the read before it delivered data, so it is simply repeated.
            if (errno == EINTR) continue;
            throw std::filesystem::filesystem_error("cannot read", file,
                                                    std::error_code(errno, std::generic_category()));
        }
        // End of file. An empty file arrives here at once and gets the digest of zero bytes.
        if (count == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(count));
    }
    return finish(ctx.get());
}

std::string PortalSecurity::sha256(std::span<const std::uint8_t> bytes) {
    Digest ctx = newSha256();
    EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
    return finish(ctx.get());
}

std::shared_ptr<asio::ssl::context> PortalSecurity::clientContext(std::span<const std::uint8_t> key,
                                                                  std::string_view identityText) {
    return makeContext(asio::ssl::context::tls_client, key, identityText, false);
}

std::shared_ptr<asio::ssl::context> PortalSecurity::serverContext(std::span<const std::uint8_t> key,
                                                                  std::string_view identityText,
                                                                  std::shared_ptr<std::atomic<int>> tries) {
    // The context shares the counter with the caller, who can therefore read or change it while
    // handshakes run.
    return makeContext(asio::ssl::context::tls_server, key, identityText, true, std::move(tries));
}

void PortalSecurity::enableKeepAlive(asio::ip::tcp::socket& socket) {
    socket.set_option(asio::socket_base::keep_alive(true));
    const int idle = keepAliveIdleSeconds;
    // Set on the native handle because Asio offers no option for the idle time. The failure is
    // thrown by hand, as a raw call reports it only through errno.
    if (::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) {
        throw std::system_error(errno, std::generic_category(), "TCP_KEEPIDLE");
    }
}

} // namespace velta::portal
