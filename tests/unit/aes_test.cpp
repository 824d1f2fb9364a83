// Software AES: the core against the published vectors, the instance layer's result codes and
// chaining, the one-call wrappers' length rules, and a differential run against OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "aes/aes.h"
#include "aes/aes_api.h"
#include "aes/aes_imp.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits at a time, so "2b7e" gives the bytes 0x2b and 0x7e. A last digit without a
// partner is dropped, and a pair that does not start with a hex digit makes std::stoi throw.
Bytes hex(const std::string &s) {
    Bytes out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back((uint8_t)std::stoi(s.substr(i, 2), nullptr, 16));
    return out;
}

// tests/data/aes.txt: "[name]" starts a section, "NAME = hex" lines fill it, "#" lines are comments.
using Section = std::map<std::string, Bytes>;

// If the file cannot be opened, getline fails at once and the map comes back empty. Nothing is
// reported here; the trouble shows later, when a test asks for a section with at() and gets
// std::out_of_range.
std::map<std::string, Section> loadVectors() {
    std::ifstream in(std::string(IOP_TEST_DATA_DIR) + "/aes.txt");
    std::map<std::string, Section> sections;
    // Points into the map itself. That stays valid while further sections are added, because
    // std::map does not move its elements on insertion. It is null until the first header, so
    // lines before that are skipped.
    Section *cur = nullptr;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // For "[abc]" the bracket is found at 4, so 3 characters are taken from position 1. A
            // header name that occurs again goes on filling the same section.
            cur = &sections[line.substr(1, line.find(']') - 1)];
            continue;
        }
        std::istringstream fields(line);
        std::string name, eq, value;
        // The three fields are split on white space, so "KEY = 00" is taken but "KEY=00" is passed
        // over without a message. A name repeated within a section replaces the earlier value.
        if (cur != nullptr && fields >> name >> eq >> value && eq == "=") (*cur)[name] = hex(value);
    }
    return sections;
}

// The file is parsed on the first call and kept until the program ends, so tests may hold
// references to sections and their byte strings.
const std::map<std::string, Section> &vectors() {
    static const std::map<std::string, Section> v = loadVectors();
    return v;
}

// PLAINTEXT1..4 or CIPHERTEXT1..4 of a section, joined.
Bytes joined(const Section &s, const std::string &prefix) {
    Bytes out;
    // Counting starts at 1 and stops at the first number that is absent: a gap hides the blocks
    // after it, and a section with no numbered entries gives an empty result.
    for (int i = 1; s.count(prefix + std::to_string(i)); i++) {
        const Bytes &b = s.at(prefix + std::to_string(i));
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

const Section &cbcVector() { return vectors().at("SP800-38A F.2 CBC-AES128"); }

// Returns a copy, so the value can be compared after further calls have moved the instance's chain
// on.
Bytes chainOf(const aesCipherInstance &c) { return Bytes(c.chainValue, c.chainValue + 16); }

// ---------------------------------------------------------------------------------------------
// Core

TEST(AesCore, Fips197AppendixCBothDirections) {
    // Without this count, an empty or unreadable data file would leave the loop with nothing to do
    // and the test would pass.
    int found = 0;
    for (const auto &[name, s] : vectors()) {
        // rfind with position 0 can match only at the very start of the name, which makes this a
        // prefix test.
        if (name.rfind("FIPS-197", 0) != 0) continue;
        found++;
        SCOPED_TRACE(name);
        const Bytes &key = s.at("KEY"), &pt = s.at("PLAINTEXT"), &ct = s.at("CIPHERTEXT");
        int bits = (int)key.size() * 8;
        uint32_t enc[RIJNDAEL_MAX_SCHEDULE], dec[RIJNDAEL_MAX_SCHEDULE];
        // The setup returns the number of rounds, which the block functions need along with the
        // schedule. The decryption setup has to return the same number, since nr serves both
        // directions below.
        int nr = rijndaelKeySetupEnc(enc, key.data(), bits);
        ASSERT_EQ(rijndaelKeySetupDec(dec, key.data(), bits), nr);

        Bytes out(16);
        rijndaelEncrypt(enc, nr, pt.data(), out.data());
        EXPECT_EQ(out, ct);
        rijndaelDecrypt(dec, nr, ct.data(), out.data());
        EXPECT_EQ(out, pt);
    }
    EXPECT_EQ(found, 3) << "aes.txt should hold C.1, C.2 and C.3";
}

TEST(AesCore, KeySetupRoundCounts) {
    // Key lengths are in bits. An unsupported length gives 0 rounds, whether it is too short, off
    // by one or negative.
    const struct { int bits, nr; } cases[] = {{128, 10}, {192, 12}, {256, 14}, {64, 0}, {0, 0}, {129, 0}, {-128, 0}};
    uint8_t key[32] = {};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bits);
        uint32_t rk[RIJNDAEL_MAX_SCHEDULE];
        EXPECT_EQ(rijndaelKeySetupEnc(rk, key, c.bits), c.nr);
        EXPECT_EQ(rijndaelKeySetupDec(rk, key, c.bits), c.nr);
    }
}

