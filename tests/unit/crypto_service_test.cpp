// The crypto service on its own: NIST B-233 agreement, generation from encrypted random bytes,
// certificates checked with OpenSSL from their bytes alone, AES-128-CBC and the object table.
// Independent results come from libcrypto directly.
#include "sim/kernel/crypto_service.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include "sim/cpu/guest_memory.h"
#include "support/certificate_check.h"

namespace iop {
namespace {

using iop::testing::verifiesAlone;

using Bytes = std::vector<uint8_t>;
using Svc = CryptoService;

// Takes two digits at a time, so "0a1b" gives 0a 1b and an odd last digit would be dropped.
// std::stoi throws on a pair that does not start with a hex digit.
Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Byte i is start + i * step modulo 256: pattern(16, 0x31, 7) begins 31 38 3f 46. Inputs are the
// same on every run, and a change of start or step gives another key, IV or nonce.
Bytes pattern(size_t n, uint8_t start, uint8_t step) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + i * step);
    return b;
}

// The digest is 20 bytes, which is also the length of a (0,1) shared key.
Bytes sha1(const uint8_t* p, size_t n) {
    Bytes out(SHA_DIGEST_LENGTH);
    SHA1(p, n, out.data());
    return out;
}

// The yardstick for the service's AES. With padding off the input must be a multiple of 16 bytes
// and the output has the same length. The IV is taken as const and stays as it was, whereas the
// service's encrypt() moves its IV on.
Bytes aesCbc(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes out(in.size());
    int n = 0;
    EXPECT_EQ(EVP_CipherInit_ex(c.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt), 1);
    // With padding on, a decryption would hold back its last block for a final call, and none is
    // made here. Without it the one update returns each whole block.
    EVP_CIPHER_CTX_set_padding(c.get(), 0);
    EXPECT_EQ(EVP_CipherUpdate(c.get(), out.data(), &n, in.data(), int(in.size())), 1);
    return out;
}

// B-233 arithmetic done here, not through the service.
struct Curve {
    // sect233r1 is OpenSSL's name for B-233. The group and the scratch context are freed with the
    // struct, so points and numbers got from them must not outlive it.
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group{EC_GROUP_new_by_curve_name(NID_sect233r1),
                                                               EC_GROUP_free};
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx{BN_CTX_new(), BN_CTX_free};
    // The order belongs to the group: callers must not free it or change it, and copy it first
    // when they need n - 1.
    const BIGNUM* n() const { return EC_GROUP_get0_order(group.get()); }

    // Gives the 60-byte form the service takes and hands out: x, then y, each 30 bytes big-endian.
    // A coordinate has 233 bits, so the top 7 bits of each half are zero. The point at infinity
    // has no affine coordinates and fails the expectation.
    Bytes encode(const EC_POINT* p) const {
        BIGNUM* x = BN_new();
        BIGNUM* y = BN_new();
        Bytes out(60);
        EXPECT_EQ(EC_POINT_get_affine_coordinates(group.get(), p, x, y, ctx.get()), 1);
        // Padding to a fixed 30 bytes matters: a value with leading zero bytes would otherwise
        // come out shorter and sit too far left in its half.
        BN_bn2binpad(x, out.data(), 30);
        BN_bn2binpad(y, out.data() + 30, 30);
        BN_free(x);
        BN_free(y);
        return out;
    }
    // With d in the generator's place and no second point, EC_POINT_mul computes d * G, the public
    // key of private key d.
    Bytes publicOf(const BIGNUM* d) const {
        EC_POINT* p = EC_POINT_new(group.get());
        EC_POINT_mul(group.get(), p, d, nullptr, nullptr, ctx.get());
        Bytes out = encode(p);
        EC_POINT_free(p);
        return out;
    }
    // The generation rule: the plaintext random bytes as an integer, mod (n - 1), plus 1.
    BIGNUM* scalarFrom(const Bytes& plain) const {
        // The result lies in 1 to n - 1, so it is a valid private key or nonce for whatever bytes
        // come in. The caller owns the number and must free it.
        BIGNUM* v = BN_bin2bn(plain.data(), int(plain.size()), nullptr);
        // A copy, because the order itself belongs to the group.
        BIGNUM* m = BN_dup(n());
        BN_sub_word(m, 1);
        BN_nnmod(v, v, m, ctx.get());
        BN_add_word(v, 1);
        BN_free(m);
        return v;
    }
    // The form of private keys and of a signature's r. BN_bn2binpad keeps leading zeros and writes
    // nothing for a value over 240 bits.
    Bytes bytes30(const BIGNUM* v) const {
        Bytes out(30);
        BN_bn2binpad(v, out.data(), 30);
        return out;
    }
};

// A 30-byte private key below n (n is 233 bits long).
Bytes privateKey(uint8_t start, uint8_t step) {
    Bytes d = pattern(30, start, step);
    // Byte 0 holds bits 232 and up. With it cleared the value is below 2^232, while n, having 233
    // bits, is at least that, so no pattern can reach n.
    d[0] = 0;
    return d;
}

// What the gate makes of the service's object info for traces and buffer sizes.
std::string describe(const Svc& s, uint32_t handle) { return describeObject(handle, s.objectInfo(handle)); }
// Empty for a handle without a secret key length: a public key, a key pair, handle 4 or a handle
// that is not live.
std::optional<uint32_t> keyLength(const Svc& s, uint32_t handle) { return secretKeyLength(handle, s.objectInfo(handle)); }

// Changes the seed alone; the other settings keep their defaults.
CryptoConfig seeded(uint64_t seed) {
    CryptoConfig c;
    c.seed = seed;
    return c;
}

// Randoms must be encrypted under this key and IV and handed over with the same two. Otherwise the
// service decrypts other bytes than the test's plaintext, and the expected scalar no longer fits.
const Bytes kRandomsKey = pattern(16, 0x31, 7);
const Bytes kRandomsIv = pattern(16, 0xA0, 3);

// GoogleTest builds a new fixture for each test, so each starts with an empty object table and
// cold caches and counters. The helpers check with EXPECT, so a failed step is recorded and the
// test goes on.
class CryptoServiceTest : public ::testing::Test {
public:
    Svc svc{CryptoConfig{}};
    Curve curve;

    // The kinds used throughout, as (type, subtype): (0,0) a 16-byte AES key, (0,1) a 20-byte
    // shared key, (0,4) a 30-byte private key, (1,4) a 60-byte public key, (2,4) a key pair.
    // Should creation fail, the handle stays 0, which the service refuses as a bad handle.
    uint32_t make(uint32_t type, uint32_t subtype) {
        uint32_t h = 0;
        EXPECT_EQ(svc.createObject(type, subtype, h), kZepcOk);
        return h;
    }
    // The key's length must be the one the kind asks for, or the import is refused with
    // kZepcBadLength.
    uint32_t withSecret(uint32_t type, uint32_t subtype, const Bytes& key) {
        const uint32_t h = make(type, subtype);
        EXPECT_EQ(svc.importSecretKey(h, key), kZepcOk);
        return h;
    }
    // The key is x then y, 60 bytes, and must be a point of the curve in canonical form.
    uint32_t withPublic(const Bytes& key) {
        const uint32_t h = make(1, 4);
        EXPECT_EQ(svc.importPublicKey(key, h), kZepcOk);
        return h;
    }
    // The application's way: random bytes encrypted in place under a key, then handed over with it.
    Bytes encryptedRandoms(const Bytes& plain) { return aesCbc(true, kRandomsKey, kRandomsIv, plain); }
    // Made at the first use and then kept, so that a test which needs no randoms finds the whole
    // table free. From then on it takes up one slot.
    uint32_t randomsKey() {
        if (!randomsKey_) randomsKey_ = withSecret(0, 0, kRandomsKey);
        return randomsKey_;
    }
    // The caller gives the plaintext. The service gets it encrypted and decrypts it, so the pair's
    // private key is curve.scalarFrom(plainRandoms) and the test can work out the public key
    // itself.
    uint32_t keyPair(const Bytes& plainRandoms) {
        const uint32_t h = make(2, 4);
        EXPECT_EQ(svc.generateKeyWithRandoms(h, kRandomsIv, encryptedRandoms(plainRandoms), randomsKey()), kZepcOk);
        return h;
    }
    // n must be the exact length of the kind: 16, 20 or 30 bytes.
    Bytes exportSecret(uint32_t h, size_t n) {
        Bytes out(n);
        EXPECT_EQ(svc.exportSecretKey(h, out), kZepcOk);
        return out;
    }
    // Works for a (1,4) public key and a (2,4) key pair. A (0,4) private key is refused, so its
    // public key has to be read from a certificate.
    Bytes exportPublic(uint32_t h) {
        Bytes out(60);
        EXPECT_EQ(svc.exportPublicKey(out, h), kZepcOk);
        return out;
    }
    // A certificate is 384 bytes with the public key at 264 to 323. plainRandoms fixes the
    // signature's nonce by the same rule as a generated private key, so the same arguments give
    // the same bytes.
    Bytes certificate(uint32_t priv, const Bytes& name, const Bytes& plainRandoms) {
        Bytes cert(384);
        EXPECT_EQ(svc.generateCertificateWithRandoms(priv, name, cert, kRandomsIv, encryptedRandoms(plainRandoms),
                                                     randomsKey()),
                  kZepcOk);
        return cert;
    }

private:
    // 0 stands for not made yet; it cannot be mistaken for an object, since the service refuses
    // handle 0.
    uint32_t randomsKey_ = 0;
};

