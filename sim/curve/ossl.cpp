#include "sim/curve/ossl.h"

#include <openssl/ec.h>
#include <openssl/evp.h>

namespace iop {

void OsslFree::operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
void OsslFree::operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
void OsslFree::operator()(BIGNUM* p) const { BN_clear_free(p); }
void OsslFree::operator()(BN_CTX* p) const { BN_CTX_free(p); }
void OsslFree::operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
void OsslFree::operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
void OsslFree::operator()(EVP_MD* p) const { EVP_MD_free(p); }
void OsslFree::operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }

}  // namespace iop