TEST(AesCore, DecryptionScheduleEndsAreSwappedEncryptionEnds) {
    const uint8_t key[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                             0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                             0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
    for (int bits : {128, 192, 256}) {
        SCOPED_TRACE(bits);
        uint32_t enc[RIJNDAEL_MAX_SCHEDULE], dec[RIJNDAEL_MAX_SCHEDULE];
        int nr = rijndaelKeySetupEnc(enc, key, bits);
        rijndaelKeySetupDec(dec, key, bits);
        // Decryption uses the round keys from the other end. With 128 bits nr is 10, so dec[0..3]
        // must equal enc[40..43] and dec[40..43] must equal enc[0..3]; with 256 bits nr is 14 and
        // the far end starts at word 56. The round keys in between are not compared here.
        for (int j = 0; j < 4; j++) {
            EXPECT_EQ(dec[j], enc[4 * nr + j]);
            EXPECT_EQ(dec[4 * nr + j], enc[j]);
        }
    }
}

TEST(AesCore, FirstAndLastEncryptionRoundKeys) {
    // From FIPS-197 Appendix A.1: w[0..3] and w[40..43] of the expansion of 2b7e1516...
    uint32_t rk[RIJNDAEL_MAX_SCHEDULE];
    // Ten rounds put the last round key at word 4 * 10 = 40, the index used below. The words hold
    // the key bytes most significant first: 2b 7e 15 16 becomes 0x2b7e1516.
    ASSERT_EQ(rijndaelKeySetupEnc(rk, cbcVector().at("KEY").data(), 128), 10);
    const uint32_t first[4] = {0x2b7e1516, 0x28aed2a6, 0xabf71588, 0x09cf4f3c};
    const uint32_t last[4] = {0xd014f9a8, 0xc9ee2589, 0xe13f0cc8, 0xb6630ca6};
    for (int j = 0; j < 4; j++) {
        EXPECT_EQ(rk[j], first[j]);
        EXPECT_EQ(rk[40 + j], last[j]);
    }
}

TEST(AesCore, InPlaceAndOddAddressBlocks) {
    const Section &s = vectors().at("FIPS-197 C.3 AES-256");
    const Bytes &key = s.at("KEY"), &pt = s.at("PLAINTEXT"), &ct = s.at("CIPHERTEXT");
    uint32_t enc[RIJNDAEL_MAX_SCHEDULE], dec[RIJNDAEL_MAX_SCHEDULE];
    int nr = rijndaelKeySetupEnc(enc, key.data(), 256);
    rijndaelKeySetupDec(dec, key.data(), 256);

    // Offsets 0 and 1 differ by one byte, so at least one block address is odd wherever the
    // compiler places buf. The furthest write ends at 3 + 19 + 16 = 38, within the 40 bytes.
    for (size_t offset : {0, 1, 3}) {
        SCOPED_TRACE(offset);
        uint8_t buf[40];
        uint8_t *block = buf + offset;
        std::memcpy(block, pt.data(), 16);
        // Input and output are the same block, so the core has to take in all 16 bytes before it
        // stores over them. The steps feed each other: decryption works on the ciphertext left
        // here, and the separate-buffer call then starts from the restored plaintext.
        rijndaelEncrypt(enc, nr, block, block);
        EXPECT_EQ(Bytes(block, block + 16), ct);
        rijndaelDecrypt(dec, nr, block, block);
        EXPECT_EQ(Bytes(block, block + 16), pt);

        // Separate odd input and output, the output 19 bytes on.
        rijndaelEncrypt(enc, nr, block, block + 19);
        EXPECT_EQ(Bytes(block + 19, block + 35), ct);
    }
}

// ---------------------------------------------------------------------------------------------
// Instance layer

struct Cbc128 {
    // Two key instances from the same key bytes are needed because the direction is fixed by
    // aesMakeKey and the block calls refuse a key made for the other one.
    aesKeyInstance enc{}, dec{};
    aesCipherInstance cipher{};
    Bytes pt, ct, iv;

    // Leaves the cipher in CBC mode with the IV as its chain value, ready for one run. A test that
    // starts a second run must call aesCipherInit again. The checks are EXPECT_EQ because
    // GoogleTest's ASSERT macros return from the function, which a constructor does not allow.
    Cbc128() {
        const Section &s = cbcVector();
        pt = joined(s, "PLAINTEXT");
        ct = joined(s, "CIPHERTEXT");
        iv = s.at("IV");
        EXPECT_EQ(aesMakeKey(&enc, AES_DIR_ENCRYPT, 128, s.at("KEY").data()), AES_OK);
        EXPECT_EQ(aesMakeKey(&dec, AES_DIR_DECRYPT, 128, s.at("KEY").data()), AES_OK);
        EXPECT_EQ(aesCipherInit(&cipher, AES_MODE_CBC, iv.data()), AES_OK);
    }
    // In CBC the last ciphertext block is what the chain value must hold after a run in either
    // direction.
    Bytes lastCt() const { return Bytes(ct.end() - 16, ct.end()); }
};

TEST(AesInstance, Sp80038aCbcBothDirections) {
    Cbc128 f;
    Bytes out(64);
    // The block calls take and return lengths in bits: 512 bits are the 64 bytes of the four
    // vector blocks.
    EXPECT_EQ(aesBlockEncrypt(&f.cipher, &f.enc, f.pt.data(), 512, out.data()), 512);
    EXPECT_EQ(out, f.ct);
    EXPECT_EQ(chainOf(f.cipher), f.lastCt());

    // The encryption has moved the chain value to the last ciphertext block. Without this reset
    // the first decrypted block would be combined with that instead of the IV.
    ASSERT_EQ(aesCipherInit(&f.cipher, AES_MODE_CBC, f.iv.data()), AES_OK);
    EXPECT_EQ(aesBlockDecrypt(&f.cipher, &f.dec, f.ct.data(), 512, out.data()), 512);
    EXPECT_EQ(out, f.pt);
    EXPECT_EQ(chainOf(f.cipher), f.lastCt());
}

TEST(AesInstance, ChainingAcrossCalls) {
    Cbc128 f;
    Bytes out(64);
    // 256 bits are 32 bytes, hence the step of 32 in the next call. There is no aesCipherInit
    // between the two, so the third block comes out right only if the first call stored the second
    // ciphertext block as the chain value.
    EXPECT_EQ(aesBlockEncrypt(&f.cipher, &f.enc, f.pt.data(), 256, out.data()), 256);
    EXPECT_EQ(aesBlockEncrypt(&f.cipher, &f.enc, f.pt.data() + 32, 256, out.data() + 32), 256);
    EXPECT_EQ(out, f.ct);

    ASSERT_EQ(aesCipherInit(&f.cipher, AES_MODE_CBC, f.iv.data()), AES_OK);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(aesBlockDecrypt(&f.cipher, &f.dec, f.ct.data() + 16 * i, 128, out.data() + 16 * i), 128);
    EXPECT_EQ(out, f.pt);
}

TEST(AesInstance, InPlaceMatchesSeparateBuffers) {
    Cbc128 f;
    for (uint8_t mode : {AES_MODE_ECB, AES_MODE_CBC}) {
        SCOPED_TRACE(int(mode));
        Bytes separate(64), inPlace = f.pt;
        ASSERT_EQ(aesCipherInit(&f.cipher, mode, f.iv.data()), AES_OK);
        aesBlockEncrypt(&f.cipher, &f.enc, f.pt.data(), 512, separate.data());
        // Both encryptions must start from the same IV; in CBC mode the run above has already
        // changed the chain value.
        ASSERT_EQ(aesCipherInit(&f.cipher, mode, f.iv.data()), AES_OK);
        aesBlockEncrypt(&f.cipher, &f.enc, inPlace.data(), 512, inPlace.data());
        EXPECT_EQ(inPlace, separate);

        ASSERT_EQ(aesCipherInit(&f.cipher, mode, f.iv.data()), AES_OK);
        // In-place CBC decryption is the harder direction: each ciphertext block is needed again
        // to decrypt the next one, so it must be saved before the plaintext overwrites it.
        EXPECT_EQ(aesBlockDecrypt(&f.cipher, &f.dec, inPlace.data(), 512, inPlace.data()), 512);
        EXPECT_EQ(inPlace, f.pt);
    }
}

TEST(AesInstance, EcbLeavesChainValueAlone) {
    Cbc128 f;
    ASSERT_EQ(aesCipherInit(&f.cipher, AES_MODE_ECB, f.iv.data()), AES_OK);
    Bytes out(64), back(64);
    EXPECT_EQ(aesBlockEncrypt(&f.cipher, &f.enc, f.pt.data(), 512, out.data()), 512);
    EXPECT_EQ(aesBlockDecrypt(&f.cipher, &f.dec, out.data(), 512, back.data()), 512);
    EXPECT_EQ(back, f.pt);
    // Initialisation stores the IV in ECB mode too, and four blocks in each direction must leave
    // it as it was.
    EXPECT_EQ(chainOf(f.cipher), f.iv);
}

TEST(AesInstance, MakeKeyResults) {
    const uint8_t key[32] = {1, 2, 3};
    // Direction 0 is encryption and 1 is decryption. The -7 in the last column is the value
    // planted in rounds before the call, so it means that the call must not have written the
    // field.
    const struct { int dir, len, result, rounds; } cases[] = {
        {0, 128, AES_OK, 10}, {1, 192, AES_OK, 12}, {0, 256, AES_OK, 14},
        {2, 128, AES_BAD_KEY_DIR, -7}, {255, 128, AES_BAD_KEY_DIR, -7},
        {1, 64, AES_BAD_KEY_MAT, -7}, {0, 0, AES_BAD_KEY_MAT, -7}, {0, -128, AES_BAD_KEY_MAT, -7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "direction " << c.dir << ", length " << c.len);
        aesKeyInstance k;
        // The fill makes untouched fields recognisable: direction would still read 0xA5 and the
        // first schedule word 0xA5A5A5A5.
        std::memset(&k, 0xA5, sizeof k);
        k.rounds = -7;
        EXPECT_EQ(aesMakeKey(&k, (uint8_t)c.dir, c.len, key), c.result);
        EXPECT_EQ(k.rounds, c.rounds);
        // A bad direction leaves the instance alone; a bad length stores the direction only.
        EXPECT_EQ(k.direction, c.result == AES_BAD_KEY_DIR ? 0xA5 : c.dir);
        if (c.result != AES_OK) {
            EXPECT_EQ(k.schedule[0], 0xA5A5A5A5u);
        }
    }
    EXPECT_EQ(aesMakeKey(nullptr, 0, 128, key), AES_BAD_KEY_INSTANCE);
    // Direction and length are wrong here as well, so this fixes the order: the null instance is
    // reported first.
    EXPECT_EQ(aesMakeKey(nullptr, 2, 64, key), AES_BAD_KEY_INSTANCE);
}

TEST(AesInstance, CipherInitResults) {
    const uint8_t iv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    for (uint8_t mode : {0, 3, 255}) {
        SCOPED_TRACE(int(mode));
        aesCipherInstance c;
        std::memset(&c, 0x5A, sizeof c);
        // The IV passed in is valid, yet a refused mode must leave both the mode and the chain
        // value with their 0x5A fill.
        EXPECT_EQ(aesCipherInit(&c, mode, iv), AES_BAD_CIPHER_MODE);
        EXPECT_EQ(c.mode, 0x5A5A5A5Au);
        EXPECT_EQ(chainOf(c), Bytes(16, 0x5A));
    }
    aesCipherInstance c;
    std::memset(&c, 0x5A, sizeof c);
    // A null IV stands for 16 zero bytes. Starting from the 0x5A fill shows that they are really
    // written and not merely left over.
    EXPECT_EQ(aesCipherInit(&c, AES_MODE_CBC, nullptr), AES_OK);
    EXPECT_EQ(c.mode, 2u);
    EXPECT_EQ(chainOf(c), Bytes(16, 0));
    // Initialising the same instance again must replace both the mode and the chain value of the
    // previous call.
    EXPECT_EQ(aesCipherInit(&c, AES_MODE_ECB, iv), AES_OK);
    EXPECT_EQ(c.mode, 1u);
    EXPECT_EQ(chainOf(c), Bytes(iv, iv + 16));
}

// The block calls' checks, in their order. Each case runs twice, over outputs filled with two
// different sentinels: a byte written by the call is equal in both runs, one left alone is not.
TEST(AesInstance, BlockCallResults) {
    enum Call { ENC, DEC };
    enum Ptr { GIVEN, ABSENT };
    // The rows with two faults at once fix the order of the checks. A wrong key direction with no
    // input gives -5, so the instances are checked before the input; mode 3 with no input gives 0,
    // so the input is checked before the mode.
    const struct {
        const char *what;
        Call call;
        Ptr cipher, key, input;
        // keyDir and mode are raw numbers (0 encrypts, 1 decrypts; 1 is ECB, 2 is CBC). len and
        // result count bits, blocks counts the 16-byte blocks that must be written. Whole blocks
        // alone are processed: 129 bits give 128 and one block, 257 give 256 and two.
        int keyDir, mode, len, result, blocks;
    } cases[] = {
        {"encrypt, no cipher", ENC, ABSENT, GIVEN, GIVEN, 0, 2, 128, -5, 0},
        {"encrypt, no key", ENC, GIVEN, ABSENT, GIVEN, 0, 2, 128, -5, 0},
        {"encrypt, decryption key", ENC, GIVEN, GIVEN, GIVEN, 1, 2, 128, -5, 0},
        {"encrypt, decryption key, no input", ENC, GIVEN, GIVEN, ABSENT, 1, 1, 128, -5, 0},
        {"encrypt, no input", ENC, GIVEN, GIVEN, ABSENT, 0, 2, 128, 0, 0},
        {"encrypt, length 0", ENC, GIVEN, GIVEN, GIVEN, 0, 2, 0, 0, 0},
        {"encrypt, negative length", ENC, GIVEN, GIVEN, GIVEN, 0, 2, -128, 0, 0},
        {"encrypt, length 1", ENC, GIVEN, GIVEN, GIVEN, 0, 2, 1, 0, 0},
        {"encrypt, length 127", ENC, GIVEN, GIVEN, GIVEN, 0, 2, 127, 0, 0},
        {"encrypt, length 129", ENC, GIVEN, GIVEN, GIVEN, 0, 2, 129, 128, 1},
        {"encrypt, length 255", ENC, GIVEN, GIVEN, GIVEN, 0, 1, 255, 128, 1},
        {"encrypt, length 384", ENC, GIVEN, GIVEN, GIVEN, 0, 1, 384, 384, 3},
        {"encrypt, mode 3", ENC, GIVEN, GIVEN, GIVEN, 0, 3, 128, -5, 0},
        {"encrypt, mode 3, no input", ENC, GIVEN, GIVEN, ABSENT, 0, 3, 128, 0, 0},
        {"decrypt, no cipher", DEC, ABSENT, GIVEN, GIVEN, 1, 2, 128, -5, 0},
        {"decrypt, no key", DEC, GIVEN, ABSENT, GIVEN, 1, 2, 128, -5, 0},
        {"decrypt, encryption key, ECB", DEC, GIVEN, GIVEN, GIVEN, 0, 1, 128, -5, 0},
        {"decrypt, encryption key, CBC", DEC, GIVEN, GIVEN, GIVEN, 0, 2, 128, -5, 0},
        {"decrypt, encryption key, CBC, no input", DEC, GIVEN, GIVEN, ABSENT, 0, 2, 128, -5, 0},
        {"decrypt, encryption key, mode 3", DEC, GIVEN, GIVEN, GIVEN, 0, 3, 128, -5, 0},
        {"decrypt, mode 3, no input", DEC, GIVEN, GIVEN, ABSENT, 1, 3, 128, 0, 0},
        {"decrypt, mode 3", DEC, GIVEN, GIVEN, GIVEN, 1, 3, 128, -5, 0},
        {"decrypt, no input", DEC, GIVEN, GIVEN, ABSENT, 1, 2, 128, 0, 0},
        {"decrypt, length 0", DEC, GIVEN, GIVEN, GIVEN, 1, 2, 0, 0, 0},
        {"decrypt, negative length", DEC, GIVEN, GIVEN, GIVEN, 1, 1, -1, 0, 0},
        {"decrypt, length 127", DEC, GIVEN, GIVEN, GIVEN, 1, 2, 127, 0, 0},
        {"decrypt, length 255", DEC, GIVEN, GIVEN, GIVEN, 1, 2, 255, 128, 1},
        {"decrypt, length 257", DEC, GIVEN, GIVEN, GIVEN, 1, 1, 257, 256, 2},
    };
    const Section &s = cbcVector();
    Bytes input = joined(s, "CIPHERTEXT");
    // Three blocks cover the longest case, 384 bits, and match the size of the outputs. The same
    // bytes serve as input for encryption too, since this test looks at which bytes are written
    // and not at their values.
    input.resize(48);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        aesKeyInstance key;
        ASSERT_EQ(aesMakeKey(&key, (uint8_t)c.keyDir, 128, s.at("KEY").data()), AES_OK);
        Bytes out[2] = {Bytes(48, 0xEE), Bytes(48, 0x11)};
        for (Bytes &o : out) {
            aesCipherInstance cipher;
            ASSERT_EQ(aesCipherInit(&cipher, AES_MODE_CBC, s.at("IV").data()), AES_OK);
            // aesCipherInit refuses mode 3, so the instance is set up with a valid mode first and
            // the number is then stored directly.
            cipher.mode = (uint32_t)c.mode;
            aesCipherInstance *cp = c.cipher == GIVEN ? &cipher : nullptr;
            const aesKeyInstance *kp = c.key == GIVEN ? &key : nullptr;
            const uint8_t *in = c.input == GIVEN ? input.data() : nullptr;
            int r = c.call == ENC ? aesBlockEncrypt(cp, kp, in, c.len, o.data())
                                  : aesBlockDecrypt(cp, kp, in, c.len, o.data());
            EXPECT_EQ(r, c.result);
            // If no block was processed, or in ECB mode, the IV must still be in place. This also
            // holds where a null cipher was passed, because the local instance was then not
            // involved.
            if (c.blocks == 0 || c.mode == AES_MODE_ECB) {
                EXPECT_EQ(chainOf(cipher), s.at("IV"));
            }
        }
        // Both runs use the same key, IV and input, so written bytes agree, while untouched ones
        // keep 0xEE in one output and 0x11 in the other. With blocks = 1, bytes 0 to 15 must agree
        // and 16 to 47 must differ. The first byte that breaks this ends the scan.
        for (size_t i = 0; i < 48; i++)
            if ((out[0][i] == out[1][i]) != (i < (size_t)c.blocks * 16)) {
                ADD_FAILURE() << "output byte " << i << (out[0][i] == out[1][i] ? " written" : " not written");
                break;
            }
    }
}