// --- Key agreement ---

struct CdhCase {
    // The number in the file's COUNT line, used to name the case in a failure.
    int count;
    // The case's other fields by their names in the file, as bytes.
    std::map<std::string, Bytes> v;
};

// A COUNT line opens a case and the "name = value" lines after it belong to that case. A file that
// cannot be opened gives an empty list, so the caller must check the size.
std::vector<CdhCase> loadCdhCases() {
    std::ifstream in(std::string(IOP_TEST_DATA_DIR) + "/ecdh-b233-cdh.txt");
    std::vector<CdhCase> cases;
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find(" = ");
        // Skips blank lines, comments and lines without " = ". The test for an empty line must
        // come before the look at its first character.
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        const std::string name = line.substr(0, eq);
        const std::string value = line.substr(eq + 3);
        // Values before the first COUNT have no case to go to and are dropped.
        if (name == "COUNT") cases.push_back({std::stoi(value), {}});
        else if (!cases.empty()) cases.back().v[name] = fromHex(value);
    }
    return cases;
}

// From NIST CAVS, KAS ECC CDH primitive test vectors, curve B-233 (tests/data/ecdh-b233-cdh.txt).
TEST_F(CryptoServiceTest, ReproducesEveryNistB233CdhCase) {
    const std::vector<CdhCase> cases = loadCdhCases();
    // An assertion, because with an empty list the loop below would run no round and the test
    // would pass without checking anything.
    ASSERT_EQ(cases.size(), 25u) << "the vector file holds 25 cases";
    const Bytes name(64, 0);
    for (const CdhCase& c : cases) {
        SCOPED_TRACE("COUNT = " + std::to_string(c.count));
        // at() throws on a field the file does not have, so a misnamed field cannot slip through
        // as an empty key.
        Bytes qcavs = c.v.at("QCAVSx");
        qcavs.insert(qcavs.end(), c.v.at("QCAVSy").begin(), c.v.at("QCAVSy").end());
        const uint32_t priv = withSecret(0, 4, c.v.at("dIUT"));
        const uint32_t pub = withPublic(qcavs);
        const uint32_t shared = make(0, 1);
        ASSERT_EQ(svc.computeSharedKey(priv, pub, shared), kZepcOk);
        // The shared key is the SHA-1 of the shared point's x coordinate, all 30 bytes of it with
        // leading zeros. The vectors give x itself as ZIUT, so the hash is taken here.
        EXPECT_EQ(exportSecret(shared, 20), sha1(c.v.at("ZIUT").data(), 30));

        // The certificate carries the private key's public key: QIUT.
        const Bytes cert = certificate(priv, name, pattern(256, uint8_t(c.count), 1));
        EXPECT_EQ(Bytes(cert.begin() + 264, cert.begin() + 294), c.v.at("QIUTx"));
        EXPECT_EQ(Bytes(cert.begin() + 294, cert.begin() + 324), c.v.at("QIUTy"));
        // Each case removes its three objects so that the cases do not pile up in the table; the
        // key for the randoms stays.
        for (uint32_t h : {priv, pub, shared}) EXPECT_EQ(svc.deleteObject(h), kZepcOk);
    }
}

// A key pair serves as the private side in one call and as the public side in the next, so both
// halves of it are put to use.
TEST_F(CryptoServiceTest, GeneratedKeyPairsAgreeBothWays) {
    const uint32_t a = keyPair(pattern(256, 1, 3));
    const uint32_t b = keyPair(pattern(256, 2, 5));
    // Were the two pairs equal, agreement both ways would hold trivially and prove nothing.
    ASSERT_NE(exportPublic(a), exportPublic(b));
    // The same agreement is also sent to an AES object, which keeps the first 16 of the 20 hash
    // bytes.
    const uint32_t ab = make(0, 1), ba = make(0, 1), abAes = make(0, 0);
    ASSERT_EQ(svc.computeSharedKey(a, b, ab), kZepcOk);
    ASSERT_EQ(svc.computeSharedKey(b, a, ba), kZepcOk);
    ASSERT_EQ(svc.computeSharedKey(a, b, abAes), kZepcOk);
    const Bytes key = exportSecret(ab, 20);
    EXPECT_EQ(key, exportSecret(ba, 20));
    EXPECT_EQ(exportSecret(abAes, 16), Bytes(key.begin(), key.begin() + 16));

    // A private key and the public key from its certificate agree with a key pair too.
    const uint32_t priv = withSecret(0, 4, privateKey(0x11, 1));
    const Bytes cert = certificate(priv, Bytes(64, 0), pattern(256, 9, 9));
    // The service exports no public key for a (0,4) object, so bytes 264 to 323 of its certificate
    // are imported instead.
    const uint32_t privPub = withPublic(Bytes(cert.begin() + 264, cert.begin() + 324));
    const uint32_t pa = make(0, 1), ap = make(0, 1);
    ASSERT_EQ(svc.computeSharedKey(priv, a, pa), kZepcOk);
    ASSERT_EQ(svc.computeSharedKey(a, privPub, ap), kZepcOk);
    EXPECT_EQ(exportSecret(pa, 20), exportSecret(ap, 20));
}

// One object takes all the refused keys and must still be empty after each. Then it accepts the
// generator, so a refusal neither stores part of a key nor spoils the handle.
TEST_F(CryptoServiceTest, RefusesPublicKeysOffTheCurve) {
    const Bytes g = curve.encode(EC_GROUP_get0_generator(curve.group.get()));
    Bytes yPlusOne = g;
    // An x has at most two points, with y and x + y. Flipping the lowest bit of y gives neither of
    // them for this x.
    yPlusOne[59] ^= 1;
    // x + f(z), f = z^233 + z^74 + 1: the same field element once reduced, but no canonical encoding.
    Bytes xUnreduced = g;
    // In 30 big-endian bytes the term z^k is bit k % 8 of byte 29 - k / 8. So z^233 is 0x02 in
    // byte 0, z^74 is 0x04 in byte 20 and 1 is 0x01 in byte 29.
    xUnreduced[0] ^= 0x02;
    xUnreduced[29 - 74 / 8] ^= uint8_t(1 << (74 % 8));
    xUnreduced[29] ^= 1;
    const struct {
        const char* what;
        Bytes key;
    } cases[] = {
        {"y changed", yPlusOne},
        {"all zero (infinity)", Bytes(60, 0)},
        {"all 0xff", Bytes(60, 0xff)},
        {"unreduced x", xUnreduced},
    };
    const uint32_t h = make(1, 4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(svc.importPublicKey(c.key, h), kZepcBadPublicKey);
        EXPECT_EQ(describe(svc, h), "(1,4) public key, empty");
    }
    // The unchanged generator passes, which shows that the refusals above came from the changes
    // made to it.
    EXPECT_EQ(svc.importPublicKey(g, h), kZepcOk);
}

TEST_F(CryptoServiceTest, PointOfOrderTwoGivesNoSharedKey) {
    // (0, sqrt(b)) lies on the curve with order 2; the cofactor sends it to infinity.
    BIGNUM* p = BN_new();
    BIGNUM* a = BN_new();
    BIGNUM* b = BN_new();
    ASSERT_EQ(EC_GROUP_get_curve(curve.group.get(), p, a, b, curve.ctx.get()), 1);
    // At x = 0 the curve equation y^2 + xy = x^3 + ax^2 + b leaves y^2 = b. In this field each
    // element has exactly one square root, so there is one such point and it is its own negative.
    ASSERT_EQ(BN_GF2m_mod_sqrt(b, b, p, curve.ctx.get()), 1);
    Bytes point(30, 0);
    const Bytes y = curve.bytes30(b);
    point.insert(point.end(), y.begin(), y.end());
    BN_free(p);
    BN_free(a);
    BN_free(b);

    // The import succeeds: the point is on the curve, and it is only the agreement that refuses
    // it.
    const uint32_t pub = withPublic(point);
    const uint32_t shared = make(0, 1);
    // Without the cofactor 2, d = 1 would give the point itself and only d = 2 would reach
    // infinity. The odd key is therefore the one that shows the cofactor at work.
    for (uint8_t last : {1, 2}) {  // odd and even private keys
        Bytes d(30, 0);
        d[29] = last;
        const uint32_t priv = withSecret(0, 4, d);
        EXPECT_EQ(svc.computeSharedKey(priv, pub, shared), kZepcSharedAtInfinity);
    }
    // Neither refused agreement may leave anything in the result object.
    EXPECT_EQ(describe(svc, shared), "(0,1) shared key, empty");
}

