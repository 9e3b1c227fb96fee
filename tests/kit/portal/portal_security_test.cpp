/*
 * Checks the security helpers of the portal against fixed vectors and against each other: key
 * derivation, pairing codes, base64, QR text, SHA-256, TLS contexts and keep-alive. Formats shared
 * with other devices are compared with recorded values, because a round trip alone would still
 * pass if both directions changed together. The QR tests build on the base64 ones, since the key
 * travels as URL-safe base64 inside the link. The tests share no mutable state and can run in any
 * order. Files to be hashed are written to scratch files that last as long as their owner object.
 */
#include "portal/portal_security.h"

#include "portal/base64.h"
#include "portal_test_support.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <unistd.h>

using namespace velta::portal;
using velta::portal::test::bytesOf;
using velta::portal::test::fromHex;
using velta::portal::test::hexOf;

namespace {

// A scratch file removed when the test ends.
struct TempFile {
    std::filesystem::path path;
    explicit TempFile(const Bytes& content) {
        // mkstemp overwrites the six X characters in place, so this must be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/velta-portal-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) throw std::runtime_error("mkstemp");
        ::close(fd);
        path = name;
        // The stream is a local, so it is flushed and closed when the constructor ends, before a
        // test can hash the file.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    ~TempFile() { std::filesystem::remove(path); }
};

// A 32-byte key has 256 bits: 42 characters carry 252 of them and a 43rd carries the last 4. The
// single padding sign is left off, as in the QR text.
const std::string zeroKeyText(43, 'A');

} // namespace

TEST(PortalSecurity, HkdfMatchesRfc5869AndOurRecordedPairingKeys) {
    // RFC 5869, test case 1.
    const Bytes okm = PortalSecurity::hkdfSha256(Bytes(22, 0x0b), fromHex("000102030405060708090a0b0c"),
                                                 fromHex("f0f1f2f3f4f5f6f7f8f9"), 42);
    EXPECT_EQ(hexOf(okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");

    // Recorded with an independent HKDF; a change here breaks pairing with every phone.
    EXPECT_EQ(PortalSecurity::pairingSalt.size(), 23u);
    EXPECT_EQ(PortalSecurity::pairingInfo.size(), 3u);
    EXPECT_EQ(hexOf(PortalSecurity::pairingKey("123456")),
              "30c3fe574242678f338970e92c482ae28ca92e5e1dac645e6fafb5586986b53b");
    // The code is hashed as text, so its leading zeros count; deriving from the number 42 would
    // give another key.
    EXPECT_EQ(hexOf(PortalSecurity::pairingKey("000042")),
              "3c22cd7c2f8baa9ba9c11fd607d40363c9a1b2975cc1b37f2dbebf93903c05bc");
    // Phone and computer each derive the key on their own, so equal codes must give equal keys,
    // with nothing random mixed in.
    EXPECT_EQ(PortalSecurity::pairingKey("123456"), PortalSecurity::pairingKey("123456"));
    EXPECT_EQ(PortalSecurity::pairingKey("12345").size(), 32u); // any text derives some key
}

TEST(PortalSecurity, PairingCodesAreSixDigitsWithLeadingZerosKept) {
    std::set<std::string> codes;
    bool leadingZero = false;
    for (int i = 0; i < 3000; ++i) {
        const std::string code = PortalSecurity::pairingCode();
        ASSERT_EQ(code.size(), 6u) << code;
        for (char c : code) ASSERT_TRUE(c >= '0' && c <= '9') << code;
        leadingZero = leadingZero || code[0] == '0';
        codes.insert(code);
    }
    // About 300 of 3000 codes start with 0; none would if the zeros were dropped.
    EXPECT_TRUE(leadingZero);
    // With a million possible codes, 3000 even draws give about 3000 * 3000 / 2 / 1000000 = 4.5
    // repeats, so some 2995 distinct codes. The bound of 2900 tolerates chance but catches a
    // narrow generator.
    EXPECT_GT(codes.size(), 2900u);

    const Bytes a = PortalSecurity::newKey();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, PortalSecurity::newKey());
}

TEST(Base64, EncodesAndDecodesStrictly) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(Base64::encode(bytesOf(plain)), encoded);
        EXPECT_EQ(Base64::decode(encoded), bytesOf(plain));
    }
    // The bits 11111011 11111111 split into 62, 63 and 60, which reaches both characters that
    // differ between the alphabets. The URL-safe form also drops the padding.
    EXPECT_EQ(Base64::encode(Bytes{0xfb, 0xff}, Base64::Alphabet::urlSafe), "-_8");
    EXPECT_EQ(Base64::encode(Bytes{0xfb, 0xff}), "+/8=");
    // Besides bad padding and stray characters, leftover bits must be zero: in "Zh==" the h is 33
    // (100001), whose low four bits belong to no byte. The last two entries show that the default
    // alphabet refuses the URL-safe characters.
    for (const char* bad : {"Zg=", "Zg", "Z===", "====", "Zh==", "Zm9=", "Zg==Zg==", "=Zm9", "Zm9v\n",
                            "Zm 9", "Zm9-", "Zm9_"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Base64::decode(bad), std::nullopt);
    }
}

