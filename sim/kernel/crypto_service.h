// The board's own crypto service (ZEPC), the built-in implementation: the object table and its
// operations on NIST B-233 and AES-128, called with host byte spans. docs/crypto-service.md is the
// contract; builtin_service.cpp puts it behind the C interface every implementation has. One
// service per board, not shared between threads.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "iopsim/zepc_service.h"
#include "sim/curve/ossl.h"
#include "sim/kernel/lru_cache.h"
#include "sim/kernel/zepc_objects.h"

namespace iop {

// Results of the crypto service's operations. Every value but kZepcOk leaves the caller's buffers
// and the named objects as they were.
enum ZepcResult : int32_t {
    kZepcOk = IOPSIM_ZEPC_OK,
    kZepcUnknownKind = IOPSIM_ZEPC_UNKNOWN_KIND,          // CreateObject: (type, subtype) is none of the five kinds
    kZepcTableFull = IOPSIM_ZEPC_TABLE_FULL,              // CreateObject: every entry of the object table is in use
    kZepcBadHandle = IOPSIM_ZEPC_BAD_HANDLE,              // the handle names no live object (never created, or deleted)
    kZepcWrongKind = IOPSIM_ZEPC_WRONG_KIND,              // the object's kind is not one the operation takes in that place
    kZepcNoKey = IOPSIM_ZEPC_NO_KEY,                      // the object was created but holds no key yet
    kZepcReservedHandle = IOPSIM_ZEPC_RESERVED_HANDLE,    // handle 4 given where it would be created, deleted, changed or revealed
    kZepcBadLength = IOPSIM_ZEPC_BAD_LENGTH,              // a length that is not the one required (Encrypt: 0 or not a multiple of 16)
    kZepcBadPrivateKey = IOPSIM_ZEPC_BAD_PRIVATE_KEY,     // a private key outside 1 <= d < n
    kZepcBadPublicKey = IOPSIM_ZEPC_BAD_PUBLIC_KEY,       // a public key off the curve (or with a coordinate over 233 bits)
    kZepcSharedAtInfinity = IOPSIM_ZEPC_SHARED_AT_INFINITY,  // the shared point h*d*Q is the point at infinity (Q of small order)
    kZepcBadAddress = IOPSIM_ZEPC_BAD_ADDRESS,            // (the gate) a buffer argument does not lie wholly in RAM
    kZepcInternal = IOPSIM_ZEPC_INTERNAL,                 // libcrypto failed (out of memory); nothing was changed
};

const char* zepcResultName(int32_t result);

struct CryptoConfig {
    uint64_t seed = 0x10F0C0DE;         // handle 4's key derives from it
    std::string boardName = "iopsim board";  // the certificates' issuer name, at most 64 bytes used
    // B-233 products, point checks and the signature's 1/k mod n on the board's own arithmetic
    // (sim/curve); off, on OpenSSL's, the reference the tests compare against. The results are the same.
    bool fastField = true;
    // With the fast field, k*G from the process's table of multiples of G (built at the first
    // fixed-base product, about 1250 points); off, k*G takes the ladder. Same results either way.
    bool precompute = true;
    // Products computed before are answered from memory: k*G by the scalar and the shared point
    // by (private key, public key), and so are the scalars derived from random bytes and the
    // signatures' 1/k mod n; the most recently used kResultCacheEntries of each. Off, every one
    // is computed. The results are the same; the cache is never saved.
    bool resultCache = true;
};

class CryptoService {
public:
    static constexpr uint32_t kBoardKeyHandle = 4;
    static constexpr uint32_t kFirstHandle = 16;  // table entry i is handle kFirstHandle + i
    static constexpr uint32_t kMaxObjects = 32;

    static constexpr size_t kPrivateKeySize = 30;
    static constexpr size_t kPublicKeySize = 60;  // X then Y
    static constexpr size_t kSharedKeySize = 20;
    static constexpr size_t kAesKeySize = 16;
    static constexpr size_t kIvSize = 16;
    static constexpr size_t kRandomsSize = 256;
    static constexpr size_t kNameSize = 64;
    static constexpr size_t kCertificateSize = 384;