// ---------------------------------------------------------------------------------------------
// Wrappers

TEST(AesWrapper, Sp80038aCbcRoundTrip) {
    const Section &s = cbcVector();
    const Bytes key = s.at("KEY"), iv = s.at("IV"), pt = joined(s, "PLAINTEXT"), ct = joined(s, "CIPHERTEXT");
    Bytes ivCopy = iv, out(64), back(64);
    // Unlike the block calls, the wrappers take the length in bytes and return 0 on success. The
    // chain runs on a copy of the IV, which is why ivCopy must be unchanged after both calls.
    EXPECT_EQ(aes_SwEncrypt(key.data(), ivCopy.data(), pt.data(), 64, out.data()), 0);
    EXPECT_EQ(out, ct);
    EXPECT_EQ(ivCopy, iv);
    EXPECT_EQ(aes_SwDecrypt(key.data(), ivCopy.data(), out.data(), 64, back.data()), 0);
    EXPECT_EQ(back, pt);
    EXPECT_EQ(ivCopy, iv);

    // A second call with the same arguments starts the chain afresh.
    EXPECT_EQ(aes_SwEncrypt(key.data(), iv.data(), pt.data(), 64, back.data()), 0);
    EXPECT_EQ(back, ct);
}

TEST(AesWrapper, AbsentIvIsZeroIv) {
    const Section &s = cbcVector();
    const Bytes key = s.at("KEY"), pt = joined(s, "PLAINTEXT"), zero(16, 0);
    Bytes a(64), b(64);
    EXPECT_EQ(aes_SwEncrypt(key.data(), nullptr, pt.data(), 64, a.data()), 0);
    EXPECT_EQ(aes_SwEncrypt(key.data(), zero.data(), pt.data(), 64, b.data()), 0);
    EXPECT_EQ(a, b);
    // The decryption side has to treat a null IV the same way, or the first 16 bytes would not
    // return to the plaintext.
    EXPECT_EQ(aes_SwDecrypt(key.data(), nullptr, a.data(), 64, b.data()), 0);
    EXPECT_EQ(b, pt);
}