TEST(PortalSecurity, QrTextRoundTripsKeysAndNames) {
    EXPECT_EQ(PortalSecurity::qrString(Bytes(32, 0), "Mac de Ana"),
              "velta-portal://pair?k=" + zeroKeyText + "&n=Mac%20de%20Ana");

    const Bytes key = PortalSecurity::newKey();
    // The names hold characters with a meaning in a query, such as &, =, #, % and +. A plus must
    // come back as a plus, not as a space, and an empty name must stay empty instead of turning
    // into the default.
    for (const char* name : {"Mac de Ana", "Tom & Jerry", "a=b=c", "Ñandú", "uno+dos", "", "100% #1?",
                             "k=x&n=y", "línea\nnueva"}) {
        SCOPED_TRACE(name);
        const std::string text = PortalSecurity::qrString(key, name);
        EXPECT_EQ(text.find(' '), std::string::npos);
        const auto parsed = PortalSecurity::parseQR(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(parsed->key, key);
        EXPECT_EQ(parsed->mac, name);
    }
    // Keys whose base64 uses the characters that the URL-safe alphabet swaps.
    const Bytes awkward(32, 0xfb);
    EXPECT_EQ(PortalSecurity::parseQR(PortalSecurity::qrString(awkward, "x"))->key, awkward);
}

TEST(PortalSecurity, ParseQrRejectsEverythingButAPairingUrl) {
    const std::string k = "k=" + zeroKeyText;
    const std::string key31 = Base64::encode(Bytes(31, 1), Base64::Alphabet::urlSafe);
    // Without padding, 33 bytes make 44 characters, as many as a 32-byte key with its padding
    // kept. The length therefore has to be judged on the decoded bytes, not on the text.
    const std::string key33 = Base64::encode(Bytes(33, 1), Base64::Alphabet::urlSafe);
    struct Case {
        std::string text;
        std::optional<std::string> mac; // nothing = no value expected
    };
    // Rules the table fixes: a missing n, or one without an equals sign, gives the default name,
    // while "n=" gives an empty one. The first of repeated items wins, unknown items are skipped,
    // and scheme and host are case-sensitive.
    const Case cases[] = {
        {"velta-portal://pair?" + k + "&n=Ana", "Ana"},
        {"velta-portal://pair?" + k, "Ordenador"},
        {"velta-portal://pair?" + k + "&n", "Ordenador"},
        {"velta-portal://pair?" + k + "&n=", ""},
        {"velta-portal://pair?" + k + "=&n=Ana", "Ana"}, // key text with its padding kept
        {"velta-portal://pair?n=Ana&x=1&" + k + "&k=BBBB&n=Otro", "Ana"},
        {"velta-portal://user@pair:8080/some/path?" + k + "&n=Ana#frag", "Ana"},
        {"velta-portal://pair?" + k + "&n=Ana%26Bob%3D", "Ana&Bob="},
        {"velta-portals://pair?" + k, std::nullopt},
        {"Velta-portal://pair?" + k, std::nullopt},
        {"velta-portal://Pair?" + k, std::nullopt},
        {"velta-portal://pairing?" + k, std::nullopt},
        {"velta-portal:pair?" + k, std::nullopt},
        {"velta-portal://pair", std::nullopt},
        {"velta-portal://pair?n=Ana", std::nullopt},
        {"velta-portal://pair?k&" + k, std::nullopt}, // the first k has no value
        {"velta-portal://pair?k=" + key31, std::nullopt},
        {"velta-portal://pair?k=" + key33, std::nullopt},
        {"velta-portal://pair?k=" + zeroKeyText.substr(1) + "*", std::nullopt},
        {"velta-portal://pair?" + k + "&n=Ana Bob", std::nullopt}, // raw space: not a URL
        {"velta-portal://pair?" + k + "&n=%zz", std::nullopt},
        {"velta-portal://pair?" + k + "&n=%ff", std::nullopt}, // not UTF-8
        {"velta-portal://pair:80x?" + k, std::nullopt},
        {"", std::nullopt},
        {"://pair?" + k, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = PortalSecurity::parseQR(c.text);
        // A fatal check, because the lines below dereference both optionals and need them to
        // agree.
        ASSERT_EQ(parsed.has_value(), c.mac.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->mac, *c.mac);
            EXPECT_EQ(parsed->key, Bytes(32, 0));
        }
    }
}

TEST(PortalSecurity, Sha256OfBytesAndFiles) {
    const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    EXPECT_EQ(PortalSecurity::sha256(Bytes{}), empty);
    EXPECT_EQ(PortalSecurity::sha256(bytesOf("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The temporary lives until the end of the full expression, so the file still exists while it
    // is hashed.
    EXPECT_EQ(PortalSecurity::sha256(TempFile({}).path), empty);

    // 2.5 MiB: two full 1 MiB reads and a partial one.
    Bytes content(2 * 1024 * 1024 + 512 * 1024);
    // The pattern repeats every 251 bytes, which does not divide 1 MiB, so the blocks differ: the
    // first starts with 3, the second with 42. Swapped or repeated reads would change the digest.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>((i * 7 + 3) % 251);
    const TempFile file(content);
    EXPECT_EQ(PortalSecurity::sha256(file.path),
              "b28d970179e14fe9448de3331a35eba40640cc46eb5480baa3f38b35bbb772ca");
    EXPECT_EQ(PortalSecurity::sha256(file.path), PortalSecurity::sha256(content));

    EXPECT_THROW(PortalSecurity::sha256(std::filesystem::path("/nonexistent/velta")), std::filesystem::filesystem_error);
    // On Linux a directory can be opened for reading and only the read fails, so a read error must
    // be reported and not taken for the end of an empty file.
    EXPECT_THROW(PortalSecurity::sha256(std::filesystem::path("/tmp")), std::filesystem::filesystem_error);
}

TEST(PortalSecurity, TlsContextsAllowOnlyTls12WithThePskSuite) {
    const Bytes key(32, 9);
    const auto client = PortalSecurity::clientContext(key, PortalSecurity::identity);
    const auto server = PortalSecurity::serverContext(key, PortalSecurity::identity);
    EXPECT_NE(client, PortalSecurity::clientContext(key, PortalSecurity::identity)); // one per connection
    for (const auto& context : {client, server}) {
        SSL_CTX* ctx = context->native_handle();
        EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
        EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_2_VERSION);
        // With tickets and the session cache both off, no session can be resumed, so every
        // connection has to prove the key in a full handshake.
        EXPECT_NE(SSL_CTX_get_options(ctx) & SSL_OP_NO_TICKET, 0u);
        EXPECT_NE(SSL_CTX_get_options(ctx) & SSL_OP_NO_RENEGOTIATION, 0u);
        EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx), SSL_SESS_CACHE_OFF);
        const STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
        ASSERT_EQ(sk_SSL_CIPHER_num(ciphers), 1);
        EXPECT_EQ(SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(ciphers, 0)), 0x00A8);
    }
}

TEST(PortalSecurity, KeepAliveStartsAfterFiveIdleSeconds) {
    asio::io_context io;
    // Giving the protocol opens the socket at once; the options can be set and read back without
    // connecting.
    asio::ip::tcp::socket socket(io, asio::ip::tcp::v4());
    PortalSecurity::enableKeepAlive(socket);
    int on = 0;
    int idle = 0;
    socklen_t size = sizeof(int);
    ASSERT_EQ(getsockopt(socket.native_handle(), SOL_SOCKET, SO_KEEPALIVE, &on, &size), 0);
    ASSERT_EQ(getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size), 0);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(idle, 5);
}
