#include "sim/kernel/crypto_service.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "sim/cpu/guest_memory.h"
#include "sim/curve/b233.h"
#include "sim/curve/generator_table.h"

namespace iop {

namespace {

// Handle 4's key is the first 16 bytes of SHA-256 over this label and the seed (8 bytes, big-endian).
constexpr char kBoardKeyLabel[] = "iopsim ZEPC board key";

// 233 bits need 30 bytes, which have room for 240; the spare 7 bits at the top must be zero in a
// coordinate.
constexpr int kCoordinateSize = 30;  // one field element or scalar, big-endian

// Certificate layout: signature type at 0, the 60 signature bytes (r, then s) at 4 to 63, zeros up
// to 127, then the signed part: issuer 128 to 191, key type 192 to 195, name 196 to 259, key id
// 260 to 263, public key 264 to 323.
constexpr size_t kCertSignatureOffset = 4;
constexpr size_t kCertSignedOffset = 128;
constexpr size_t kCertIssuerOffset = 128;
constexpr size_t kCertKeyTypeOffset = 192;
constexpr size_t kCertNameOffset = 196;
constexpr size_t kCertKeyIdOffset = 260;
constexpr size_t kCertPublicKeyOffset = 264;

// Empties the thread's libcrypto error queue as well, so that a later user of the library does not
// find this failure's entries.
int32_t libcryptoFailed() {
    ERR_clear_error();
    return kZepcInternal;
}

// A public key's 60 bytes as a point of the curve; false when a coordinate has more than 233
// bits or the point is off the curve.
bool decodePoint(const uint8_t* bytes, b233::Point& out) {
    return gf233::fromBytes(bytes, out.x) && gf233::fromBytes(bytes + kCoordinateSize, out.y) &&
           b233::onCurve(out.x, out.y);
}

// Equal starts do not count, since the cipher can work in place. Input at 0 to 31 with output at
// 16 to 47 overlaps partly (0 < 48 and 16 < 32); input at 0 to 15 with output at 16 to 31 does not
// (16 < 16 fails). std::less orders pointers into unrelated buffers, which a plain < need not do.
bool overlapsPartly(std::span<const uint8_t> a, std::span<uint8_t> b) {
    const std::less<const uint8_t*> before;
    if (a.data() == b.data()) return false;
    return before(a.data(), b.data() + b.size()) && before(b.data(), a.data() + a.size());
}

}  // namespace

// Takes any number, since a result may come from a service other than this one; what is not listed
// gets the default text.
const char* zepcResultName(int32_t result) {
    switch (result) {
    case kZepcOk: return "ok";
    case kZepcUnknownKind: return "unknown kind";
    case kZepcTableFull: return "object table full";
    case kZepcBadHandle: return "unknown handle";
    case kZepcWrongKind: return "wrong kind of object";
    case kZepcNoKey: return "object holds no key";
    case kZepcReservedHandle: return "handle 4 not allowed here";
    case kZepcBadLength: return "bad length";
    case kZepcBadPrivateKey: return "private key out of range";
    case kZepcBadPublicKey: return "public key not on the curve";
    case kZepcSharedAtInfinity: return "shared point at infinity";
    case kZepcBadAddress: return "buffer outside RAM";
    case kZepcInternal: return "libcrypto failure";
    default: return "unknown result";
    }
}

CryptoService::CryptoService(const CryptoConfig& config) : config_(config) {
    // Everything from libcrypto is fetched once, here, so a missing algorithm shows at
    // construction and not in the middle of a run. The two points need the group, hence the inner
    // test; without it they stay null and the check below throws.
    group_.reset(EC_GROUP_new_by_curve_name(NID_sect233r1));
    bn_.reset(BN_CTX_secure_new());
    aes128Cbc_.reset(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
    sha1_.reset(EVP_MD_fetch(nullptr, "SHA1", nullptr));
    sha256_.reset(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    md_.reset(EVP_MD_CTX_new());
    if (group_) {
        peer_.reset(EC_POINT_new(group_.get()));
        result_.reset(EC_POINT_new(group_.get()));
    }
    if (!group_ || !bn_ || !aes128Cbc_ || !sha1_ || !sha256_ || !md_ || !peer_ || !result_)
        throw std::runtime_error(
            "crypto service: libcrypto does not provide sect233r1, AES-128-CBC, SHA-1 and SHA-256");
    order_.reset(BN_dup(EC_GROUP_get0_order(group_.get())));
    // scalarFromRandoms() reduces by n - 1, so it is kept ready beside n.
    orderMinusOne_.reset(BN_dup(order_.get()));
    if (!order_ || !orderMinusOne_ || !BN_sub_word(orderMinusOne_.get(), 1))
        throw std::runtime_error("crypto service: out of memory");

    // sizeof counts the label's closing NUL, and the - 1 drops it: 21 label bytes and 8 seed bytes
    // make 29. The seed's high word goes to offset 21 and its low word to 22 + 3 = 25.
    std::array<uint8_t, sizeof kBoardKeyLabel - 1 + 8> material{};
    std::memcpy(material.data(), kBoardKeyLabel, sizeof kBoardKeyLabel - 1);
    storeBe32(material.data() + sizeof kBoardKeyLabel - 1, uint32_t(config_.seed >> 32));
    storeBe32(material.data() + sizeof kBoardKeyLabel + 3, uint32_t(config_.seed));
    Wiped<32> hash;
    if (digest(sha256_.get(), material, hash.bytes.data()) != kZepcOk)
        throw std::runtime_error("crypto service: SHA-256 failed");
    // The key depends on the label and seed alone, so boards with equal seeds have equal keys.
    std::copy_n(hash.bytes.begin(), kAesKeySize, boardKey_.begin());
}

CryptoService::~CryptoService() {
    // The secrets are overwritten before their memory is given back.
    for (Object& o : objects_) clear(o);
    OPENSSL_cleanse(boardKey_.data(), boardKey_.size());
}

void CryptoService::setState(const State& s) {
    // Old secrets are wiped before the saved table replaces them. The caches may stay: they are
    // keyed by key bytes and inputs, not by handles, so their entries still hold after a restore.
    // The board key is not part of what is restored here; it follows from the configuration.
    for (Object& o : objects_) clear(o);
    objects_ = s.objects;
    tableProducts_ = s.tableProducts;
}

// --- The object table ---

CryptoService::Object* CryptoService::find(uint32_t handle) {
    // The cast is sound because this object is not const here; the lookup itself is written once,
    // in the const overload.
    return const_cast<Object*>(std::as_const(*this).find(handle));
}

const CryptoService::Object* CryptoService::find(uint32_t handle) const {
    // The lower bound is tested first, or the unsigned subtraction would wrap for small handles.
    // Slot i belongs to handle kFirstHandle + i.
    if (handle < kFirstHandle || handle - kFirstHandle >= kMaxObjects) return nullptr;
    const Object& o = objects_[handle - kFirstHandle];
    return o.live ? &o : nullptr;
}

// The length that import and export of a secret demand for this kind. 0 means that the kind takes
// no part in them, which the callers report as a wrong kind; a KeyPair does hold a private half,
// but it gets 0 too.
size_t CryptoService::secretLength(Kind kind) {
    switch (kind) {
    case Kind::PrivateKey: return kPrivateKeySize;
    case Kind::SharedKey: return kSharedKeySize;
    case Kind::AesKey: return kAesKeySize;
    case Kind::PublicKey:
    case Kind::KeyPair: return 0;
    }
    return 0;
}

void CryptoService::clear(Object& o) {
    // OPENSSL_cleanse is not optimised away, as a plain overwrite of bytes about to be replaced
    // could be. The assignment then marks the slot free.
    OPENSSL_cleanse(o.secret.data(), o.secret.size());
    o = Object{};
}

// The lookup for calls that work on table objects. It refuses the board key's handle with a result
// of its own; aesKeyOf() is the path that accepts it. out is null after kZepcBadHandle and
// untouched after kZepcReservedHandle.
int32_t CryptoService::lookup(uint32_t handle, Object*& out) {
    if (handle == kBoardKeyHandle) return kZepcReservedHandle;
    out = find(handle);
    return out ? kZepcOk : kZepcBadHandle;
}

int32_t CryptoService::createObject(uint32_t type, uint32_t subtype, uint32_t& handleOut) {
    Kind kind;
    // objectInfo() holds the reverse of this mapping, so a new kind has to be added in both. The
    // kind is judged before the table is searched: an unknown kind is reported as such even when
    // the table is full.
    if (type == 0 && subtype == 4) kind = Kind::PrivateKey;
    else if (type == 1 && subtype == 4) kind = Kind::PublicKey;
    else if (type == 2 && subtype == 4) kind = Kind::KeyPair;
    else if (type == 0 && subtype == 1) kind = Kind::SharedKey;
    else if (type == 0 && subtype == 0) kind = Kind::AesKey;
    else return kZepcUnknownKind;

    // The lowest free slot is taken, so a deleted handle can come back with the next create: with
    // slots 0 to 2 live and slot 1 deleted, the next object gets kFirstHandle + 1 again.
    auto free = std::find_if(objects_.begin(), objects_.end(), [](const Object& o) { return !o.live; });
    if (free == objects_.end()) return kZepcTableFull;
    *free = Object{.live = true, .loaded = false, .kind = kind};
    handleOut = kFirstHandle + uint32_t(free - objects_.begin());
    return kZepcOk;
}

int32_t CryptoService::deleteObject(uint32_t handle) {
    Object* o = nullptr;
    if (int32_t r = lookup(handle, o); r != kZepcOk) return r;
    // Clearing also ends the object's life, so a second delete of the same handle gets
    // kZepcBadHandle.
    clear(*o);
    return kZepcOk;
}

std::optional<ObjectInfo> CryptoService::objectInfo(uint32_t handle) const {
    // The board key is not reported as an object.
    const Object* o = handle == kBoardKeyHandle ? nullptr : find(handle);
    if (!o) return std::nullopt;
    switch (o->kind) {
    case Kind::PrivateKey: return ObjectInfo{0, 4, o->loaded};
    case Kind::PublicKey: return ObjectInfo{1, 4, o->loaded};
    case Kind::KeyPair: return ObjectInfo{2, 4, o->loaded};
    case Kind::SharedKey: return ObjectInfo{0, 1, o->loaded};
    case Kind::AesKey: return ObjectInfo{0, 0, o->loaded};
    }
    return std::nullopt;
}

uint32_t CryptoService::liveObjects() const {
    return uint32_t(std::count_if(objects_.begin(), objects_.end(), [](const Object& o) { return o.live; }));
}

// --- Key import and export ---

int32_t CryptoService::importSecretKey(uint32_t handle, std::span<const uint8_t> key) {
    Object* o = nullptr;
    if (int32_t r = lookup(handle, o); r != kZepcOk) return r;
    // The kind fixes the length, so a caller cannot load a short or long key.
    const size_t length = secretLength(o->kind);
    if (length == 0) return kZepcWrongKind;
    if (key.size() != length) return kZepcBadLength;
    // A private key must lie in 1 to n - 1, checked before anything is stored, so a refused key
    // leaves the old one in place. The other secret kinds accept any bytes of the right length.
    if (o->kind == Kind::PrivateKey) {
        BnFrame frame(bn_.get());
        BIGNUM* d = frame.get();
        if (!d) return libcryptoFailed();
        if (int32_t r = checkedPrivate(key.data(), d); r != kZepcOk) return r;
    }
    std::copy(key.begin(), key.end(), o->secret.begin());
    o->loaded = true;
    return kZepcOk;
}

int32_t CryptoService::exportSecretKey(uint32_t handle, std::span<uint8_t> out) {
    Object* o = nullptr;
    if (int32_t r = lookup(handle, o); r != kZepcOk) return r;
    const size_t length = secretLength(o->kind);
    if (length == 0) return kZepcWrongKind;
    // Kind, then key, then length: this order decides which result a call with several mistakes
    // gets.
    if (!o->loaded) return kZepcNoKey;
    if (out.size() != length) return kZepcBadLength;
    std::copy_n(o->secret.begin(), length, out.begin());
    return kZepcOk;
}

int32_t CryptoService::importPublicKey(std::span<const uint8_t> key, uint32_t handle) {
    Object* o = nullptr;
    if (int32_t r = lookup(handle, o); r != kZepcOk) return r;
    if (o->kind != Kind::PublicKey) return kZepcWrongKind;
    if (key.size() != kPublicKeySize) return kZepcBadLength;
    // Only points that decode and lie on the curve are stored; a refusal leaves the object as it
    // was.
    if (int32_t r = checkPublic(key.data()); r != kZepcOk) return r;
    std::copy(key.begin(), key.end(), o->pub.begin());
    o->loaded = true;
    return kZepcOk;
}

int32_t CryptoService::exportPublicKey(std::span<uint8_t> out, uint32_t handle) {
    Object* o = nullptr;
    if (int32_t r = lookup(handle, o); r != kZepcOk) return r;
    // A KeyPair gives out its public half here, the one part of it that can be exported.
    if (o->kind != Kind::PublicKey && o->kind != Kind::KeyPair) return kZepcWrongKind;
    if (!o->loaded) return kZepcNoKey;
    if (out.size() != kPublicKeySize) return kZepcBadLength;
    std::copy(o->pub.begin(), o->pub.end(), out.begin());
    return kZepcOk;
}

// --- Key agreement ---

int32_t CryptoService::computeSharedKey(uint32_t privateSide, uint32_t publicSide, uint32_t result) {
    Object* priv = nullptr;
    Object* pub = nullptr;
    Object* out = nullptr;
    // The three handles are checked in argument order, each fully before the next, and the first
    // fault decides the result. One KeyPair may serve as both sides.
    if (int32_t r = lookup(privateSide, priv); r != kZepcOk) return r;
    if (priv->kind != Kind::PrivateKey && priv->kind != Kind::KeyPair) return kZepcWrongKind;
    if (!priv->loaded) return kZepcNoKey;
    if (int32_t r = lookup(publicSide, pub); r != kZepcOk) return r;
    if (pub->kind != Kind::PublicKey && pub->kind != Kind::KeyPair) return kZepcWrongKind;
    if (!pub->loaded) return kZepcNoKey;
    if (int32_t r = lookup(result, out); r != kZepcOk) return r;
    if (out->kind != Kind::SharedKey && out->kind != Kind::AesKey) return kZepcWrongKind;

    // The key is SHA-1 over the 30-byte x coordinate: a SharedKey takes the whole hash, an AesKey
    // its first 16 bytes. The result object is changed only after both steps succeeded, so a
    // failure leaves its old key.
    Wiped<kPrivateKeySize> z;
    if (int32_t r = sharedX(priv->secret.data(), pub->pub.data(), z.bytes.data()); r != kZepcOk) return r;
    Wiped<kSharedKeySize> key;
    if (int32_t r = digest(sha1_.get(), z.bytes, key.bytes.data()); r != kZepcOk) return r;
    std::copy_n(key.bytes.begin(), secretLength(out->kind), out->secret.begin());
    out->loaded = true;
    return kZepcOk;
}

// --- Generation from random bytes ---

int32_t CryptoService::generateKeyWithRandoms(uint32_t keyPair, std::span<const uint8_t> iv,
                                              std::span<const uint8_t> randoms, uint32_t randomsKey) {
    Object* o = nullptr;
    if (int32_t r = lookup(keyPair, o); r != kZepcOk) return r;
    if (o->kind != Kind::KeyPair) return kZepcWrongKind;
    if (iv.size() != kIvSize || randoms.size() != kRandomsSize) return kZepcBadLength;

    // d lives in this frame, so it survives the inner frames that the calls below open and close
    // on the same bn_.
    BnFrame frame(bn_.get());
    BIGNUM* d = frame.get();
    if (!d) return libcryptoFailed();
    if (int32_t r = scalarFromRandoms(iv, randoms, randomsKey, d); r != kZepcOk) return r;
    Wiped<kPrivateKeySize> secret;
    std::array<uint8_t, kPublicKeySize> pub{};
    // Padded to the full width: a small d gets leading zeros, and a stored key has one length.
    if (BN_bn2binpad(d, secret.bytes.data(), int(secret.bytes.size())) < 0) return libcryptoFailed();
    if (int32_t r = publicFromPrivate(d, pub.data()); r != kZepcOk) return r;
    // Both halves are stored together after the last step that can fail, so the object cannot hold
    // a private key beside another key's public half.
    o->secret = secret.bytes;
    o->pub = pub;
    o->loaded = true;
    return kZepcOk;
}

int32_t CryptoService::generateCertificateWithRandoms(uint32_t privateKey, std::span<const uint8_t> name,
                                                      std::span<uint8_t> certificate,
                                                      std::span<const uint8_t> iv,
                                                      std::span<const uint8_t> randoms, uint32_t randomsKey) {
    Object* o = nullptr;
    if (int32_t r = lookup(privateKey, o); r != kZepcOk) return r;
    if (o->kind != Kind::PrivateKey && o->kind != Kind::KeyPair) return kZepcWrongKind;
    if (!o->loaded) return kZepcNoKey;
    if (name.size() != kNameSize || certificate.size() != kCertificateSize || iv.size() != kIvSize ||
        randoms.size() != kRandomsSize)
        return kZepcBadLength;

    BnFrame frame(bn_.get());
    BIGNUM* nonce = frame.get();
    BIGNUM* d = frame.get();
    // Testing the last BIGNUM covers the earlier ones: once BN_CTX_get has failed, it goes on
    // returning null.
    if (!d) return libcryptoFailed();
    if (int32_t r = scalarFromRandoms(iv, randoms, randomsKey, nonce); r != kZepcOk) return r;
    if (!BN_bin2bn(o->secret.data(), int(kPrivateKeySize), d)) return libcryptoFailed();

    // Built in a local buffer, so the caller's certificate is written only on success. The zero
    // fill gives the gap before the signed part and the padding after a short issuer.
    std::array<uint8_t, kCertificateSize> cert{};
    storeBe32(cert.data(), kSignatureTypeEcdsaSha1B233);
    // A longer board name is cut to the field's size, and then has no zero after it.
    const size_t issuerLength = std::min(config_.boardName.size(), kNameSize);
    std::memcpy(cert.data() + kCertIssuerOffset, config_.boardName.data(), issuerLength);
    storeBe32(cert.data() + kCertKeyTypeOffset, kKeyTypeB233);
    std::copy(name.begin(), name.end(), cert.begin() + kCertNameOffset);
    uint8_t* pub = cert.data() + kCertPublicKeyOffset;
    // A KeyPair already has its public half; for a bare PrivateKey it is computed from d.
    if (o->kind == Kind::KeyPair) std::copy(o->pub.begin(), o->pub.end(), pub);
    else if (int32_t r = publicFromPrivate(d, pub); r != kZepcOk) return r;
    std::array<uint8_t, kSharedKeySize> hash{};
    // The key id is the first 4 bytes of SHA-1 over the public key.
    if (int32_t r = digest(sha1_.get(), {pub, kPublicKeySize}, hash.data()); r != kZepcOk) return r;
    std::copy_n(hash.begin(), 4, cert.begin() + kCertKeyIdOffset);

    // The signature covers byte 128 to the end, so the fields from the issuer on must be in place
    // before this hash. The signature and its type lie before 128 and are not covered.
    const std::span<const uint8_t> signedPart(cert.data() + kCertSignedOffset, kCertificateSize - kCertSignedOffset);
    if (int32_t r = digest(sha1_.get(), signedPart, hash.data()); r != kZepcOk) return r;
    if (int32_t r = sign(d, nonce, hash.data(), hash.size(), cert.data() + kCertSignatureOffset); r != kZepcOk)
        return r;
    std::copy(cert.begin(), cert.end(), certificate.begin());
    return kZepcOk;
}

// The private-key rule applied to the decrypted random bytes: their integer mod (n - 1), plus 1.
int32_t CryptoService::scalarFromRandoms(std::span<const uint8_t> iv, std::span<const uint8_t> randoms,
                                         uint32_t randomsKey, BIGNUM* scalar) {
    const uint8_t* key = nullptr;
    if (int32_t r = aesKeyOf(randomsKey, key); r != kZepcOk) return r;
    Wiped<kDerivedInputSize> inputs;
    if (config_.resultCache) {
        inputs.bytes[0] = randomsKey == kBoardKeyHandle;
        if (!inputs.bytes[0]) std::copy_n(key, kAesKeySize, inputs.bytes.begin() + 1);
        std::copy(iv.begin(), iv.end(), inputs.bytes.begin() + 1 + kAesKeySize);
        std::copy(randoms.begin(), randoms.end(), inputs.bytes.begin() + 1 + kAesKeySize + kIvSize);
        if (const auto* hit = derivedScalars_.find(inputs.bytes)) {
            if (!BN_bin2bn(hit->data(), int(hit->size()), scalar)) return libcryptoFailed();
            ++cacheHits_.derived;
            return kZepcOk;
        }
    }
    Wiped<kRandomsSize> plain;
    if (int32_t r = aesCbc(false, key, iv.data(), randoms.data(), plain.bytes.data(), kRandomsSize); r != kZepcOk)
        return r;
    BnFrame frame(bn_.get());
    BIGNUM* wide = frame.get();
    if (!wide || !BN_bin2bn(plain.bytes.data(), int(plain.bytes.size()), wide) ||
        !BN_nnmod(scalar, wide, orderMinusOne_.get(), bn_.get()) || !BN_add_word(scalar, 1))
        return libcryptoFailed();
    BN_zero(wide);
    if (!config_.resultCache) return kZepcOk;
    Wiped<kPrivateKeySize> derived;
    if (BN_bn2binpad(scalar, derived.bytes.data(), int(derived.bytes.size())) < 0) return libcryptoFailed();
    derivedScalars_.add(inputs.bytes) = derived.bytes;
    return kZepcOk;
}

// --- Encryption ---

int32_t CryptoService::encrypt(uint32_t keyHandle, std::span<uint8_t> iv, std::span<const uint8_t> input,
                               std::span<uint8_t> output) {
    const uint8_t* key = nullptr;
    if (int32_t r = aesKeyOf(keyHandle, key); r != kZepcOk) return r;
    if (iv.size() != kIvSize) return kZepcBadLength;
    // Whole blocks only, since padding is off, and at most INT_MAX because libcrypto takes lengths
    // as int.
    if (input.empty() || input.size() % 16 != 0 || input.size() > INT_MAX) return kZepcBadLength;
    if (output.size() != input.size()) return kZepcBadLength;

    // The cipher starts from a copy, so nothing written to output can change the IV it was given.
    std::array<uint8_t, kIvSize> start{};
    std::copy(iv.begin(), iv.end(), start.begin());
    std::vector<uint8_t> copy;
    // libcrypto refuses buffers that overlap partly, so such an input is moved aside. The vector
    // is declared outside the block because input points into it until the cipher has run.
    if (overlapsPartly(input, output)) {
        copy.assign(input.begin(), input.end());
        input = copy;
    }
    if (int32_t r = aesCbc(true, key, start.data(), input.data(), output.data(), input.size()); r != kZepcOk)
        return r;
    // CBC chains on the last ciphertext block, so 32 bytes sent as two calls of 16 give the same
    // output as one call. After a failure iv is unchanged.
    std::copy(output.end() - kIvSize, output.end(), iv.begin());
    return kZepcOk;
}

// The pointer leads into boardKey_ or the object table, not to a copy, so it holds only while that
// object keeps its key.
int32_t CryptoService::aesKeyOf(uint32_t handle, const uint8_t*& key) {
    if (handle == kBoardKeyHandle) {
        key = boardKey_.data();
        return kZepcOk;
    }
    const Object* o = find(handle);
    if (!o) return kZepcBadHandle;
    if (o->kind != Kind::AesKey) return kZepcWrongKind;
    if (!o->loaded) return kZepcNoKey;
    key = o->secret.data();
    return kZepcOk;
}

// The context holding key's schedule for one direction, made at the key's first use; null when
// libcrypto fails.
EVP_CIPHER_CTX* CryptoService::aesContext(bool encrypt, const uint8_t* key) {
    // The direction is part of the cache key, since a context is set up either to encrypt or to
    // decrypt. Handles with equal key bytes share one context.
    Wiped<kAesKeySize + 1> id;
    std::copy_n(key, kAesKeySize, id.bytes.begin());
    id.bytes[kAesKeySize] = encrypt ? 1 : 0;
    std::unique_ptr<EVP_CIPHER_CTX, OsslFree>* slot = aesContexts_.find(id.bytes);
    if (slot && *slot) return slot->get();
    // A new key, or one whose context failed: an evicted key's context is set up anew.
    if (!slot) slot = &aesContexts_.add(id.bytes);
    if (!*slot) slot->reset(EVP_CIPHER_CTX_new());
    // The IV is null here: the context keeps only the key's set-up, and aesCbc() gives the IV with
    // each message. Padding is off so that output is as long as input.
    if (!*slot || !EVP_CipherInit_ex2(slot->get(), aes128Cbc_.get(), key, nullptr, encrypt ? 1 : 0, nullptr) ||
        !EVP_CIPHER_CTX_set_padding(slot->get(), 0)) {
        // The slot stays in the cache but empty, which makes the next call with this key try
        // again.
        slot->reset();
        return nullptr;
    }
    return slot->get();
}

int32_t CryptoService::aesCbc(bool encrypt, const uint8_t* key, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                              size_t len) {
    // Callers must pass whole blocks and a length that fits an int. The final length test turns a
    // short result into an error.
    EVP_CIPHER_CTX* c = aesContext(encrypt, key);
    int n = 0;
    int tail = 0;
    // Without a cipher or key, the init keeps the context's schedule and padding and sets the IV.
    if (!c || !EVP_CipherInit_ex2(c, nullptr, nullptr, iv, encrypt ? 1 : 0, nullptr) ||
        !EVP_CipherUpdate(c, out, &n, in, int(len)) || !EVP_CipherFinal_ex(c, out + n, &tail) ||
        size_t(n + tail) != len)
        return libcryptoFailed();
    return kZepcOk;
}

int32_t CryptoService::digest(const EVP_MD* md, std::span<const uint8_t> data, uint8_t* out) {
    // The init starts the shared md_ afresh, whatever its last use left in it. out must have room
    // for the whole digest: 20 bytes for SHA-1, 32 for SHA-256.
    if (!EVP_DigestInit_ex2(md_.get(), md, nullptr) || !EVP_DigestUpdate(md_.get(), data.data(), data.size()) ||
        !EVP_DigestFinal_ex(md_.get(), out, nullptr))
        return libcryptoFailed();
    return kZepcOk;
}

// --- Curve arithmetic ---

int32_t CryptoService::checkedPrivate(const uint8_t* bytes, BIGNUM* d) {
    if (!BN_bin2bn(bytes, int(kPrivateKeySize), d)) return libcryptoFailed();
    // With n = 7, 1 to 6 would pass and 0 and 7 would not. d holds the value on return, also when
    // it is refused.
    if (BN_is_zero(d) || BN_cmp(d, order_.get()) >= 0) return kZepcBadPrivateKey;
    return kZepcOk;
}

int32_t CryptoService::publicFromPrivate(const BIGNUM* d, uint8_t* pubOut) {
    // x fills bytes 0 to 29 and y bytes 30 to 59, the layout that import and decodePoint() expect.
    return multiplyGenerator(d, pubOut, pubOut + kCoordinateSize);
}

// The coordinates of k*G, 30 bytes each (y unless null), for 1 <= k < n.
int32_t CryptoService::multiplyGenerator(const BIGNUM* k, uint8_t* xOut, uint8_t* yOut) {
    Wiped<kPrivateKeySize> scalar;
    // A fixed width gives each scalar one form as a cache key, without its leading zeros getting
    // lost.
    if (BN_bn2binpad(k, scalar.bytes.data(), int(scalar.bytes.size())) < 0) return libcryptoFailed();
    std::array<uint8_t, kPublicKeySize> xy{};
    if (!config_.resultCache) {
        if (int32_t r = computeGenerator(scalar.bytes.data(), xy.data()); r != kZepcOk) return r;
    } else if (const GeneratorProduct* hit = generatorProducts_.find(scalar.bytes)) {
        xy = hit->xy;
        // The counter stays what it is without the cache, so saved boards do not depend on it.
        if (hit->byTable) ++tableProducts_;
        ++cacheHits_.generator;
    } else {
        // A counter that moved during the call shows that the table made the product. From 5 it
        // goes to 6, the entry is marked, and a later hit takes it to 7, as computing again would.
        const uint64_t before = tableProducts_;
        if (int32_t r = computeGenerator(scalar.bytes.data(), xy.data()); r != kZepcOk) return r;
        generatorProducts_.add(scalar.bytes) = {xy, tableProducts_ != before};
    }
    std::copy_n(xy.begin(), kCoordinateSize, xOut);
    if (yOut) std::copy_n(xy.begin() + kCoordinateSize, kCoordinateSize, yOut);
    return kZepcOk;
}

// k*G computed, for k given as 30 big-endian bytes: x then y.
int32_t CryptoService::computeGenerator(const uint8_t* k, uint8_t* xyOut) {
    if (config_.fastField) {
        b233::Scalar scalar = b233::scalarFromBytes(k, kPrivateKeySize);
        std::optional<b233::Point> p;
        // The table may give no product; the general multiplication then does the work, and the
        // counter does not move.
        if (config_.precompute && (p = GeneratorTable::shared().multiply(scalar))) ++tableProducts_;
        if (!p) p = b233::multiply(scalar, b233::generator());
        OPENSSL_cleanse(scalar.data(), sizeof scalar);
        if (p->infinity) return kZepcInternal;  // only k = 0 mod n, which no caller passes
        gf233::toBytes(p->x, xyOut);
        gf233::toBytes(p->y, xyOut + kCoordinateSize);
        return kZepcOk;
    }
    BnFrame frame(bn_.get());
    BIGNUM* scalar = frame.get();
    BIGNUM* x = frame.get();
    BIGNUM* y = frame.get();
    const bool ok = y && BN_bin2bn(k, int(kPrivateKeySize), scalar) &&
                    EC_POINT_mul(group_.get(), result_.get(), scalar, nullptr, nullptr, bn_.get()) &&
                    EC_POINT_get_affine_coordinates(group_.get(), result_.get(), x, y, bn_.get()) &&
                    BN_bn2binpad(x, xyOut, kCoordinateSize) >= 0 &&
                    BN_bn2binpad(y, xyOut + kCoordinateSize, kCoordinateSize) >= 0;
    // Cleared on failure as well as success; the test is for the case that no BIGNUM could be had.
    if (scalar) BN_zero(scalar);
    return ok ? kZepcOk : libcryptoFailed();
}

// The x coordinate of the shared point h*d*Q (h = 2), or why there is none. Only products that
// exist are cached: a refusal is computed again.
int32_t CryptoService::sharedX(const uint8_t* privateKey, const uint8_t* publicKey, uint8_t* xOut) {
    if (!config_.resultCache) return computeSharedX(privateKey, publicKey, xOut);
    // The cache key is the 30 private bytes followed by the 60 public ones, both of fixed length,
    // so two different pairs cannot give the same 90 bytes.
    Wiped<kPrivateKeySize + kPublicKeySize> inputs;
    std::copy_n(privateKey, kPrivateKeySize, inputs.bytes.begin());
    std::copy_n(publicKey, kPublicKeySize, inputs.bytes.begin() + kPrivateKeySize);
    if (const auto* hit = sharedPoints_.find(inputs.bytes)) {
        std::copy(hit->begin(), hit->end(), xOut);
        ++cacheHits_.shared;
        return kZepcOk;
    }
    // A failure returns before the cache is touched, so a hit can be taken as a success.
    if (int32_t r = computeSharedX(privateKey, publicKey, xOut); r != kZepcOk) return r;
    std::copy_n(xOut, kCoordinateSize, sharedPoints_.add(inputs.bytes).begin());
    return kZepcOk;
}

int32_t CryptoService::computeSharedX(const uint8_t* privateKey, const uint8_t* publicKey, uint8_t* xOut) {
    // Cofactor ECDH: the shared point is (h*d)*Q, so a Q outside the prime-order subgroup cannot
    // leak d mod h.
    if (config_.fastField) {
        b233::Point q;
        if (!decodePoint(publicKey, q)) return kZepcBadPublicKey;
        b233::Scalar k = b233::scalarFromBytes(privateKey, kPrivateKeySize);  // below 2^240: 2k fits
        // Doubles k across its 64-bit words. It runs from the top down because each word needs the
        // top bit of the one below before that word is shifted: with k[0] = 2^63 and k[1] = 0,
        // k[1] becomes 1 and k[0] then 0. The product is not reduced mod n, which would change the
        // result for a Q outside the subgroup.
        for (size_t i = k.size() - 1; i > 0; --i) k[i] = k[i] << 1 | k[i - 1] >> 63;
        k[0] <<= 1;
        const b233::Point s = b233::multiply(k, q);
        OPENSSL_cleanse(k.data(), sizeof k);
        // Happens for a Q of order 2: it is on the curve and passes decoding, but an even multiple
        // of it is infinity.
        if (s.infinity) return kZepcSharedAtInfinity;
        gf233::toBytes(s.x, xOut);
        return kZepcOk;
    }
    BnFrame frame(bn_.get());
    BIGNUM* k = frame.get();
    BIGNUM* x = frame.get();
    if (!x) return libcryptoFailed();
    // Scratch points of the instance, overwritten by the next call that uses them.
    EC_POINT* q = peer_.get();
    EC_POINT* s = result_.get();
    if (int32_t r = pointFromBytes(publicKey, q); r != kZepcOk) return r;
    // h*d is a plain product, not taken mod n, to agree with the doubling in the branch above.
    if (!BN_bin2bn(privateKey, int(kPrivateKeySize), k) ||
        !BN_mul(k, k, EC_GROUP_get0_cofactor(group_.get()), bn_.get()) ||
        !EC_POINT_mul(group_.get(), s, nullptr, q, k, bn_.get()))
        return libcryptoFailed();
    if (EC_POINT_is_at_infinity(group_.get(), s)) return kZepcSharedAtInfinity;
    if (!EC_POINT_get_affine_coordinates(group_.get(), s, x, nullptr, bn_.get()) ||
        BN_bn2binpad(x, xOut, kCoordinateSize) < 0)
        return libcryptoFailed();
    return kZepcOk;
}

int32_t CryptoService::checkPublic(const uint8_t* bytes) {
    // Both branches apply the same rule, at most 233 bits and on the curve, so the switch does not
    // change which keys are accepted. The point left in peer_ is not used afterwards.
    if (!config_.fastField) return pointFromBytes(bytes, peer_.get());
    b233::Point p;
    return decodePoint(bytes, p) ? kZepcOk : kZepcBadPublicKey;
}

int32_t CryptoService::pointFromBytes(const uint8_t* bytes, EC_POINT* point) {
    BnFrame frame(bn_.get());
    BIGNUM* x = frame.get();
    BIGNUM* y = frame.get();
    if (!y || !BN_bin2bn(bytes, kCoordinateSize, x) || !BN_bin2bn(bytes + kCoordinateSize, kCoordinateSize, y))
        return libcryptoFailed();
    // A field element has at most 233 bits; refuse other encodings of the same point.
    const int degree = EC_GROUP_get_degree(group_.get());
    // 233 = 29 * 8 + 1, so the first of the 30 bytes can be 0 or 1; a 2 there already makes 234
    // bits.
    if (BN_num_bits(x) > degree || BN_num_bits(y) > degree) return kZepcBadPublicKey;
    // Setting the coordinates fails for a point off the curve. That is the caller's bad key and
    // not a failure of libcrypto, so the error is cleared and reported as such.
    if (!EC_POINT_set_affine_coordinates(group_.get(), point, x, y, bn_.get())) {
        ERR_clear_error();
        return kZepcBadPublicKey;
    }
    if (EC_POINT_is_at_infinity(group_.get(), point)) return kZepcBadPublicKey;
    return kZepcOk;
}

// ECDSA with a given nonce k: r = x(k*G) mod n, s = k^-1 (e + r*d) mod n; e is the whole 160-bit
// hash, shorter than n.
int32_t CryptoService::sign(const BIGNUM* d, const BIGNUM* k, const uint8_t* hash, size_t hashLen, uint8_t* sigOut) {
    BnFrame frame(bn_.get());
    BIGNUM* e = frame.get();
    BIGNUM* r = frame.get();
    BIGNUM* s = frame.get();
    BIGNUM* kInverse = frame.get();
    if (!kInverse) return libcryptoFailed();
    std::array<uint8_t, kCoordinateSize> x{};
    if (int32_t res = multiplyGenerator(k, x.data(), nullptr); res != kZepcOk) return res;
    BN_CTX* c = bn_.get();
    if (!BN_bin2bn(x.data(), kCoordinateSize, r) || !BN_nnmod(r, r, order_.get(), c) || !BN_bin2bn(hash, int(hashLen), e) ||
        nonceInverse(k, kInverse) != kZepcOk ||
        !BN_mod_mul(s, r, d, order_.get(), c) ||
        !BN_mod_add(s, s, e, order_.get(), c) || !BN_mod_mul(s, s, kInverse, order_.get(), c))
        return libcryptoFailed();
    // Only a nonce with r = 0 or s = 0 (probability about 2^-232) gives no signature.
    if (BN_is_zero(r) || BN_is_zero(s)) return kZepcInternal;
    if (BN_bn2binpad(r, sigOut, kCoordinateSize) < 0 ||
        BN_bn2binpad(s, sigOut + kCoordinateSize, kCoordinateSize) < 0) return libcryptoFailed();
    BN_zero(kInverse);
    return kZepcOk;
}

// 1/k mod n for 1 <= k < n, from the cache when this nonce was met before.
int32_t CryptoService::nonceInverse(const BIGNUM* k, BIGNUM* out) {
    Wiped<kPrivateKeySize> nonce;
    if (config_.resultCache) {
        if (BN_bn2binpad(k, nonce.bytes.data(), int(nonce.bytes.size())) < 0) return libcryptoFailed();
        if (const auto* hit = nonceInverses_.find(nonce.bytes)) {
            if (!BN_bin2bn(hit->data(), int(hit->size()), out)) return libcryptoFailed();
            ++cacheHits_.inverse;
            return kZepcOk;
        }
    }
    if (!(config_.fastField ? inverseModOrder(k, out) : BN_mod_inverse(out, k, order_.get(), bn_.get()) != nullptr))
        return libcryptoFailed();
    if (!config_.resultCache) return kZepcOk;
    Wiped<kPrivateKeySize> inverse;
    if (BN_bn2binpad(out, inverse.bytes.data(), int(inverse.bytes.size())) < 0) return libcryptoFailed();
    nonceInverses_.add(nonce.bytes) = inverse.bytes;
    return kZepcOk;
}

}  // namespace iop
