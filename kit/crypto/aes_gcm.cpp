/*
 * Encrypts and authenticates byte buffers with OpenSSL's EVP interface, and reverses it. Sealing
 * and opening run alike: check the sizes, set up a cipher context with key and nonce, feed the
 * payload in slices, then settle the tag. Each call has a context of its own, freed on every
 * return path, so calls share no state here.
 */
#include "crypto/aes_gcm.h"
#include "crypto/system_random.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace velta {

namespace {

struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

// EVP takes int lengths; larger payloads go through in slices.
constexpr std::size_t slice = std::size_t(1) << 30;

} // namespace

bool AesGcm::seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                  std::span<std::uint8_t> out) {
    if (key.size() != keySize || out.size() != plaintext.size() + overhead) {
        return false;
    }
    // For a 100-byte plaintext, `out` is 128 bytes: the nonce at 0, the body at 12 and the tag at
    // 112.
    std::uint8_t* nonce = out.data();
    std::uint8_t* body = out.data() + nonceSize;
    std::uint8_t* tag = out.data() + nonceSize + plaintext.size();
    // GCM breaks down if a nonce repeats under one key, so each call draws a new one.
    if (RAND_bytes(nonce, int(nonceSize)) != 1) {
        return false;
    }
    Cipher ctx(EVP_CIPHER_CTX_new());
    // No IV length is set because the GCM default is 12 bytes, the same as nonceSize.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1) {
        return false;
    }
    std::size_t done = 0;
    while (done < plaintext.size()) {
        // The slice limit keeps int(n) from overflowing: 2.5 GiB goes through as 1, 1 and 0.5 GiB.
        const std::size_t n = std::min(slice, plaintext.size() - done);
        int written = 0;
        if (EVP_EncryptUpdate(ctx.get(), body + done, &written, plaintext.data() + done, int(n)) != 1) {
            return false;
        }
        done += std::size_t(written);
    }
    int tail = 0;
    // GCM adds no padding, so the final step should write nothing; any tail counts as a failure.
    if (EVP_EncryptFinal_ex(ctx.get(), body + done, &tail) != 1 || tail != 0) {
        return false;
    }
    // The tag can be read only after the final step has completed it.
    return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(tagSize), tag) == 1;
}

bool AesGcm::open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> combined,
                  std::span<std::uint8_t> out) {
    // The minimum is tested before the subtraction, which would otherwise wrap around for a short
    // box.
    if (key.size() != keySize || combined.size() < overhead || out.size() != combined.size() - overhead) {
        return false;
    }
    const std::uint8_t* nonce = combined.data();
    const std::uint8_t* body = combined.data() + nonceSize;
    const std::size_t length = out.size();
    // OpenSSL wants a writable tag buffer.
    std::uint8_t tag[tagSize];
    std::copy_n(combined.data() + nonceSize + length, tagSize, tag);

    Cipher ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1) {
        return false;
    }
    std::size_t done = 0;
    while (done < length) {
        const std::size_t n = std::min(slice, length - done);
        int written = 0;
        // Plaintext reaches `out` before the tag is checked, so callers may use it only after a
        // true result.
        if (EVP_DecryptUpdate(ctx.get(), out.data() + done, &written, body + done, int(n)) != 1) {
            return false;
        }
        done += std::size_t(written);
    }
    // The expected tag has to be in place before the final step, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(tagSize), tag) != 1) {
        return false;
    }
    int tail = 0;
    return EVP_DecryptFinal_ex(ctx.get(), out.data() + done, &tail) == 1;
}

bool AesGcm::newKey(std::span<std::uint8_t, keySize> out) {
    return systemRandom(out);
}

} // namespace velta