TEST(AesWrapper, LengthRules) {
    const Section &s = cbcVector();
    const Bytes key = s.at("KEY"), iv = s.at("IV"), pt = joined(s, "PLAINTEXT"), ct = joined(s, "CIPHERTEXT");
    // written is the number of output bytes expected even when the call fails: 20 bytes give -1,
    // but the one whole block in them is still processed. Length 0 succeeds with or without input.
    // In the last row, 0x20000010 * 8 is 0x100000080, whose low 32 bits are 128; it must be
    // refused before anything is written.
    const struct { int32_t len; bool input; int result; size_t written; } cases[] = {
        {20, true, -1, 16}, {17, true, -1, 16}, {15, true, -1, 0}, {0, true, 0, 0},
        {-16, true, -1, 0}, {32, false, -1, 0}, {0, false, 0, 0}, {48, true, 0, 48},
        {INT32_MAX, true, -1, 0},
        {0x20000010, true, -1, 0},  // its bit count would wrap to one block's 128
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.len << (c.input ? "" : ", no input"));
        for (bool decrypt : {false, true}) {
            Bytes out(64, 0xEE);
            // The vector serves both ways round. Comparing a prefix is valid for short lengths,
            // because a CBC block depends on the IV and the blocks up to it, not on later ones.
            const Bytes &from = decrypt ? ct : pt, &to = decrypt ? pt : ct;
            const uint8_t *in = c.input ? from.data() : nullptr;
            int r = decrypt ? aes_SwDecrypt(key.data(), iv.data(), in, c.len, out.data())
                            : aes_SwEncrypt(key.data(), iv.data(), in, c.len, out.data());
            EXPECT_EQ(r, c.result) << (decrypt ? "decrypt" : "encrypt");
            EXPECT_EQ(Bytes(out.begin(), out.begin() + c.written), Bytes(to.begin(), to.begin() + c.written));
            // Beyond the expected bytes the 0xEE fill must survive, so a failing call may not
            // clear or overwrite the rest of the buffer.
            EXPECT_EQ(Bytes(out.begin() + c.written, out.end()), Bytes(64 - c.written, 0xEE));
        }
    }
}

