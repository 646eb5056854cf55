/*
 * Round-trips byte buffers through protect_for_user and unprotect_for_user, and on Windows also
 * checks which blobs the second call refuses. What is expected of the blob itself depends on the
 * platform: larger than the input on Windows, equal to it elsewhere. sample() supplies the input
 * and also serves as a garbage blob, while protect_with() calls DPAPI directly to make blobs that
 * differ in their entropy.
 */
#include "core/protect.hpp"

#include <gtest/gtest.h>

#include <cstring>

#ifdef _WIN32
#include <windows.h>

#include <wincrypt.h>
#endif

namespace veilcast {

namespace {

Bytes sample(std::size_t size) {
    Bytes out(size);
    // The cast wraps modulo 256; as 7 is odd, the pattern 1, 8, 15... repeats after 256 bytes.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return out;
}

TEST(Protect, UnprotectGivesBackWhatWasProtected) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}}) {
        SCOPED_TRACE(size);
        const Bytes plain = sample(size);
        auto blob = protect_for_user(plain);
        ASSERT_TRUE(blob) << blob.error().message;
#ifdef _WIN32
        EXPECT_GT(blob->size(), plain.size());  // a DPAPI blob, not the bytes themselves
#else
        EXPECT_EQ(*blob, plain);  // Linux: the owner-only file is the protection
#endif
        auto back = unprotect_for_user(*blob);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, plain);
    }
}

#ifdef _WIN32

// A blob made for the same user but with other optional entropy (or none).
Bytes protect_with(const char* entropy_text) {
    Bytes plain = sample(32);
    DATA_BLOB in{static_cast<DWORD>(plain.size()), plain.data()};
    // A null text gives length 0 without reaching strlen, and the call below then passes no
    // entropy blob.
    DATA_BLOB entropy{entropy_text ? static_cast<DWORD>(std::strlen(entropy_text)) : 0,
                      reinterpret_cast<BYTE*>(const_cast<char*>(entropy_text))};
    DATA_BLOB out{};
    EXPECT_TRUE(CryptProtectData(&in, L"veilcast", entropy_text ? &entropy : nullptr, nullptr, nullptr,
                                 CRYPTPROTECT_UI_FORBIDDEN, &out));
    Bytes blob(out.pbData, out.pbData + out.cbData);
    // CryptProtectData allocates its output and leaves the caller to release it with LocalFree, so
    // the bytes are copied out first.
    LocalFree(out.pbData);
    return blob;
}

TEST(Protect, ForeignOrDamagedBlobsAreRefused) {
    Bytes damaged = *protect_for_user(sample(32));
    damaged[damaged.size() / 2] ^= 0x01;
    struct Case {
        const char* what;
        Bytes blob;
    };
    const Case cases[] = {
        {"other entropy", protect_with("another program....")},
        {"no entropy", protect_with(nullptr)},
        {"damaged", damaged},
        {"garbage", sample(200)},
        {"empty", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto plain = unprotect_for_user(c.blob);
        ASSERT_FALSE(plain);
        EXPECT_EQ(plain.error().message, "CryptUnprotectData failed");
    }
}

#endif

}  // namespace

}  // namespace veilcast