TEST_F(CryptoServiceTest, PrivateKeyRange) {
    const Bytes n = curve.bytes30(curve.n());
    Bytes nMinusOne = n, nPlusOne = n;
    // n is odd, so taking 1 from its last byte needs no borrow.
    nMinusOne[29] -= 1;
    nPlusOne[29] += 1;
    Bytes one(30, 0);
    one[29] = 1;
    const struct {
        const char* what;
        Bytes key;
        int32_t want;
    } cases[] = {
        {"0", Bytes(30, 0), kZepcBadPrivateKey}, {"1", one, kZepcOk},
        {"n - 1", nMinusOne, kZepcOk},           {"n", n, kZepcBadPrivateKey},
        {"n + 1", nPlusOne, kZepcBadPrivateKey}, {"2^240 - 1", Bytes(30, 0xff), kZepcBadPrivateKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new object for each row, so that a key accepted earlier cannot be mistaken for one a
        // refused import left behind.
        const uint32_t h = make(0, 4);
        EXPECT_EQ(svc.importSecretKey(h, c.key), c.want);
        // The length follows from the kind, so it is 30 even where the import was refused and no
        // key is held.
        EXPECT_EQ(keyLength(svc, h), 30u);
        // The 0xAA filling tells an untouched buffer from one that was written, zeros included.
        Bytes out(30, 0xAA);
        EXPECT_EQ(svc.exportSecretKey(h, out), c.want == kZepcOk ? kZepcOk : kZepcNoKey);
        EXPECT_EQ(out, c.want == kZepcOk ? c.key : Bytes(30, 0xAA));
    }
}

// --- Error results ---

class CryptoServiceErrors : public CryptoServiceTest {
public:
    // Sets up a filled and an empty object of each kind, so that each call in the table can have a
    // single thing wrong with it.
    void SetUp() override {
        priv = withSecret(0, 4, privateKey(1, 1));
        // Must come before pub, which takes its key from this pair. It also creates the key for
        // the randoms, so no helper adds an object later.
        pair = keyPair(pattern(256, 3, 3));
        pub = withPublic(exportPublic(pair));
        shared = withSecret(0, 1, pattern(20, 5, 1));
        aes = withSecret(0, 0, pattern(16, 7, 1));
        emptyPriv = make(0, 4);
        emptyPair = make(2, 4);
        emptyPub = make(1, 4);
        emptyShared = make(0, 1);
        emptyAes = make(0, 0);
        // Created and deleted last on purpose: freed handles are given out again, so an object
        // made after this would bring the handle back to life.
        deleted = make(0, 0);
        ASSERT_EQ(svc.deleteObject(deleted), kZepcOk);
    }
    uint32_t priv = 0, pair = 0, pub = 0, shared = 0, aes = 0;
    uint32_t emptyPriv = 0, emptyPair = 0, emptyPub = 0, emptyShared = 0, emptyAes = 0, deleted = 0;
    Bytes out = Bytes(384, 0xAA);  // every refusal must leave it as it is
    // encrypt() writes the next chaining value into the IV it is given, so a refused call must
    // leave this one alone too.
    Bytes iv = Bytes(16, 0x55);
    Bytes randoms = Bytes(256, 0x66);
    Bytes name = Bytes(64, 0x41);
    // Where a refused createObject would put a handle; it must keep this value.
    uint32_t handleOut = 0xAAAAAAAA;
    // The first n bytes of out, used as input and as output alike. n may be at most 384, the size
    // of out.
    std::span<uint8_t> outN(size_t n) { return {out.data(), n}; }
};

// Each row is a call and its result code. After every row the output buffer, the IV, the handle
// and the number of live objects must be as before, and the rows share one fixture because none of
// them changes it.
TEST_F(CryptoServiceErrors, EachRefusalHasItsResultAndWritesNothing) {
    using Call = std::function<int32_t(CryptoServiceErrors&)>;
    // The calls take the fixture as an argument and read the handles when they run. Generation
    // rows that test another argument pass handle 4 as the key of the randoms, since it is a valid
    // one, and only the argument under test is then wrong.
    const struct {
        const char* what;
        Call call;
        int32_t want;
    } cases[] = {
        // Creation
        {"kind (1,0)", [](auto& t) { return t.svc.createObject(1, 0, t.handleOut); }, kZepcUnknownKind},
        {"kind (3,4)", [](auto& t) { return t.svc.createObject(3, 4, t.handleOut); }, kZepcUnknownKind},
        {"kind (0,2)", [](auto& t) { return t.svc.createObject(0, 2, t.handleOut); }, kZepcUnknownKind},
        // Deletion
        {"delete handle 0", [](auto& t) { return t.svc.deleteObject(0); }, kZepcBadHandle},
        {"delete a deleted handle", [](auto& t) { return t.svc.deleteObject(t.deleted); }, kZepcBadHandle},
        {"delete past the table", [](auto& t) { return t.svc.deleteObject(Svc::kFirstHandle + Svc::kMaxObjects); }, kZepcBadHandle},
        {"delete handle 4", [](auto& t) { return t.svc.deleteObject(4); }, kZepcReservedHandle},
        // Secret keys
        {"import into handle 4", [](auto& t) { return t.svc.importSecretKey(4, t.outN(16)); }, kZepcReservedHandle},
        {"export handle 4", [](auto& t) { return t.svc.exportSecretKey(4, t.outN(16)); }, kZepcReservedHandle},
        {"import into a deleted handle", [](auto& t) { return t.svc.importSecretKey(t.deleted, t.outN(16)); }, kZepcBadHandle},
        {"import secret into (1,4)", [](auto& t) { return t.svc.importSecretKey(t.emptyPub, t.outN(60)); }, kZepcWrongKind},
        {"import secret into (2,4)", [](auto& t) { return t.svc.importSecretKey(t.emptyPair, t.outN(30)); }, kZepcWrongKind},
        {"import 16 bytes into (0,1)", [](auto& t) { return t.svc.importSecretKey(t.emptyShared, t.outN(16)); }, kZepcBadLength},
        {"export a key pair", [](auto& t) { return t.svc.exportSecretKey(t.pair, t.outN(30)); }, kZepcWrongKind},
        {"export a public key", [](auto& t) { return t.svc.exportSecretKey(t.pub, t.outN(60)); }, kZepcWrongKind},
        {"export an empty (0,1)", [](auto& t) { return t.svc.exportSecretKey(t.emptyShared, t.outN(20)); }, kZepcNoKey},
        {"export an empty (0,0)", [](auto& t) { return t.svc.exportSecretKey(t.emptyAes, t.outN(16)); }, kZepcNoKey},
        {"export (0,1) into 16 bytes", [](auto& t) { return t.svc.exportSecretKey(t.shared, t.outN(16)); }, kZepcBadLength},
        // Public keys
        {"import public into (0,4)", [](auto& t) { return t.svc.importPublicKey(t.outN(60), t.emptyPriv); }, kZepcWrongKind},
        {"import public into (2,4)", [](auto& t) { return t.svc.importPublicKey(t.outN(60), t.emptyPair); }, kZepcWrongKind},
        {"import public into handle 4", [](auto& t) { return t.svc.importPublicKey(t.outN(60), 4); }, kZepcReservedHandle},
        {"import 59 bytes", [](auto& t) { return t.svc.importPublicKey(t.outN(59), t.emptyPub); }, kZepcBadLength},
        {"export public of (0,4)", [](auto& t) { return t.svc.exportPublicKey(t.outN(60), t.priv); }, kZepcWrongKind},
        {"export public of an empty pair", [](auto& t) { return t.svc.exportPublicKey(t.outN(60), t.emptyPair); }, kZepcNoKey},
        {"export public of an empty (1,4)", [](auto& t) { return t.svc.exportPublicKey(t.outN(60), t.emptyPub); }, kZepcNoKey},
        {"export public into 59 bytes", [](auto& t) { return t.svc.exportPublicKey(t.outN(59), t.pair); }, kZepcBadLength},
        // Shared keys
        {"private side (1,4)", [](auto& t) { return t.svc.computeSharedKey(t.pub, t.pub, t.emptyShared); }, kZepcWrongKind},
        {"private side empty", [](auto& t) { return t.svc.computeSharedKey(t.emptyPriv, t.pub, t.emptyShared); }, kZepcNoKey},
        {"private side deleted", [](auto& t) { return t.svc.computeSharedKey(t.deleted, t.pub, t.emptyShared); }, kZepcBadHandle},
        {"public side (0,4)", [](auto& t) { return t.svc.computeSharedKey(t.priv, t.priv, t.emptyShared); }, kZepcWrongKind},
        {"public side empty pair", [](auto& t) { return t.svc.computeSharedKey(t.priv, t.emptyPair, t.emptyShared); }, kZepcNoKey},
        {"result (0,4)", [](auto& t) { return t.svc.computeSharedKey(t.priv, t.pub, t.emptyPriv); }, kZepcWrongKind},
        {"result handle 4", [](auto& t) { return t.svc.computeSharedKey(t.priv, t.pub, 4); }, kZepcReservedHandle},
        // Generation
        {"generate into (0,4)", [](auto& t) { return t.svc.generateKeyWithRandoms(t.emptyPriv, t.iv, t.randoms, 4); }, kZepcWrongKind},
        {"generate into handle 4", [](auto& t) { return t.svc.generateKeyWithRandoms(4, t.iv, t.randoms, 4); }, kZepcReservedHandle},
        {"randoms key (0,1)", [](auto& t) { return t.svc.generateKeyWithRandoms(t.emptyPair, t.iv, t.randoms, t.shared); }, kZepcWrongKind},
        {"randoms key empty", [](auto& t) { return t.svc.generateKeyWithRandoms(t.emptyPair, t.iv, t.randoms, t.emptyAes); }, kZepcNoKey},
        {"randoms key deleted", [](auto& t) { return t.svc.generateKeyWithRandoms(t.emptyPair, t.iv, t.randoms, t.deleted); }, kZepcBadHandle},
        {"255 random bytes", [](auto& t) { return t.svc.generateKeyWithRandoms(t.emptyPair, t.iv, std::span(t.randoms).first(255), 4); }, kZepcBadLength},
        {"certificate of (1,4)", [](auto& t) { return t.svc.generateCertificateWithRandoms(t.pub, t.name, t.outN(384), t.iv, t.randoms, 4); }, kZepcWrongKind},
        {"certificate of an empty (0,4)", [](auto& t) { return t.svc.generateCertificateWithRandoms(t.emptyPriv, t.name, t.outN(384), t.iv, t.randoms, 4); }, kZepcNoKey},
        {"certificate into 383 bytes", [](auto& t) { return t.svc.generateCertificateWithRandoms(t.priv, t.name, t.outN(383), t.iv, t.randoms, 4); }, kZepcBadLength},
        {"certificate, randoms key (0,4)", [](auto& t) { return t.svc.generateCertificateWithRandoms(t.priv, t.name, t.outN(384), t.iv, t.randoms, t.priv); }, kZepcWrongKind},
        // Encryption
        {"encrypt with (0,1)", [](auto& t) { return t.svc.encrypt(t.shared, t.iv, t.randoms, t.outN(256)); }, kZepcWrongKind},
        {"encrypt with an empty (0,0)", [](auto& t) { return t.svc.encrypt(t.emptyAes, t.iv, t.randoms, t.outN(256)); }, kZepcNoKey},
        {"encrypt with a deleted handle", [](auto& t) { return t.svc.encrypt(t.deleted, t.iv, t.randoms, t.outN(256)); }, kZepcBadHandle},
        {"encrypt 0 bytes", [](auto& t) { return t.svc.encrypt(t.aes, t.iv, std::span(t.randoms).first(0), t.outN(0)); }, kZepcBadLength},
        {"encrypt 24 bytes", [](auto& t) { return t.svc.encrypt(t.aes, t.iv, std::span(t.randoms).first(24), t.outN(24)); }, kZepcBadLength},
        {"encrypt 8 bytes with handle 4", [](auto& t) { return t.svc.encrypt(4, t.iv, std::span(t.randoms).first(8), t.outN(8)); }, kZepcBadLength},
        {"output shorter than input", [](auto& t) { return t.svc.encrypt(t.aes, t.iv, std::span(t.randoms).first(32), t.outN(16)); }, kZepcBadLength},
    };
    // Taken once before the loop: no refused call may create an object or remove one.
    const uint32_t live = svc.liveObjects();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t got = c.call(*this);
        // The name of the result is printed on failure, which is easier to read than its number.
        EXPECT_EQ(got, c.want) << zepcResultName(got);
        EXPECT_EQ(out, Bytes(384, 0xAA));
        EXPECT_EQ(iv, Bytes(16, 0x55));
        EXPECT_EQ(handleOut, 0xAAAAAAAAu);
        EXPECT_EQ(svc.liveObjects(), live);
    }
    // These two were the target of refused agreements and generations and must still hold no key.
    EXPECT_EQ(describe(svc, emptyShared), "(0,1) shared key, empty");
    EXPECT_EQ(describe(svc, emptyPair), "(2,4) key pair, empty");
}