TEST(AesWrapper, HwKeyExpandFirstAndLastRoundKeys) {
    // From FIPS-197 Appendix A.1: the last round key of 2b7e1516... is w[40..43].
    const Bytes key = cbcVector().at("KEY");
    const Bytes last = hex("d014f9a8c9ee2589e13f0cc8b6630ca6");
    // Eleven round keys of 16 bytes take 176 bytes; the 4 extra ones show whether the call writes
    // past its end.
    uint8_t out[180];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(aes_HwKeyExpand(key.data(), out), 0);
    EXPECT_EQ(Bytes(out, out + 16), last);
    // The schedule is laid out for decryption, so the round key used last, at byte 160, is the
    // cipher key itself.
    EXPECT_EQ(Bytes(out + 160, out + 176), key);
    EXPECT_EQ(Bytes(out + 176, out + 180), Bytes(4, 0xEE));

    // Every word is the core's decryption schedule word, most significant byte first.
    uint32_t dec[RIJNDAEL_MAX_SCHEDULE];
    rijndaelKeySetupDec(dec, key.data(), 128);
    // 44 words are 4 for each of the 11 round keys. The assertion stops at the first word that
    // differs.
    for (int k = 0; k < 44; k++) ASSERT_EQ(dec32be(out + 4 * k), dec[k]) << "word " << k;
}

