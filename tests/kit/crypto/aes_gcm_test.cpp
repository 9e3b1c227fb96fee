/*
 * Checks authenticated encryption through round trips and refusals. The helpers build a 32-byte
 * key from one fill byte and a box sized for the text plus the overhead; the tests then open that
 * box unchanged, damaged, cut short or with another key. Sealing and opening write into buffers
 * the caller has already sized.
 */
#include "crypto/aes_gcm.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

using namespace velta;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

std::array<std::uint8_t, 32> key(std::uint8_t fill)
{
    std::array<std::uint8_t, 32> k{};
    k.fill(fill);
    return k;
}

// Uses EXPECT because gtest's ASSERT macros cannot return from a function that yields a value.
Bytes seal(std::span<const std::uint8_t> k, const Bytes &plain)
{
    Bytes box(plain.size() + AesGcm::overhead);
    EXPECT_TRUE(AesGcm::seal(k, plain, box));
    return box;
}

} // namespace

TEST(AesGcm, SealsIntoTheCombinedFormAndOpensBack)
{
    const auto k = key(7);
    const Bytes plain = bytes("[{\"id\":\"secret text\"}]");
    const Bytes box = seal(k, plain);
    // Pins the overhead at 28 bytes: these 22 bytes of text give a box of 50.
    ASSERT_EQ(box.size(), 12 + plain.size() + 16);
    // The text is not readable in the box, and every seal takes a new nonce.
    EXPECT_EQ(std::search(box.begin(), box.end(), plain.begin() + 8, plain.begin() + 19), box.end());
    const Bytes again = seal(k, plain);
    // The first 12 bytes are the nonce; repeating one under the same key breaks GCM.
    EXPECT_FALSE(std::equal(box.begin(), box.begin() + 12, again.begin()));

    Bytes out(plain.size());
    ASSERT_TRUE(AesGcm::open(k, box, out));
    EXPECT_EQ(out, plain);

    Bytes empty(AesGcm::overhead);
    ASSERT_TRUE(AesGcm::seal(k, {}, empty));
    EXPECT_TRUE(AesGcm::open(k, empty, std::span<std::uint8_t>()));
}

TEST(AesGcm, RefusesWrongKeysTamperingAndShortBoxes)
{
    const auto k = key(1);
    const Bytes plain = bytes("hola");
    const Bytes box = seal(k, plain);
    Bytes out(plain.size());

    EXPECT_FALSE(AesGcm::open(key(2), box, out)) << "another key";
    // In this 32-byte box, byte 0 lies in the nonce, 13 in the ciphertext and 31 in the tag.
    for (std::size_t i : {std::size_t(0), std::size_t(13), box.size() - 1}) {
        Bytes flipped = box;
        flipped[i] ^= 0x01;
        EXPECT_FALSE(AesGcm::open(k, flipped, out)) << "byte " << i << " flipped";
    }
    const Bytes truncated(box.begin(), box.end() - 1);
    // Sized to match the cut box, 31 - 28 = 3 bytes, so the buffer size is no reason for the
    // refusal.
    Bytes shorter(truncated.size() - AesGcm::overhead);
    EXPECT_FALSE(AesGcm::open(k, truncated, shorter)) << "truncated";
    EXPECT_FALSE(AesGcm::open(k, Bytes(27), std::span<std::uint8_t>())) << "shorter than nonce and tag";

    const std::array<std::uint8_t, 16> shortKey{};
    Bytes target(plain.size() + AesGcm::overhead);
    EXPECT_FALSE(AesGcm::seal(shortKey, plain, target));
    Bytes wrongSize(plain.size());
    EXPECT_FALSE(AesGcm::seal(k, plain, wrongSize));
}

TEST(AesGcm, NewKeysAreRandom)
{
    std::array<std::uint8_t, AesGcm::keySize> a{}, b{};
    ASSERT_TRUE(AesGcm::newKey(a));
    ASSERT_TRUE(AesGcm::newKey(b));
    EXPECT_NE(a, b);
    EXPECT_NE(a, decltype(a){});
}
