// Checks a certificate of the board's crypto service the way an outside party would: its
// signature (r then s at bytes 4-63, over SHA-1 of bytes 128-383) verified with OpenSSL against
// the public key it carries at bytes 264-323, from the certificate's bytes alone.
#pragma once
#include <cstdint>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace iop::testing {

inline bool verifiesAlone(const std::vector<uint8_t>& cert) {
    std::vector<uint8_t> point{0x04};
    point.insert(point.end(), cert.begin() + 264, cert.begin() + 324);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "sect233r1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* pkey = nullptr;
    bool ok = EVP_PKEY_fromdata_init(pctx) == 1 && EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;

    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(cert.data() + 4, 30, nullptr), BN_bin2bn(cert.data() + 34, 30, nullptr));
    unsigned char* der = nullptr;
    const int derLength = i2d_ECDSA_SIG(sig, &der);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ok = ok && derLength > 0 && EVP_DigestVerifyInit(md, nullptr, EVP_sha1(), nullptr, pkey) == 1 &&
         EVP_DigestVerify(md, der, size_t(derLength), cert.data() + 128, 256) == 1;

    EVP_MD_CTX_free(md);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(pctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return ok;
}

}  // namespace iop::testing