// ---------------------------------------------------------------------------------------------
// Differential run against OpenSSL on pseudo-random keys, IVs and lengths (fixed seed).

Bytes openssl(const EVP_CIPHER *type, bool encrypt, const Bytes &key, const Bytes &iv, const Bytes &in) {
    // The input must be a whole number of 16-byte blocks: padding is switched off, so OpenSSL adds
    // nothing and would fail at the final call on a partial block.
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size());
    int n = 0, tail = 0;
    // The chain stops at the first call that does not return 1, and the context is freed in either
    // case. ECB takes no IV, so the one passed has no effect there.
    bool ok = EVP_CipherInit_ex(ctx, type, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n, in.data(), (int)in.size()) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok && (size_t)(n + tail) == in.size()) << "OpenSSL call failed";
    return out;
}

TEST(AesOpenSsl, EcbAndCbcAllKeySizes) {
    const struct { int bits; uint8_t mode; const EVP_CIPHER *(*type)(); } cases[] = {
        {128, AES_MODE_ECB, EVP_aes_128_ecb}, {192, AES_MODE_ECB, EVP_aes_192_ecb},
        {256, AES_MODE_ECB, EVP_aes_256_ecb}, {128, AES_MODE_CBC, EVP_aes_128_cbc},
        {192, AES_MODE_CBC, EVP_aes_192_cbc}, {256, AES_MODE_CBC, EVP_aes_256_cbc},
    };
    // The C++ standard fixes the sequence mt19937 yields for a seed, so a failing trial number can
    // be reproduced on another machine. Adding or removing a draw changes the data of the trials
    // after it.
    std::mt19937 rng(20240601);
    auto random = [&](size_t n) {
        Bytes b(n);
        for (auto &x : b) x = (uint8_t)rng();
        return b;
    };
    for (const auto &c : cases) {
        for (int trial = 0; trial < 40; trial++) {
            SCOPED_TRACE(testing::Message() << c.bits << "-bit key, mode " << int(c.mode) << ", trial " << trial);
            const Bytes key = random(c.bits / 8), iv = random(16);
            // blocks runs from 1 to 64 and split from 0 to blocks, so one of the two calls may get
            // length 0 and must then return 0. With 5 blocks and a split of 2, the calls cover 256
            // and 384 bits and the second starts at byte 32.
            const int blocks = 1 + (int)(rng() % 64), split = (int)(rng() % (blocks + 1));
            const Bytes pt = random(16 * (size_t)blocks);

            aesKeyInstance enc, dec;
            aesCipherInstance cipher;
            ASSERT_EQ(aesMakeKey(&enc, AES_DIR_ENCRYPT, c.bits, key.data()), AES_OK);
            ASSERT_EQ(aesMakeKey(&dec, AES_DIR_DECRYPT, c.bits, key.data()), AES_OK);

            // Our side runs in two calls at a random block boundary, OpenSSL's in one.
            Bytes ct(pt.size()), back(pt.size());
            ASSERT_EQ(aesCipherInit(&cipher, c.mode, iv.data()), AES_OK);
            EXPECT_EQ(aesBlockEncrypt(&cipher, &enc, pt.data(), 128 * split, ct.data()), 128 * split);
            EXPECT_EQ(aesBlockEncrypt(&cipher, &enc, pt.data() + 16 * split, 128 * (blocks - split),
                                      ct.data() + 16 * split), 128 * (blocks - split));
            // Asserted, because the decryption below takes this ciphertext as its input and would
            // only repeat the failure.
            ASSERT_EQ(ct, openssl(c.type(), true, key, iv, pt));

            // Decryption begins again from the IV, and its second call depends on the chain value
            // the first one leaves, as in encryption.
            ASSERT_EQ(aesCipherInit(&cipher, c.mode, iv.data()), AES_OK);
            EXPECT_EQ(aesBlockDecrypt(&cipher, &dec, ct.data(), 128 * split, back.data()), 128 * split);
            EXPECT_EQ(aesBlockDecrypt(&cipher, &dec, ct.data() + 16 * split, 128 * (blocks - split),
                                      back.data() + 16 * split), 128 * (blocks - split));
            ASSERT_EQ(back, pt);
        }
    }
}

} // namespace