// Empty and filled objects are mixed on purpose: (0,4) and (0,0) are asked while empty and still
// give 30 and 16, so the answer rests on the kind and not on a key being there.
TEST_F(CryptoServiceErrors, SecretKeyLengthFollowsTheKind) {
    const struct {
        const char* what;
        uint32_t handle;
        std::optional<uint32_t> want;
    } cases[] = {
        {"(0,4)", emptyPriv, 30}, {"(0,1)", shared, 20},       {"(0,0)", emptyAes, 16},
        {"(1,4)", pub, {}},       {"(2,4)", pair, {}},         {"handle 4", 4, {}},
        {"deleted", deleted, {}}, {"never created", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(keyLength(svc, c.handle), c.want);
    }
}

// --- The object table ---

TEST_F(CryptoServiceTest, TableFillsReusesFreedHandlesAndCountsLiveObjects) {
    // A set, so that a handle given out twice leaves it smaller than kMaxObjects and fails the
    // size check.
    std::set<uint32_t> handles;
    for (uint32_t i = 0; i < Svc::kMaxObjects; ++i) handles.insert(make(0, 4));
    EXPECT_EQ(handles.size(), Svc::kMaxObjects);
    // Handle 4 belongs to the board's own key and must not be handed to a created object.
    EXPECT_FALSE(handles.contains(Svc::kBoardKeyHandle));
    EXPECT_EQ(svc.liveObjects(), Svc::kMaxObjects);
    // A value that cannot come from the call by accident: a full table must leave the handle as it
    // was.
    uint32_t h = 0xAAAAAAAA;
    EXPECT_EQ(svc.createObject(0, 0, h), kZepcTableFull);
    EXPECT_EQ(h, 0xAAAAAAAAu);

    // A freed handle comes back for another kind, holding nothing of the old key.
    const uint32_t freed = *std::next(handles.begin(), 5);
    // Gives the object a key before it is deleted, so that the export below has something it could
    // wrongly find.
    ASSERT_EQ(svc.importSecretKey(freed, privateKey(1, 1)), kZepcOk);
    EXPECT_EQ(svc.deleteObject(freed), kZepcOk);
    EXPECT_EQ(svc.liveObjects(), Svc::kMaxObjects - 1);
    // The table was full but for this slot, so the new object can only get the freed handle.
    EXPECT_EQ(make(0, 1), freed);
    Bytes out(20);
    EXPECT_EQ(svc.exportSecretKey(freed, out), kZepcNoKey);

    // The set still names every live object, because the reused handle is equal to the one freed.
    for (uint32_t handle : handles) EXPECT_EQ(svc.deleteObject(handle), kZepcOk);
    EXPECT_EQ(svc.liveObjects(), 0u);
}

// --- Encryption ---

// From NIST SP 800-38A, F.2.1 CBC-AES128.Encrypt.
TEST_F(CryptoServiceTest, EncryptsCbcAndLeavesTheChainingValueInTheIv) {
    const Bytes key = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes iv0 = fromHex("000102030405060708090a0b0c0d0e0f");
    const Bytes plain = fromHex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const Bytes cipher = fromHex(
        "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
        "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
    const uint32_t h = withSecret(0, 0, key);

    // A copy, since the call overwrites it and iv0 is needed again for the comparison.
    Bytes iv = iv0, out(64);
    ASSERT_EQ(svc.encrypt(h, iv, plain, out), kZepcOk);
    EXPECT_EQ(out, cipher);
    EXPECT_EQ(iv, Bytes(cipher.end() - 16, cipher.end()));

    // Continuing from the IV buffer encrypts the next blocks as one longer call would.
    Bytes more = pattern(32, 9, 1), moreOut(32);
    // The IV now holds the last cipher block, which is what CBC mixes into the next plaintext
    // block. The last 32 bytes of a 96-byte encryption from iv0 must therefore match.
    ASSERT_EQ(svc.encrypt(h, iv, more, moreOut), kZepcOk);
    Bytes all = plain;
    all.insert(all.end(), more.begin(), more.end());
    const Bytes want = aesCbc(true, key, iv0, all);
    EXPECT_EQ(moreOut, Bytes(want.end() - 32, want.end()));
    EXPECT_EQ(iv, Bytes(want.end() - 16, want.end()));
}

TEST_F(CryptoServiceTest, EncryptsInPlaceAndOverlapping) {
    const Bytes key = pattern(16, 0x10, 1), iv0 = pattern(16, 0x20, 1), plain = pattern(256, 0, 1);
    // Computed from a separate copy of the input, so the overlap cannot affect the expected bytes.
    const Bytes want = aesCbc(true, key, iv0, plain);
    const uint32_t h = withSecret(0, 0, key);
    // In place; one block ahead, where writing a block at once would destroy the next input block;
    // one block behind; and an overlap that does not fall on a block boundary.
    for (ptrdiff_t shift : {0, 16, -16, 5}) {
        SCOPED_TRACE("output at input + " + std::to_string(shift));
        Bytes buf(256 + 64, 0);
        // 32 bytes are free on either side of the input. At shift 16 the output ends at byte 304
        // of 320, and at shift -16 it starts at byte 16.
        uint8_t* in = buf.data() + 32;
        // Copied afresh for each shift, because the overlapping output destroys the input.
        std::copy(plain.begin(), plain.end(), in);
        Bytes iv = iv0;
        ASSERT_EQ(svc.encrypt(h, iv, {in, 256}, {in + shift, 256}), kZepcOk);
        EXPECT_EQ(Bytes(in + shift, in + shift + 256), want);
        EXPECT_EQ(iv, Bytes(want.end() - 16, want.end()));
    }
}

// --- Handle 4 ---

TEST(CryptoServiceBoardKey, UsableForEncryptionAndDerivedFromTheSeed) {
    // A new service per call, so equal results can only come from the seed. The key itself is not
    // read out; one block encrypted under it stands for it.
    auto encryptWith = [](uint64_t seed) {
        Svc s(seeded(seed));
        Bytes iv(16, 0), block(16, 0x5A), out(16);
        EXPECT_EQ(s.encrypt(Svc::kBoardKeyHandle, iv, block, out), kZepcOk);
        // With a single block the chaining value left in the IV is the whole output.
        EXPECT_EQ(iv, out);
        return out;
    };
    EXPECT_EQ(encryptWith(1), encryptWith(1));
    EXPECT_NE(encryptWith(1), encryptWith(2));
    // 1 and 2^32 have the same two 32-bit halves in opposite places, so the position of a seed bit
    // must count as well as its value.
    EXPECT_NE(encryptWith(1), encryptWith(uint64_t(1) << 32));
}

TEST_F(CryptoServiceTest, RandomsEncryptedWithHandle4DecryptAsWithAnyKey) {
    // The same plaintext random bytes, once encrypted by the service under handle 4 and once by
    // the test under a known key, must give the same key pair.
    const Bytes plain = pattern(256, 0x42, 11);
    // encrypt() moves this copy of the IV on. Generation below needs the starting value and so
    // takes kRandomsIv again.
    Bytes randoms = plain, iv = kRandomsIv;
    ASSERT_EQ(svc.encrypt(4, iv, randoms, randoms), kZepcOk);
    // Without encryption both ways would start from equal bytes and the comparison would say
    // little about handle 4.
    ASSERT_NE(randoms, plain);
    const uint32_t viaBoard = make(2, 4);
    ASSERT_EQ(svc.generateKeyWithRandoms(viaBoard, kRandomsIv, randoms, 4), kZepcOk);
    EXPECT_EQ(exportPublic(viaBoard), exportPublic(keyPair(plain)));
}

// --- Generation from random bytes ---

TEST_F(CryptoServiceTest, KeyPairIsDecryptedRandomsModOrderMinusOnePlusOne) {
    // 226 zero bytes and the 30 of n make up the 256 random bytes, with n as their value.
    Bytes nMinusOne(226, 0);
    const Bytes n = curve.bytes30(curve.n());
    nMinusOne.insert(nMinusOne.end(), n.begin(), n.end());
    nMinusOne[255] -= 1;  // n is odd
    Bytes nMinusTwo = nMinusOne;
    nMinusTwo[255] -= 1;
    // The rule traced at its edges: n - 1 is 0 modulo n - 1, plus 1 gives 1; n - 2 stays as it is
    // and gives n - 1, the largest key. 256 bytes of 0xff are far above n, so there the reduction
    // does real work.
    const struct {
        const char* what;
        Bytes plain;
    } cases[] = {
        {"zero: d = 1", Bytes(256, 0)},
        {"n - 1: d = 1", nMinusOne},
        {"n - 2: d = n - 1", nMinusTwo},
        {"all 0xff", Bytes(256, 0xff)},
        {"pattern", pattern(256, 0x5C, 37)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BIGNUM* d = curve.scalarFrom(c.plain);
        EXPECT_EQ(exportPublic(keyPair(c.plain)), curve.publicOf(d));
        BN_free(d);
    }
}

// --- Certificates ---


TEST_F(CryptoServiceTest, CertificateVerifiesAndHasItsLayout) {
    // Signs once with an imported private key and once with a generated pair, since both kinds may
    // issue a certificate, and checks every field at its offset.
    const Bytes d = privateKey(0x01, 0x0D);
    Bytes name(64, 0);
    const std::string app = "APP00000001";
    std::copy(app.begin(), app.end(), name.begin());
    name[63] = 0x7E;  // the whole 64 bytes are copied
    const Bytes plainRandoms = pattern(256, 0x77, 5);

    const uint32_t priv = withSecret(0, 4, d);
    const uint32_t pair = keyPair(pattern(256, 0x33, 1));
    for (uint32_t signer : {priv, pair}) {
        SCOPED_TRACE(describe(svc, signer));
        const Bytes cert = certificate(signer, name, plainRandoms);
        EXPECT_TRUE(verifiesAlone(cert));

        const Bytes pub(cert.begin() + 264, cert.begin() + 324);
        // The public key of a (0,4) object cannot be exported, so it is computed from d with
        // libcrypto. The pair's can be exported.
        if (signer == priv) {
            BIGNUM* dn = BN_bin2bn(d.data(), 30, nullptr);
            EXPECT_EQ(pub, curve.publicOf(dn));
            BN_free(dn);
        } else {
            EXPECT_EQ(pub, exportPublic(pair));
        }
        Bytes issuer(64, 0);
        // The fixture's service runs with the default settings, so the issuer is the default board
        // name, filled up with zeros. It must fit in the 64 bytes.
        const std::string board = CryptoConfig{}.boardName;
        std::copy(board.begin(), board.end(), issuer.begin());
        // The layout as checked from here: signature type at 0, signature from 4, zeros at 64,
        // issuer at 128, key type at 192, name at 196, four hash bytes at 260, public key at 264
        // and zeros from 324 to 383.
        EXPECT_EQ(loadBe32(cert.data()), Svc::kSignatureTypeEcdsaSha1B233);
        EXPECT_EQ(Bytes(cert.begin() + 64, cert.begin() + 128), Bytes(64, 0));
        EXPECT_EQ(Bytes(cert.begin() + 128, cert.begin() + 192), issuer);
        EXPECT_EQ(loadBe32(cert.data() + 192), Svc::kKeyTypeB233);
        EXPECT_EQ(Bytes(cert.begin() + 196, cert.begin() + 260), name);
        const Bytes pubHash = sha1(pub.data(), 60);
        // The first four bytes of the SHA-1 of the 60-byte public key.
        EXPECT_EQ(Bytes(cert.begin() + 260, cert.begin() + 264), Bytes(pubHash.begin(), pubHash.begin() + 4));
        EXPECT_EQ(Bytes(cert.begin() + 324, cert.end()), Bytes(60, 0));

        // The nonce follows the private-key rule: r = x(k*G) mod n.
        BIGNUM* k = curve.scalarFrom(plainRandoms);
        // publicOf() multiplies the generator by any scalar, so with k it gives the nonce point;
        // its first 30 bytes are x.
        const Bytes kg = curve.publicOf(k);
        BIGNUM* r = BN_bin2bn(kg.data(), 30, nullptr);
        // x can have 233 bits set, while n lies just above 2^232, so x may be greater than n and
        // has to be reduced.
        BN_nnmod(r, r, curve.n(), curve.ctx.get());
        EXPECT_EQ(Bytes(cert.begin() + 4, cert.begin() + 34), curve.bytes30(r));
        BN_free(k);
        BN_free(r);

        // One bit is flipped in each of these: twice in the signature, in the issuer, in the name,
        // in the public key and in the last zero byte. The signature must cover the certificate
        // right to its end.
        for (size_t at : {size_t(4), size_t(40), size_t(130), size_t(200), size_t(270), size_t(383)}) {
            Bytes tampered = cert;
            tampered[at] ^= 0x01;
            EXPECT_FALSE(verifiesAlone(tampered)) << "byte " << at;
        }
    }
}

// k*G from the generator table (signed 6-bit digits) against the ladder and libcrypto, for scalars
// at its edges: the smallest, carries through every digit, the largest digits, the top of the
// range, and k = 2^233 - n, whose last addition meets P = Q. Each k is both the private key and,
// through the random bytes k - 1, the signature nonce.
TEST_F(CryptoServiceTest, GeneratorTableAgreesWithTheLadder) {
    // Same service with the generator table turned off, so it has to compute its products another
    // way.
    CryptoConfig noTable;
    noTable.precompute = false;
    Svc ladder(noTable);
    // Handles mean something only to the service that made them, so the second service needs its
    // own copy of the key for the randoms.
    uint32_t ladderRandomsKey = 0;
    ASSERT_EQ(ladder.createObject(0, 0, ladderRandomsKey), kZepcOk);
    ASSERT_EQ(ladder.importSecretKey(ladderRandomsKey, kRandomsKey), kZepcOk);

    using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
    auto word = [](BN_ULONG w) {
        Bn k(BN_new(), BN_free);
        BN_set_word(k.get(), w);
        return k;
    };
    auto power = [](int bits, long plus) {  // 2^bits + plus
        Bn k(BN_new(), BN_free);
        BN_set_bit(k.get(), bits);
        if (plus < 0) BN_sub_word(k.get(), static_cast<BN_ULONG>(-plus));
        else BN_add_word(k.get(), static_cast<BN_ULONG>(plus));
        return k;
    };
    auto everyDigit = [](BN_ULONG digit) {  // digit in each of the 38 lower 6-bit windows
        Bn k(BN_new(), BN_free);
        // Shifts what is there up by one window and adds the digit at the bottom: two rounds with
        // digit 32 give 32 * 64 + 32 = 2080.
        for (int i = 37; i >= 0; --i) {
            BN_lshift(k.get(), k.get(), 6);
            BN_add_word(k.get(), digit);
        }
        return k;
    };
    std::vector<std::pair<std::string, Bn>> scalars;
    // The values lie around half a window and a whole one. 33, for instance, can be written as 64
    // - 31, a negative digit with a carry into the next window.
    for (BN_ULONG w : {1, 2, 31, 32, 33, 63, 64, 65}) scalars.emplace_back(std::to_string(w), word(w));
    scalars.emplace_back("2^232 - 1", power(232, -1));
    scalars.emplace_back("2^232", power(232, 0));
    scalars.emplace_back("every digit 32", everyDigit(32));
    scalars.emplace_back("every digit -31, carried", everyDigit(33));
    Bn nMinus(BN_dup(curve.n()), BN_free);
    BN_sub_word(nMinus.get(), 1);
    // A copy goes into the list, because nMinus is lowered once more for the next entry and then
    // moved away.
    scalars.emplace_back("n - 1", Bn(BN_dup(nMinus.get()), BN_free));
    BN_sub_word(nMinus.get(), 1);
    scalars.emplace_back("n - 2", std::move(nMinus));
    Bn meetsQ = power(233, 0);
    // n is a little above 2^232, so the difference is positive and below n and is itself a valid
    // private key.
    BN_sub(meetsQ.get(), meetsQ.get(), curve.n());
    scalars.emplace_back("2^233 - n", std::move(meetsQ));
    for (uint8_t i = 1; i <= 8; ++i) {
        const Bytes d = privateKey(uint8_t(i * 29), uint8_t(i * 13 + 1));
        scalars.emplace_back("pattern " + std::to_string(i), Bn(BN_bin2bn(d.data(), 30, nullptr), BN_free));
    }

    const Bytes name(64, 0x4E);
    for (const auto& [what, k] : scalars) {
        SCOPED_TRACE(what);
        const Bytes d = curve.bytes30(k.get());
        Bytes plain(256, 0);
        Bn kMinusOne(BN_dup(k.get()), BN_free);
        // The service adds 1 after reducing modulo n - 1, so the bytes hold k - 1: for k = 1 they
        // are all zero, and for k = n - 1 they hold n - 2, which comes through unreduced.
        BN_sub_word(kMinusOne.get(), 1);
        BN_bn2binpad(kMinusOne.get(), plain.data(), 256);

        const uint32_t priv = withSecret(0, 4, d);
        const Bytes cert = certificate(priv, name, plain);
        uint32_t ladderPriv = 0;
        ASSERT_EQ(ladder.createObject(0, 4, ladderPriv), kZepcOk);
        ASSERT_EQ(ladder.importSecretKey(ladderPriv, d), kZepcOk);
        Bytes ladderCert(384);
        ASSERT_EQ(ladder.generateCertificateWithRandoms(ladderPriv, name, ladderCert, kRandomsIv,
                                                        encryptedRandoms(plain), ladderRandomsKey),
                  kZepcOk);
        // Comparing all 384 bytes covers the public key and the signature, so both products have
        // to agree.
        EXPECT_EQ(cert, ladderCert);
        // The two services could be wrong in the same way, so the public key is also checked
        // against libcrypto.
        EXPECT_EQ(Bytes(cert.begin() + 264, cert.begin() + 324), curve.publicOf(k.get()));
        EXPECT_EQ(svc.deleteObject(priv), kZepcOk);
        EXPECT_EQ(ladder.deleteObject(ladderPriv), kZepcOk);
    }
    // Two products per certificate, all from the table but the two of 2^233 - n.
    EXPECT_EQ(svc.tableProducts(), 2 * scalars.size() - 2);
    EXPECT_EQ(ladder.tableProducts(), 0u);
}

// The service on its own field arithmetic against the same service on OpenSSL's EC code: public
// keys in and out of the prime-order subgroup (order n, 2n and 2), at infinity, off the curve and
// over 233 bits; private keys at the ends of their range and random (fixed seed). Every result,
// shared key and certificate must be the same.
TEST_F(CryptoServiceTest, FastFieldAgreesWithOpenSslsEcCode) {
    // The same service with its curve work done by OpenSSL; everything else is left at the
    // defaults.
    CryptoConfig opensslConfig;
    opensslConfig.fastField = false;
    Svc ossl(opensslConfig);
    // The fixed seed makes a failure come back on the next run with the same points and keys.
    std::mt19937_64 rng(0xECD4);
    auto randomBytes = [&](size_t n) {
        Bytes b(n);
        for (uint8_t& v : b) v = uint8_t(rng());
        return b;
    };
    using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
    BN_CTX* ctx = curve.ctx.get();
    const EC_GROUP* group = curve.group.get();

    struct PublicCase {
        std::string what;
        Bytes key;
        int32_t want;
    };
    std::vector<PublicCase> publics;
    const Bytes g = curve.encode(EC_GROUP_get0_generator(group));
    publics.push_back({"G", g, kZepcOk});
    int subgroup = 0, outside = 0;
    // Runs until there are three points of each sort. A point that turns up after its sort is full
    // is thrown away.
    while (subgroup < 3 || outside < 3) {  // points from random x: order n or 2n
        std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> q(EC_POINT_new(group), EC_POINT_free);
        Bytes xb = randomBytes(30);
        // Leaves bit 232 as the highest that can be set, so x is a reduced field element.
        xb[0] &= 1;
        Bn x(BN_bin2bn(xb.data(), 30, nullptr), BN_free);
        // Not every x belongs to a point. Where there is none the call fails and another x is
        // drawn; the random bit picks one of the two possible y.
        if (EC_POINT_set_compressed_coordinates(group, q.get(), x.get(), int(rng() & 1), ctx) != 1) continue;
        std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> nq(EC_POINT_new(group), EC_POINT_free);
        // n * Q is infinity exactly when Q lies in the subgroup of order n. This tells the two
        // sorts apart, and points outside the subgroup are valid imports as well.
        ASSERT_EQ(EC_POINT_mul(group, nq.get(), nullptr, q.get(), curve.n(), ctx), 1);
        const bool inSubgroup = EC_POINT_is_at_infinity(group, nq.get());
        int& count = inSubgroup ? subgroup : outside;
        if (count == 3) continue;
        publics.push_back({(inSubgroup ? "order n #" : "order 2n #") + std::to_string(count++), curve.encode(q.get()),
                           kZepcOk});
    }
    Bn p(BN_new(), BN_free), a(BN_new(), BN_free), b(BN_new(), BN_free);
    ASSERT_EQ(EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), ctx), 1);
    ASSERT_EQ(BN_GF2m_mod_sqrt(b.get(), b.get(), p.get(), ctx), 1);
    Bytes orderTwo(30, 0);
    const Bytes sqrtB = curve.bytes30(b.get());
    orderTwo.insert(orderTwo.end(), sqrtB.begin(), sqrtB.end());
    publics.push_back({"order 2", orderTwo, kZepcOk});
    publics.push_back({"infinity (all zero)", Bytes(60, 0), kZepcBadPublicKey});
    Bytes offCurve = g;
    offCurve[59] ^= 1;
    publics.push_back({"off the curve", offCurve, kZepcBadPublicKey});
    Bytes wide = g;
    // Byte 30 is the top byte of y and holds bits 232 to 239, so 0x02 sets bit 233, one more than
    // a field element may have.
    wide[30] |= 0x02;
    publics.push_back({"y over 233 bits", wide, kZepcBadPublicKey});

    const Bytes n = curve.bytes30(curve.n());
    Bytes nMinusOne = n, nMinusTwo = n, one(30, 0), two(30, 0);
    nMinusOne[29] -= 1;
    nMinusTwo[29] -= 2;
    one[29] = 1;
    two[29] = 2;
    std::vector<std::pair<std::string, Bytes>> privates = {
        {"1", one}, {"2", two}, {"n - 1", nMinusOne}, {"n - 2", nMinusTwo}};
    for (int i = 0; i < 3; ++i) {
        Bytes d = randomBytes(30);
        // Keeps the random key below 2^232 and so below n.
        d[0] = 0;
        privates.emplace_back("random #" + std::to_string(i), d);
    }

    auto object = [](Svc& s, uint32_t type, uint32_t subtype) {
        uint32_t h = 0;
        EXPECT_EQ(s.createObject(type, subtype, h), kZepcOk);
        return h;
    };
    // Index 0 is the fast field and index 1 is OpenSSL in all the arrays below.
    Svc* both[2] = {&svc, &ossl};
    for (const PublicCase& pc : publics) {
        SCOPED_TRACE(pc.what);
        uint32_t pub[2];
        for (int i = 0; i < 2; ++i) {
            pub[i] = object(*both[i], 1, 4);
            EXPECT_EQ(both[i]->importPublicKey(pc.key, pub[i]), pc.want) << (i ? "OpenSSL" : "fast field");
        }
        for (const auto& [what, d] : privates) {
            // A refused public key leaves its object empty, so there is no agreement to compare;
            // the import results were compared above.
            if (pc.want != kZepcOk) break;
            SCOPED_TRACE("d = " + what);
            Bytes key[2];
            int32_t result[2];
            for (int i = 0; i < 2; ++i) {
                const uint32_t priv = object(*both[i], 0, 4), shared = object(*both[i], 0, 1);
                ASSERT_EQ(both[i]->importSecretKey(priv, d), kZepcOk);
                result[i] = both[i]->computeSharedKey(priv, pub[i], shared);
                // Zeros for both, so that the comparison at the end also holds where the agreement
                // was refused and no key was exported.
                key[i] = Bytes(20, 0);
                if (result[i] == kZepcOk) {
                    EXPECT_EQ(both[i]->exportSecretKey(shared, key[i]), kZepcOk);
                }
                EXPECT_EQ(both[i]->deleteObject(priv), kZepcOk);
                EXPECT_EQ(both[i]->deleteObject(shared), kZepcOk);
            }
            // Equal results alone would not do, since both could fail alike. Points of order 2n
            // must succeed, because the cofactor takes them into the subgroup; the point of order
            // 2 must fail for each private key.
            EXPECT_EQ(result[0], pc.what == "order 2" ? kZepcSharedAtInfinity : kZepcOk);
            EXPECT_EQ(result[1], result[0]);
            EXPECT_EQ(key[1], key[0]);
        }
        for (int i = 0; i < 2; ++i) EXPECT_EQ(both[i]->deleteObject(pub[i]), kZepcOk);
    }

    // Certificates: the public key and the signature's r come from k*G, for the key and the nonce.
    uint32_t randomsKeyOssl = object(ossl, 0, 0);
    ASSERT_EQ(ossl.importSecretKey(randomsKeyOssl, kRandomsKey), kZepcOk);
    for (const auto& [what, d] : privates) {
        SCOPED_TRACE("certificate, d = " + what);
        // Drawn once and given to both services, as the nonce has to be the same for the
        // certificates to match.
        const Bytes plain = randomBytes(256);
        const uint32_t priv = withSecret(0, 4, d), privOssl = object(ossl, 0, 4);
        ASSERT_EQ(ossl.importSecretKey(privOssl, d), kZepcOk);
        Bytes certOssl(384);
        ASSERT_EQ(ossl.generateCertificateWithRandoms(privOssl, Bytes(64, 0x43), certOssl, kRandomsIv,
                                                      encryptedRandoms(plain), randomsKeyOssl),
                  kZepcOk);
        EXPECT_EQ(certificate(priv, Bytes(64, 0x43), plain), certOssl);
        EXPECT_EQ(svc.deleteObject(priv), kZepcOk);
        EXPECT_EQ(ossl.deleteObject(privOssl), kZepcOk);
    }
    // The generator table belongs to the fast field, so the service on OpenSSL must not have used
    // it.
    EXPECT_EQ(ossl.tableProducts(), 0u);
}

// --- The result cache ---

// One sequence of operations with repeats on each service: certificates (k*G for the key and the
// nonce), generated key pairs, shared keys both ways and with a point of order 2 (refused each
// time). Everything the service hands out, results included, in order.
Bytes repeatedOperations(Svc& s) {
    // The transcript that is compared between services. Anything a service answers differently, in
    // value or in order, makes it differ.
    Bytes seen;
    auto add = [&](const Bytes& b) { seen.insert(seen.end(), b.begin(), b.end()); };
    // Four bytes, highest first, so that refusals and their codes are part of the transcript too.
    auto result = [&](int32_t r) { add(Bytes{uint8_t(r >> 24), uint8_t(r >> 16), uint8_t(r >> 8), uint8_t(r)}); };
    auto object = [&](uint32_t type, uint32_t subtype) {
        uint32_t h = 0;
        EXPECT_EQ(s.createObject(type, subtype, h), kZepcOk);
        return h;
    };
    const uint32_t randomsKey = object(0, 0);
    EXPECT_EQ(s.importSecretKey(randomsKey, kRandomsKey), kZepcOk);
    const uint32_t otherKey = object(0, 0);
    EXPECT_EQ(s.importSecretKey(otherKey, pattern(16, 0x61, 5)), kZepcOk);
    Curve curve;
    Bytes b;
    {
        BIGNUM* bp = BN_new();
        BIGNUM* bb = BN_new();
        EC_GROUP_get_curve(curve.group.get(), bp, nullptr, bb, curve.ctx.get());
        BN_GF2m_mod_sqrt(bb, bb, bp, curve.ctx.get());
        b = curve.bytes30(bb);
        BN_free(bp);
        BN_free(bb);
    }
    Bytes orderTwo(30, 0);
    orderTwo.insert(orderTwo.end(), b.begin(), b.end());
    const uint32_t small = object(1, 4);
    EXPECT_EQ(s.importPublicKey(orderTwo, small), kZepcOk);

    // Seeded anew in each call, so that every service gets the same nonces and the same choice of
    // partners.
    std::mt19937 rng(0xCAC4E);
    for (int round = 0; round < 3; ++round) {
        std::vector<uint32_t> privs, pubs;
        for (int i = 0; i < 5; ++i) {
            const uint32_t priv = object(0, 4);
            EXPECT_EQ(s.importSecretKey(priv, privateKey(uint8_t(0x30 + i), uint8_t(7 + i))), kZepcOk);
            Bytes cert(384);
            const Bytes plain = pattern(256, uint8_t(rng() % 3), 1);  // three nonces, met again and again
            result(s.generateCertificateWithRandoms(priv, Bytes(64, 0x50), cert, kRandomsIv,
                                                    aesCbc(true, kRandomsKey, kRandomsIv, plain), randomsKey));
            add(cert);
            const uint32_t pub = object(1, 4);
            // Imports the public key straight from the certificate, which ties the agreements
            // below to the certificates' own k*G.
            EXPECT_EQ(s.importPublicKey({cert.data() + 264, 60}, pub), kZepcOk);
            privs.push_back(priv);
            pubs.push_back(pub);
        }
        const uint32_t pair = object(2, 4);
        result(s.generateKeyWithRandoms(pair, kRandomsIv, aesCbc(true, kRandomsKey, kRandomsIv, pattern(256, 1, 1)),
                                        randomsKey));
        // The pair is both the sixth private and the sixth public key, always last in both lists.
        privs.push_back(pair);
        pubs.push_back(pair);
        // The same random bytes and IV under handle 4, another key, and that handle given a new
        // key in round 2: three other scalars.
        if (round == 1) {
            EXPECT_EQ(s.importSecretKey(otherKey, pattern(16, 0x62, 5)), kZepcOk);
        }
        for (const uint32_t key : {Svc::kBoardKeyHandle, otherKey}) {
            const uint32_t other = object(2, 4);
            result(s.generateKeyWithRandoms(other, kRandomsIv, aesCbc(true, kRandomsKey, kRandomsIv, pattern(256, 1, 1)),
                                            key));
            Bytes pub(60);
            result(s.exportPublicKey(pub, other));
            add(pub);
            EXPECT_EQ(s.deleteObject(other), kZepcOk);
        }
        for (size_t i = 0; i < privs.size(); ++i) {
            const uint32_t shared = object(0, 1);
            // Refused in every round, right before agreements that succeed into the same object. A
            // cache must neither turn this refusal into a success nor hand out an older key for
            // it.
            result(s.computeSharedKey(privs[i], small, shared));
            // With six keys this gives partner i + 1 and one of i + 2 to i + 4, so never the key
            // itself nor the same partner twice. For i = 4 they are 5 and one of 0, 1 and 2.
            // Partner i + 1 comes back each round, which makes sure of hits.
            for (size_t j : {(i + 1) % privs.size(), (i + 2 + rng() % 3) % privs.size()}) {
                result(s.computeSharedKey(privs[i], pubs[j], shared));
                Bytes key(20);
                result(s.exportSecretKey(shared, key));
                add(key);
            }
            EXPECT_EQ(s.deleteObject(shared), kZepcOk);
        }
        Bytes pub(60);
        result(s.exportPublicKey(pub, pair));
        add(pub);
        for (uint32_t h : privs) EXPECT_EQ(s.deleteObject(h), kZepcOk);
        // Stops before the last entry: that is the pair, which was already deleted with the
        // private keys.
        for (size_t i = 0; i + 1 < pubs.size(); ++i) EXPECT_EQ(s.deleteObject(pubs[i]), kZepcOk);
    }
    return seen;
}

// The cache may change how fast an answer comes but not the answer. The reference comes from
// OpenSSL's code with the cache off, and all four combinations of the two switches must match it.
TEST(CryptoServiceResultCache, AnswersAsComputingDoesOnEachCurvePath) {
    const Bytes reference = [] {
        CryptoConfig c;
        c.fastField = false;
        c.resultCache = false;
        Svc s(c);
        return repeatedOperations(s);
    }();
    // Empty transcripts would compare equal and hide a sequence that never ran.
    ASSERT_FALSE(reference.empty());
    for (bool fastField : {true, false}) {
        for (bool cache : {true, false}) {
            SCOPED_TRACE(std::string(fastField ? "fast field" : "OpenSSL") + (cache ? ", cache on" : ", cache off"));
            CryptoConfig c;
            c.fastField = fastField;
            c.resultCache = cache;
            Svc s(c);
            EXPECT_EQ(repeatedOperations(s), reference);
            // In rounds 2 and 3 at least the 5 keys and the pair meet their k*G again, and the
            // 6 pairs (i, i + 1) their shared keys.
            const Svc::CacheHits hits = s.cacheHits();
            // Matching transcripts do not show that the cache was used, so its hits are checked as
            // well. They are lower bounds, as the random choices can bring further repeats.
            if (cache) {
                EXPECT_GE(hits.generator, 2 * 6u);
                EXPECT_GE(hits.shared, 2 * 6u);
                // The pair's and handle 4's random bytes in rounds 2 and 3; 15 certificates, 3 nonces.
                EXPECT_GE(hits.derived, 2 * 2u);
                EXPECT_GE(hits.inverse, 15 - 3u);
            } else {
                // With the cache off no counter may move.
                EXPECT_EQ(hits.generator, 0u);
                EXPECT_EQ(hits.shared, 0u);
                EXPECT_EQ(hits.derived + hits.inverse, 0u);
            }
            // The table counts what it served, whether the cache answers again or not.
            EXPECT_EQ(s.tableProducts(), fastField ? 3 * 13u : 0u);
        }
    }
}

// The cache keeps kResultCacheEntries products: the least recently used goes first, and a
// product computed again after it went is the same.
TEST_F(CryptoServiceTest, ResultCacheDropsTheLeastRecentlyUsedProduct) {
    constexpr size_t kEntries = Svc::kResultCacheEntries;
    std::vector<Bytes> first;
    // Random bytes holding the number i give the private key i + 1, so each i below 65536 asks for
    // a product of its own. Returns the hits so far, so callers see whether this key was still
    // kept.
    auto generate = [&](size_t i) {
        Bytes plain(256, 0);
        plain[254] = uint8_t(i >> 8);
        plain[255] = uint8_t(i);
        const uint32_t h = keyPair(plain);
        const Bytes pub = exportPublic(h);
        EXPECT_EQ(svc.deleteObject(h), kZepcOk);
        // Stores the key at its first appearance, which requires new values of i to arrive in
        // order without gaps. Later calls are compared with it.
        if (first.size() <= i) first.push_back(pub);
        EXPECT_EQ(pub, first[i]) << "key " << i;
        return svc.cacheHits().generator;
    };
    for (size_t i = 0; i < kEntries; ++i) EXPECT_EQ(generate(i), 0u);
    EXPECT_EQ(generate(0), 1u);         // kept; now the most recently used, key 1 the least
    EXPECT_EQ(generate(kEntries), 1u);  // one more: key 1 goes
    EXPECT_EQ(generate(1), 1u);         // computed again, and key 2 goes
    // Keys 0, kEntries and 3 are still held, so the count goes to 2, 3 and 4. Key 2 was dropped
    // for key 1, so the last call has to compute it and the count stays at 4.
    EXPECT_EQ(generate(0), 2u);
    EXPECT_EQ(generate(kEntries), 3u);
    EXPECT_EQ(generate(3), 4u);
    EXPECT_EQ(generate(2), 4u);
}

// AES contexts are kept per key and direction: more keys than contexts, each used to encrypt and
// to decrypt random bytes in turn, and a handle given another key, all give what a context set
// up for the call gives.
TEST_F(CryptoServiceTest, KeptAesContextsEncryptAndDecryptAsFreshOnes) {
    std::vector<Bytes> keys;
    std::vector<uint32_t> handles;
    // Three keys more than there are contexts, so contexts have to be given up and set up again
    // during the rounds.
    for (size_t i = 0; i < Svc::kAesContexts + 3; ++i) {
        keys.push_back(pattern(16, uint8_t(0x40 + i), uint8_t(3 + 2 * i)));
        handles.push_back(withSecret(0, 0, keys.back()));
    }
    std::mt19937 rng(0xAE5);
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < keys.size(); ++i) {
            // Round 0 goes in steps of 5 from key 0, round 1 backwards and round 2 in steps of 5
            // from key 2, modulo the number of keys. The kept contexts are thus met in different
            // orders.
            const size_t k = round == 1 ? keys.size() - 1 - i : (i * 5 + size_t(round)) % keys.size();
            SCOPED_TRACE("round " + std::to_string(round) + ", key " + std::to_string(k));
            const Bytes iv0 = pattern(16, uint8_t(rng()), 1), plain = pattern(32, uint8_t(rng()), 3);
            // The call moves iv on, while iv0 stays for the reference and for the random bytes
            // below.
            Bytes iv = iv0, out(32);
            ASSERT_EQ(svc.encrypt(handles[k], iv, plain, out), kZepcOk);
            EXPECT_EQ(out, aesCbc(true, keys[k], iv0, plain));

            // Random bytes decrypted under the same key: the key pair of their plaintext.
            const Bytes randomsPlain = pattern(256, uint8_t(rng()), 1);
            const uint32_t pair = make(2, 4);
            // The service has to decrypt with the key it has just encrypted with, so a context
            // kept for the wrong direction would give another key pair.
            ASSERT_EQ(svc.generateKeyWithRandoms(pair, iv0, aesCbc(true, keys[k], iv0, randomsPlain), handles[k]),
                      kZepcOk);
            BIGNUM* d = curve.scalarFrom(randomsPlain);
            EXPECT_EQ(exportPublic(pair), curve.publicOf(d));
            BN_free(d);
            EXPECT_EQ(svc.deleteObject(pair), kZepcOk);
        }
    }
    // A handle given another key encrypts with that one.
    const Bytes other = pattern(16, 0x99, 1), iv0(16, 0x11), plain(16, 0x22);
    // The handle stays the same and only its key changes, so a context found by handle alone would
    // still encrypt with the old key.
    ASSERT_EQ(svc.importSecretKey(handles[0], other), kZepcOk);
    Bytes iv = iv0, out(16);
    ASSERT_EQ(svc.encrypt(handles[0], iv, plain, out), kZepcOk);
    EXPECT_EQ(out, aesCbc(true, other, iv0, plain));
}

