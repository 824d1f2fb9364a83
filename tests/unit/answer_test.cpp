// The application's known answer, recomputed with libcrypto from the patterns it is derived from,
// so that a changed pattern cannot leave a stale answer behind.
#include <array>
#include <cstdint>
#include <memory>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "app/patterns.h"

namespace {

TEST(KnownAnswer, IsTheStartOfTheTestBlocksCbcEncryption) {
    std::array<uint8_t, 16> key{}, iv{}, plain{}, cipher{};
    for (uint32_t i = 0; i < 16; ++i) {
        key[i] = testKeyByte(i);
        iv[i] = testIvByte(i);
        plain[i] = plainByte(i);
    }
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(c.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()), 1);
    EVP_CIPHER_CTX_set_padding(c.get(), 0);
    ASSERT_EQ(EVP_EncryptUpdate(c.get(), cipher.data(), &n, plain.data(), int(plain.size())), 1);
    ASSERT_EQ(n, 16);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(kKnownAnswer[i], cipher[i]) << "byte " << i;
}

}  // namespace
