/*
 * Ties libcrypto's objects to unique_ptr through one overloaded deleter, and inverts a BIGNUM
 * modulo the group order by passing it through fixed-width bytes to the b233 scalar code.
 */
#include "sim/curve/ossl.h"

#include <openssl/ec.h>
#include <openssl/evp.h>

#include "sim/curve/b233.h"

namespace iop {

void OsslFree::operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
// Points and BIGNUMs may hold secrets, so their memory is cleared before it is released.
void OsslFree::operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
void OsslFree::operator()(BIGNUM* p) const { BN_clear_free(p); }
void OsslFree::operator()(BN_CTX* p) const { BN_CTX_free(p); }
void OsslFree::operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
void OsslFree::operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
void OsslFree::operator()(EVP_MD* p) const { EVP_MD_free(p); }
void OsslFree::operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }

bool inverseModOrder(const BIGNUM* k, BIGNUM* out) {
    Wiped<32> bytes;
    if (BN_num_bits(k) > 256 || BN_bn2binpad(k, bytes.bytes.data(), int(bytes.bytes.size())) < 0) return false;
    b233::Scalar v = b233::inverseModOrder(b233::scalarFromBytes(bytes.bytes.data(), bytes.bytes.size()));
    // An inverse is never zero, so a zero result stands for k out of range; out is then not
    // written.
    const bool inRange = (v[0] | v[1] | v[2] | v[3]) != 0;
    b233::scalarToBytes(v, bytes.bytes.data(), bytes.bytes.size());
    // Wiped covers only the byte buffer, so the scalar is cleansed by hand.
    OPENSSL_cleanse(v.data(), sizeof v);
    return inRange && BN_bin2bn(bytes.bytes.data(), int(bytes.bytes.size()), out) != nullptr;
}

}  // namespace iop