    // Certificate fields (big-endian words).
    static constexpr uint32_t kSignatureTypeEcdsaSha1B233 = 0x00010002;
    static constexpr uint32_t kKeyTypeB233 = 0x00000002;

    // Entries of each product cache: the application's pass needs 12 k*G and 21 shared points.
    static constexpr size_t kResultCacheEntries = 64;
    // AES key schedules kept, per key and direction: the application uses three.
    static constexpr size_t kAesContexts = 8;

    explicit CryptoService(const CryptoConfig& config);
    ~CryptoService();
    CryptoService(const CryptoService&) = delete;
    CryptoService& operator=(const CryptoService&) = delete;

    // Each operation returns a ZepcResult. Spans are the caller's buffers, already known to lie in
    // RAM; each operation still checks their sizes.
    int32_t createObject(uint32_t type, uint32_t subtype, uint32_t& handleOut);
    int32_t deleteObject(uint32_t handle);
    int32_t importSecretKey(uint32_t handle, std::span<const uint8_t> key);
    int32_t exportSecretKey(uint32_t handle, std::span<uint8_t> out);
    int32_t importPublicKey(std::span<const uint8_t> key, uint32_t handle);
    int32_t exportPublicKey(std::span<uint8_t> out, uint32_t handle);
    int32_t computeSharedKey(uint32_t privateSide, uint32_t publicSide, uint32_t result);
    int32_t generateKeyWithRandoms(uint32_t keyPair, std::span<const uint8_t> iv,
                                   std::span<const uint8_t> randoms, uint32_t randomsKey);
    int32_t generateCertificateWithRandoms(uint32_t privateKey, std::span<const uint8_t> name,
                                           std::span<uint8_t> certificate, std::span<const uint8_t> iv,
                                           std::span<const uint8_t> randoms, uint32_t randomsKey);
    // The IV buffer is read first and holds the last ciphertext block on return; output may be
    // the input, or overlap it.
    int32_t encrypt(uint32_t keyHandle, std::span<uint8_t> iv, std::span<const uint8_t> input,
                    std::span<uint8_t> output);

    // The kind of a live object and whether it holds a key; nothing for handle 4 and for handles
    // that name no live object.
    std::optional<ObjectInfo> objectInfo(uint32_t handle) const;
    uint32_t liveObjects() const;

    // How many k*G the generator table has served; the others took the ladder.
    // A product answered from the cache counts as the table's when the table computed it.
    uint64_t tableProducts() const { return tableProducts_; }

    // Products the result cache answered, for tests and benchmarks; not part of State.
    struct CacheHits {
        uint64_t generator = 0;  // k*G
        uint64_t shared = 0;     // shared points
        uint64_t derived = 0;    // scalars derived from random bytes
        uint64_t inverse = 0;    // 1/k mod n of a signature's nonce
    };
    CacheHits cacheHits() const { return cacheHits_; }

    enum class Kind : uint8_t { PrivateKey, PublicKey, KeyPair, SharedKey, AesKey };

    struct Object {
        bool live = false;
        bool loaded = false;
        Kind kind = Kind::AesKey;
        std::array<uint8_t, kPrivateKeySize> secret{};  // the first keyLength(kind) bytes are used
        std::array<uint8_t, kPublicKeySize> pub{};      // public keys and key pairs
    };

    // The object table and the counter, for checkpoints. Handle 4's key is not in it: it is
    // derived from the seed.
    struct State {
        std::array<Object, kMaxObjects> objects{};
        uint64_t tableProducts = 0;
    };
    State state() const { return {objects_, tableProducts_}; }
    void setState(const State& s);

private:

    Object* find(uint32_t handle);
    const Object* find(uint32_t handle) const;
    static size_t secretLength(Kind kind);
    void clear(Object& o);

