// The fault settings as a layer in front of an implementation: the IV ignored, an encryption's
// output and one side of a shared key flipped, calls counted as they reach the layer. Each case
// runs on the board's own service and on the example library built apart from the board, so a
// fault does the same to any implementation.
#include "sim/kernel/fault_layer.h"

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace iop {
namespace {

using Bytes = std::vector<uint8_t>;

// The cast wraps at 256, so pattern(256, 1, 1) runs from 1 to 255 and ends in 0, and pattern(256,
// 2, 1) is the same ramp one place further on: equal in length, different at each byte.
Bytes pattern(size_t n, uint8_t start, uint8_t step) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + i * step);
    return b;
}

// The reference ciphertext, computed by OpenSSL directly and not through the layer. Padding is
// off, so the input has to be whole 16-byte blocks; one update call then writes all of them and no
// final call follows. Key and IV must hold 16 bytes, which OpenSSL reads through the bare
// pointers.
Bytes aesCbc(const Bytes& key, const Bytes& iv, const Bytes& in) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes out(in.size());
    int n = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(c.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()), 1);
    EVP_CIPHER_CTX_set_padding(c.get(), 0);
    EXPECT_EQ(EVP_EncryptUpdate(c.get(), out.data(), &n, in.data(), int(in.size())), 1);
    return out;
}

struct Implementation {
    const char* name;
    std::shared_ptr<const ZepcLibrary> library;  // none: the built-in
};

// A library that does not open is recorded as a failure without stopping the test, and its entry
// stays in the list with a null library.
std::vector<Implementation> implementations() {
    ZepcLibraryResult example = ZepcLibrary::open(IOP_SERVICE_EXAMPLE_FIXED);
    if (auto* why = std::get_if<std::string>(&example)) ADD_FAILURE() << IOP_SERVICE_EXAMPLE_FIXED << ": " << *why;
    return {{"built-in", nullptr},
            {"example library", std::get_if<std::shared_ptr<const ZepcLibrary>>(&example)
                                    ? std::get<std::shared_ptr<const ZepcLibrary>>(example)
                                    : nullptr}};
}

CryptoFaults ivIgnored() {
    CryptoFaults f;
    f.ivIgnored = true;
    return f;
}
CryptoFaults encryptFlips(std::vector<BitFlip> flips) {
    CryptoFaults f;
    f.encryptBitFlips = std::move(flips);
    return f;
}
CryptoFaults sharedFlips(std::vector<BitFlip> flips) {
    CryptoFaults f;
    f.sharedKeyBitFlips = std::move(flips);
    return f;
}

FaultLayer layerWith(const Implementation& impl, const CryptoFaults& faults) {
    ServiceSettings s;
    s.library = impl.library;
    return FaultLayer(s, faults);
}

// EXPECT and not ASSERT: a fatal gtest assertion returns without a value, which a function that
// returns the handle does not allow.
uint32_t aesKey(FaultLayer& f, const Bytes& key) {
    uint32_t h = 0;
    EXPECT_EQ(f.createObject(0, 0, h), kZepcOk);
    EXPECT_EQ(f.importSecretKey(h, key), kZepcOk);
    return h;
}

TEST(FaultLayer, IvIgnoredChainsFromTheLayersOwnValue) {
    for (const Implementation& impl : implementations()) {
        SCOPED_TRACE(impl.name);
        FaultLayer f = layerWith(impl, ivIgnored());
        const Bytes key = pattern(16, 1, 1), block = pattern(16, 0x40, 1), given = pattern(16, 0x90, 1);
        const uint32_t h = aesKey(f, key);

        Bytes iv = given, first(16), second(16);
        // The IV passed in is 0x90 to 0x9f, so a layer that used it could not match a chain
        // started from sixteen zero bytes.
        ASSERT_EQ(f.encrypt(h, iv, block, first), kZepcOk);
        EXPECT_EQ(first, aesCbc(key, Bytes(16, 0), block));
        EXPECT_EQ(iv, first) << "the IV buffer gets the new chaining value";
        EXPECT_NE(f.faultNote().find("iv-ignored"), std::string::npos);
        // Restoring the caller's IV separates the two sources: left alone, the buffer would
        // already hold the first ciphertext, and a layer that read it would pass too.
        iv = given;
        ASSERT_EQ(f.encrypt(h, iv, block, second), kZepcOk);
        EXPECT_EQ(second, aesCbc(key, first, block));
        EXPECT_EQ(iv, second);

        // A refused call neither chains nor is noted.
        f.beginCall("ZEPC_Encrypt", 3);
        Bytes out(16, 0xEE);
        EXPECT_EQ(f.encrypt(0x77, iv, block, out), kZepcBadHandle);
        EXPECT_EQ(f.faultNote(), "");
        EXPECT_EQ(out, Bytes(16, 0xEE));
        ASSERT_EQ(f.encrypt(h, iv, block, out), kZepcOk);
        EXPECT_EQ(out, aesCbc(key, second, block));
    }
}