TEST(CryptoServiceDeterminism, SameSeedAndCallsGiveTheSameCertificate) {
    auto run = [](uint64_t seed) {
        Svc s(seeded(seed));
        uint32_t priv = 0;
        EXPECT_EQ(s.createObject(0, 4, priv), kZepcOk);
        EXPECT_EQ(s.importSecretKey(priv, privateKey(3, 3)), kZepcOk);
        Bytes randoms = pattern(256, 1, 1), iv(16, 9), cert(384);
        // Encrypts in place under handle 4 and changes iv, which is why the next call is given a
        // fresh IV with the same bytes.
        EXPECT_EQ(s.encrypt(4, iv, randoms, randoms), kZepcOk);
        EXPECT_EQ(s.generateCertificateWithRandoms(priv, Bytes(64, 0x41), cert, Bytes(16, 9), randoms, 4), kZepcOk);
        return std::make_pair(cert, randoms);
    };
    const auto [cert, randoms] = run(7);
    const auto [again, randomsAgain] = run(7);
    EXPECT_EQ(cert, again);
    EXPECT_EQ(randoms, randomsAgain);
    // Another seed gives handle 4 another key, so the encrypted bytes differ. The plaintext behind
    // them is the same for both seeds, so it is these bytes that are compared and not the
    // certificates.
    EXPECT_NE(randoms, run(8).second);
}

}  // namespace
}  // namespace iop