    int32_t lookup(uint32_t handle, Object*& out);
    int32_t aesKeyOf(uint32_t handle, const uint8_t*& key);
    int32_t aesCbc(bool encrypt, const uint8_t* key, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                   size_t len);
    int32_t digest(const EVP_MD* md, std::span<const uint8_t> data, uint8_t* out);
    int32_t scalarFromRandoms(std::span<const uint8_t> iv, std::span<const uint8_t> randoms,
                              uint32_t randomsKey, BIGNUM* scalar);
    int32_t checkedPrivate(const uint8_t* bytes, BIGNUM* d);
    int32_t publicFromPrivate(const BIGNUM* d, uint8_t* pubOut);
    EVP_CIPHER_CTX* aesContext(bool encrypt, const uint8_t* key);
    int32_t multiplyGenerator(const BIGNUM* k, uint8_t* xOut, uint8_t* yOut);
    int32_t computeGenerator(const uint8_t* k, uint8_t* xyOut);
    int32_t sharedX(const uint8_t* privateKey, const uint8_t* publicKey, uint8_t* xOut);
    int32_t computeSharedX(const uint8_t* privateKey, const uint8_t* publicKey, uint8_t* xOut);
    int32_t checkPublic(const uint8_t* bytes);
    int32_t pointFromBytes(const uint8_t* bytes, EC_POINT* point);
    int32_t sign(const BIGNUM* d, const BIGNUM* k, const uint8_t* hash, size_t hashLen, uint8_t* sigOut);
    int32_t nonceInverse(const BIGNUM* k, BIGNUM* out);

    CryptoConfig config_;
    std::array<uint8_t, kAesKeySize> boardKey_{};
    std::array<Object, kMaxObjects> objects_{};

    std::unique_ptr<EC_GROUP, OsslFree> group_;
    std::unique_ptr<BN_CTX, OsslFree> bn_;
    std::unique_ptr<BIGNUM, OsslFree> order_;
    std::unique_ptr<BIGNUM, OsslFree> orderMinusOne_;
    std::unique_ptr<EVP_CIPHER, OsslFree> aes128Cbc_;
    std::unique_ptr<EVP_MD, OsslFree> sha1_;
    std::unique_ptr<EVP_MD, OsslFree> sha256_;
    std::unique_ptr<EVP_MD_CTX, OsslFree> md_;
    std::unique_ptr<EC_POINT, OsslFree> peer_;    // scratch: the public side of an operation
    std::unique_ptr<EC_POINT, OsslFree> result_;  // scratch: a product

    uint64_t tableProducts_ = 0;

    // The result cache: k*G (both coordinates) by scalar, the shared point's x by the private
    // key's 30 bytes and the public key's 60.
    struct GeneratorProduct {
        std::array<uint8_t, kPublicKeySize> xy{};
        bool byTable = false;
    };
    LruCache<kPrivateKeySize, GeneratorProduct> generatorProducts_{kResultCacheEntries};
    LruCache<kPrivateKeySize + kPublicKeySize, std::array<uint8_t, kPrivateKeySize>> sharedPoints_{
        kResultCacheEntries};
    // Derived scalars by where their random bytes come from: a flag for handle 4 (whose key is
    // then left out: it is copied nowhere) or the AES key's bytes, then the IV and the bytes.
    static constexpr size_t kDerivedInputSize = 1 + kAesKeySize + kIvSize + kRandomsSize;
    LruCache<kDerivedInputSize, std::array<uint8_t, kPrivateKeySize>> derivedScalars_{kResultCacheEntries};
    LruCache<kPrivateKeySize, std::array<uint8_t, kPrivateKeySize>> nonceInverses_{kResultCacheEntries};
    CacheHits cacheHits_;
    // AES-128-CBC contexts by key and direction (the key's 16 bytes, then 1 to encrypt), their
    // key schedules made once; a call sets only the IV.
    LruCache<kAesKeySize + 1, std::unique_ptr<EVP_CIPHER_CTX, OsslFree>> aesContexts_{kAesContexts};
};

}  // namespace iop