TEST(FaultLayer, EncryptBitFlipHitsOnlyTheNamedCallCountingRefusedOnes) {
    for (const Implementation& impl : implementations()) {
        SCOPED_TRACE(impl.name);
        // Flip bit 9 of encryption 3. The short call below uses up number 1, so the loop starts at
        // 2 and the flip lands on its second round.
        FaultLayer f = layerWith(impl, encryptFlips({{3, 9}}));
        const Bytes key = pattern(16, 1, 1), block = pattern(32, 0x40, 1), given = pattern(16, 0x90, 1);
        const Bytes want = aesCbc(key, given, block);
        const uint32_t h = aesKey(f, key);
        Bytes iv = given, out(32);
        Bytes shortBlock(15, 0);
        EXPECT_EQ(f.encrypt(h, iv, shortBlock, shortBlock), kZepcBadLength);  // call 1, refused
        for (int call = 2; call <= 4; ++call) {
            SCOPED_TRACE("call " + std::to_string(call));
            f.beginCall("ZEPC_Encrypt", call);
            // Each successful call leaves its chaining value in iv; without the reset, calls 3 and
            // 4 would start from another IV and not match want.
            iv = given;
            ASSERT_EQ(f.encrypt(h, iv, block, out), kZepcOk);
            Bytes expected = want;
            // Bits count from the top of byte 0: 9 / 8 gives byte 1, and 9 % 8 = 1 gives the mask
            // 0x80 >> 1 = 0x40.
            if (call == 3) expected[1] ^= 0x40;
            EXPECT_EQ(out, expected);
            EXPECT_EQ(iv, Bytes(want.end() - 16, want.end())) << "the IV gets the true chaining value";
            EXPECT_EQ(f.faultNote(), call == 3 ? "encrypt-bit: bit 9 of encryption 3 flipped; " : "");
        }
    }
}

TEST(FaultLayer, SharedKeyBitFlipMakesOneDirectionDiffer) {
    for (const Implementation& impl : implementations()) {
        SCOPED_TRACE(impl.name);
        // Call 1 has no flip and gives the reference. Bit 159 is the lowest bit of byte 19, the
        // last of a shared key; bit 127 is the lowest of byte 15, the last of an AES key.
        FaultLayer f = layerWith(impl, sharedFlips({{2, 0}, {3, 159}, {4, 127}, {5, 128}}));
        auto pair = [&f](const Bytes& randoms) {
            uint32_t h = 0;
            EXPECT_EQ(f.createObject(2, 4, h), kZepcOk);
            EXPECT_EQ(f.generateKeyWithRandoms(h, Bytes(16, 0), randoms, 4), kZepcOk);
            return h;
        };
        const uint32_t a = pair(pattern(256, 1, 1)), b = pair(pattern(256, 2, 1));
        // Calls 1 to 3 into shared keys (20 bytes), 4 and 5 into AES keys (the first 16).
        Bytes keys[5];
        for (int call = 0; call < 5; ++call) {
            uint32_t r = 0;
            ASSERT_EQ(f.createObject(0, call < 3 ? 1 : 0, r), kZepcOk);
            // Odd indexes swap the two objects. Both orders agree on one secret, so a difference
            // from keys[0] points to a flip.
            ASSERT_EQ(f.computeSharedKey(call % 2 ? b : a, call % 2 ? a : b, r), kZepcOk);
            keys[call].resize(call < 3 ? 20 : 16);
            ASSERT_EQ(f.exportSecretKey(r, keys[call]), kZepcOk);
        }
        Bytes flipped = keys[0];
        flipped[0] ^= 0x80;
        EXPECT_EQ(keys[1], flipped);
        flipped = keys[0];
        flipped[19] ^= 0x01;
        EXPECT_EQ(keys[2], flipped);
        flipped = Bytes(keys[0].begin(), keys[0].begin() + 16);
        flipped[15] ^= 0x01;
        EXPECT_EQ(keys[3], flipped);
        EXPECT_EQ(keys[4], Bytes(keys[0].begin(), keys[0].begin() + 16)) << "bit 128 lies past an AES key";
        EXPECT_EQ(f.instance().violations(), 0u);
    }
}

}  // namespace
}  // namespace iop
