// libcrypto helpers shared by the curve arithmetic and the crypto service: deleters for
// unique_ptr, a frame of BN_CTX temporaries, and a local secret wiped on every way out.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/types.h>

// libcrypto 3.0 declares these in <openssl/ec.h>, which the header need not pull in.
typedef struct ec_group_st EC_GROUP;
typedef struct ec_point_st EC_POINT;

namespace iop {

// Releases libcrypto objects; defined where the types are complete.
struct OsslFree {
    void operator()(EC_GROUP* p) const;
    void operator()(EC_POINT* p) const;
    void operator()(BIGNUM* p) const;
    void operator()(BN_CTX* p) const;
    void operator()(EVP_CIPHER* p) const;
    void operator()(EVP_CIPHER_CTX* p) const;
    void operator()(EVP_MD* p) const;
    void operator()(EVP_MD_CTX* p) const;
};

// Temporaries from the service's BN_CTX for the length of one operation.
class BnFrame {
public:
    explicit BnFrame(BN_CTX* ctx) : ctx_(ctx) { BN_CTX_start(ctx_); }
    ~BnFrame() { BN_CTX_end(ctx_); }
    BnFrame(const BnFrame&) = delete;
    BnFrame& operator=(const BnFrame&) = delete;
    // Null once libcrypto runs out of memory; later calls then stay null too.
    BIGNUM* get() { return BN_CTX_get(ctx_); }

private:
    BN_CTX* ctx_;
};

// out = 1/k mod n, the order of B-233's generator, by b233::inverseModOrder: false when k is not
// within 1 <= k < n or libcrypto fails.
bool inverseModOrder(const BIGNUM* k, BIGNUM* out);

// Wipes a local secret on every way out of a scope.
template <size_t N>
struct Wiped {
    std::array<uint8_t, N> bytes{};
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace iop
