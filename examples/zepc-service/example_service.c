/* An example crypto service for iopsim, outside the board: the whole contract of
 * docs/crypto-service.md in portable C on libcrypto, built from include/iopsim/zepc_service.h
 * alone. It has one deliberate defect, the kind the application exists to catch: Encrypt keeps
 * its own chaining value from one call to the next and ignores the IV it is given. Built with
 * EXAMPLE_HONOURS_IV defined, it honours the IV and passes the application's checks.
 *
 *   iopsim --passes 1 --service build/examples/libzepc-example.so build/firmware/app/iv_bug.elf
 */
#include <stdlib.h>
#include <string.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <iopsim/zepc_service.h>

/* Keeps key objects in a fixed table and runs elliptic-curve key agreement, key generation,
   certificate signing and AES-CBC encryption on them. A caller creates an instance, creates an
   object of one kind, fills it by import or by a computation, and then names it by handle until it
   is deleted. The operations resolve a handle through lookup or aes_key_of and check kind, key and
   lengths before computing. Computed keys and certificates are built in locals and copied out at
   the end, so a failure leaves the old state. Big-number and cipher contexts are scratch space
   shared by the whole instance, so calls on one instance must not overlap. */
enum kind { PRIVATE_KEY, PUBLIC_KEY, KEY_PAIR, SHARED_KEY, AES_KEY };

/* Handles run from 16 to 47, which keeps the table clear of handle 4, the board key. */
#define MAX_OBJECTS 32
#define FIRST_HANDLE 16 /* object i is handle 16 + i */
/* 233 bits need 30 bytes, which hold 240, so a value read from a buffer can have up to 7 bits too
   many and needs its own range check. */
#define COORDINATE 30   /* one field element or scalar, big-endian */
#define FIELD_BITS 233

struct object {
    /* Set while the slot is taken. A slot with live at 0 is free for the next create, whatever its
       index. */
    int live;
    /* Separate from live: a new object has a handle and a kind but no key until an import or a
       computation sets this. */
    int loaded;
    enum kind kind;
    /* A key pair's scalar fills all 30 bytes here, although secret_length gives 0 for that kind. */
    uint8_t secret[IOPSIM_ZEPC_PRIVATE_KEY_SIZE]; /* the first secret_length(kind) bytes */
    uint8_t pub[IOPSIM_ZEPC_PUBLIC_KEY_SIZE];     /* public keys and key pairs */
};

struct iopsim_zepc_service {
    struct object objects[MAX_OBJECTS];
    /* Derived once from the seed at creation and only read afterwards. It lives outside the object
       table, so find cannot return it. */
    uint8_t board_key[IOPSIM_ZEPC_AES_KEY_SIZE];
    char name[IOPSIM_ZEPC_NAME_SIZE];
    /* The name has no terminator when it fills all 64 bytes, so this length is the only mark of
       its end. */
    size_t name_length;
    uint8_t chain[IOPSIM_ZEPC_IV_SIZE]; /* the defect's own chaining value */
    EC_GROUP *group;
    /* A pool of temporaries. Each BN_CTX_start needs its BN_CTX_end on every path, and frames
       nest: key generation holds one open while scalar_from_randoms opens another. */
    BN_CTX *bn;
    EVP_CIPHER_CTX *cipher;
};

/* --- Objects --- */

static size_t secret_length(enum kind kind) {
    switch (kind) {
    case PRIVATE_KEY: return IOPSIM_ZEPC_PRIVATE_KEY_SIZE;
    case SHARED_KEY: return IOPSIM_ZEPC_SHARED_KEY_SIZE;
    case AES_KEY: return IOPSIM_ZEPC_AES_KEY_SIZE;
    /* Public keys and key pairs. The 0 doubles as the mark by which secret import and export
       refuse these kinds with WRONG_KIND. */
    default: return 0;
    }
}

/* Returns NULL for a handle outside the table or a free slot. The lower bound is tested first
   because the subtraction is unsigned: handle 3 would otherwise wrap to a huge index. Handle 47
   gives index 31, the last one, and 48 is refused. */
static struct object *find(const iopsim_zepc_service *s, uint32_t handle) {
    if (handle < FIRST_HANDLE || handle - FIRST_HANDLE >= MAX_OBJECTS) return NULL;
    /* The cast drops const so that read-only callers and changing ones can share this search. */
    struct object *o = (struct object *)&s->objects[handle - FIRST_HANDLE];
    return o->live ? o : NULL;
}

/* The object behind a handle the call may change: never handle 4. */
static int32_t lookup(iopsim_zepc_service *s, uint32_t handle, struct object **out) {
    /* find would refuse handle 4 as well, but with BAD_HANDLE; testing it first gives the caller
       the specific code. */
    if (handle == IOPSIM_ZEPC_BOARD_KEY_HANDLE) return IOPSIM_ZEPC_RESERVED_HANDLE;
    *out = find(s, handle);
    return *out ? IOPSIM_ZEPC_OK : IOPSIM_ZEPC_BAD_HANDLE;
}

/* Wipes the key bytes and frees the slot in one step, since live and loaded become 0 too.
   OPENSSL_cleanse is used because the compiler may drop a plain memset on memory that is not read
   again. */
static void clear(struct object *o) {
    OPENSSL_cleanse(o, sizeof *o);
}

/* Drains the thread's OpenSSL error queue, so that a failure here does not show up in a later,
   unrelated check, and gives the code for internal failures. */
static int32_t failed(void) {
    ERR_clear_error();
    return IOPSIM_ZEPC_INTERNAL;
}

/* --- AES and digests --- */

static int32_t aes_cbc(iopsim_zepc_service *s, int encrypt, const uint8_t *key, const uint8_t *iv,
                       const uint8_t *in, uint8_t *out, size_t length) {
    int n = 0, tail = 0;
    /* Key and IV are set anew on every call, so nothing carries over in the shared context.
       Padding is off because it would add a block: 32 bytes in would give 48 out, past the end of
       the output buffer. Without it, a length that is not a multiple of 16 fails in the final
       step. */
    if (!EVP_CipherInit_ex(s->cipher, EVP_aes_128_cbc(), NULL, key, iv, encrypt) ||
        !EVP_CIPHER_CTX_set_padding(s->cipher, 0) || !EVP_CipherUpdate(s->cipher, out, &n, in, (int)length) ||
        !EVP_CipherFinal_ex(s->cipher, out + n, &tail) || (size_t)(n + tail) != length)
        return failed();
    return IOPSIM_ZEPC_OK;
}

/* out must have room for the whole digest, 20 bytes for SHA-1 and 32 for SHA-256; no size is
   passed along. */
static int32_t digest(const EVP_MD *md, const uint8_t *data, size_t length, uint8_t *out) {
    return EVP_Digest(data, length, out, NULL, md, NULL) ? IOPSIM_ZEPC_OK : failed();
}

/* Unlike lookup, this accepts handle 4, because using the board key is allowed where changing it
   is not. The pointer it gives is borrowed from the instance and is good only until that object is
   cleared or overwritten. */
static int32_t aes_key_of(iopsim_zepc_service *s, uint32_t handle, const uint8_t **key) {
    if (handle == IOPSIM_ZEPC_BOARD_KEY_HANDLE) {
        *key = s->board_key;
        return IOPSIM_ZEPC_OK;
    }
    const struct object *o = find(s, handle);
    if (!o) return IOPSIM_ZEPC_BAD_HANDLE;
    /* A shared-key object is refused too, even though it holds enough bytes; only the AES kind may
       encrypt or decrypt. */
    if (o->kind != AES_KEY) return IOPSIM_ZEPC_WRONG_KIND;
    if (!o->loaded) return IOPSIM_ZEPC_NO_KEY;
    *key = o->secret;
    return IOPSIM_ZEPC_OK;
}

/* --- The curve --- */

static int32_t public_of(iopsim_zepc_service *s, const BIGNUM *d, uint8_t *pub) {
    EC_POINT *p = EC_POINT_new(s->group);
    BN_CTX_start(s->bn);
    BIGNUM *x = BN_CTX_get(s->bn), *y = BN_CTX_get(s->bn);
    /* BN_CTX_get keeps returning NULL once it has failed, so testing the last temporary covers the
       ones before it. */
    int ok = p && y && EC_POINT_mul(s->group, p, d, NULL, NULL, s->bn) &&
             EC_POINT_get_affine_coordinates(s->group, p, x, y, s->bn) && BN_bn2binpad(x, pub, COORDINATE) > 0 &&
             BN_bn2binpad(y, pub + COORDINATE, COORDINATE) > 0;
    BN_CTX_end(s->bn);
    EC_POINT_free(p);
    return ok ? IOPSIM_ZEPC_OK : failed();
}

/* Both coordinates field elements of at most 233 bits and the point on the curve. */
static int32_t point_of(iopsim_zepc_service *s, const uint8_t *bytes, EC_POINT *point) {
    BN_CTX_start(s->bn);
    BIGNUM *x = BN_CTX_get(s->bn), *y = BN_CTX_get(s->bn);
    int32_t r = IOPSIM_ZEPC_OK;
    if (!y || !BN_bin2bn(bytes, COORDINATE, x) || !BN_bin2bn(bytes + COORDINATE, COORDINATE, y))
        r = failed();
    else if (BN_num_bits(x) > FIELD_BITS || BN_num_bits(y) > FIELD_BITS)
        r = IOPSIM_ZEPC_BAD_PUBLIC_KEY;
    else if (!EC_POINT_set_affine_coordinates(s->group, point, x, y, s->bn) ||
             EC_POINT_is_at_infinity(s->group, point)) {
        /* Setting the coordinates fails for a point off the curve. That is a refusal of the input
           and not an internal failure, so the queue is emptied but the result stays
           BAD_PUBLIC_KEY. */
        ERR_clear_error();
        r = IOPSIM_ZEPC_BAD_PUBLIC_KEY;
    }
    BN_CTX_end(s->bn);
    return r;
}

/* The decrypted random bytes as an integer, mod (n - 1), plus 1: a scalar in 1..n-1. */
static int32_t scalar_from_randoms(iopsim_zepc_service *s, const uint8_t *iv, const uint8_t *randoms,
                                   uint32_t randoms_key, BIGNUM *scalar) {
    const uint8_t *key = NULL;
    uint8_t plain[IOPSIM_ZEPC_RANDOMS_SIZE];
    int32_t r = aes_key_of(s, randoms_key, &key);
    if (r == IOPSIM_ZEPC_OK) r = aes_cbc(s, 0, key, iv, randoms, plain, sizeof plain);
    if (r != IOPSIM_ZEPC_OK) return r;
    BN_CTX_start(s->bn);
    BIGNUM *wide = BN_CTX_get(s->bn), *modulus = BN_CTX_get(s->bn);
    /* The input has 2048 bits against a modulus of about 233, so the reduction leaves almost no
       bias. A value of n-1 reduces to 0 and gives 1; n-2 stays and gives n-1. Zero and n therefore
       cannot come out. The order is copied first because the group's own must not change. */
    if (!modulus || !BN_bin2bn(plain, sizeof plain, wide) || !BN_copy(modulus, EC_GROUP_get0_order(s->group)) ||
        !BN_sub_word(modulus, 1) || !BN_nnmod(scalar, wide, modulus, s->bn) || !BN_add_word(scalar, 1))
        r = failed();
    BN_CTX_end(s->bn);
    /* The decrypted bytes determine the private key or nonce, so they are wiped once the scalar
       exists. */
    OPENSSL_cleanse(plain, sizeof plain);
    return r;
}

/* ECDSA with the given nonce k: r = x(kG) mod n, s = k^-1 (e + r d) mod n. */
static int32_t sign(iopsim_zepc_service *s, const BIGNUM *d, const BIGNUM *k, const uint8_t *hash, size_t hash_length,
                    uint8_t *signature) {
    const BIGNUM *n = EC_GROUP_get0_order(s->group);
    EC_POINT *p = EC_POINT_new(s->group);
    BN_CTX_start(s->bn);
    BIGNUM *r = BN_CTX_get(s->bn), *sv = BN_CTX_get(s->bn), *e = BN_CTX_get(s->bn), *inverse = BN_CTX_get(s->bn);
    /* e is the hash unreduced: 20 bytes are 160 bits, well below the order, so no truncation is
       needed. The y coordinate is not asked for, as only x enters the signature. */
    int ok = p && inverse && EC_POINT_mul(s->group, p, k, NULL, NULL, s->bn) &&
             EC_POINT_get_affine_coordinates(s->group, p, r, NULL, s->bn) && BN_nnmod(r, r, n, s->bn) &&
             BN_bin2bn(hash, (int)hash_length, e) && BN_mod_inverse(inverse, k, n, s->bn) &&
             BN_mod_mul(sv, r, d, n, s->bn) && BN_mod_add(sv, sv, e, n, s->bn) &&
             BN_mod_mul(sv, sv, inverse, n, s->bn);
    int32_t result = ok ? IOPSIM_ZEPC_OK : failed();
    /* ECDSA does not allow a zero r or s. The usual remedy is a new nonce, but here the caller
       supplies it, so the call fails. */
    if (result == IOPSIM_ZEPC_OK && (BN_is_zero(r) || BN_is_zero(sv))) result = IOPSIM_ZEPC_INTERNAL;
    if (result == IOPSIM_ZEPC_OK &&
        (BN_bn2binpad(r, signature, COORDINATE) < 0 || BN_bn2binpad(sv, signature + COORDINATE, COORDINATE) < 0))
        result = failed();
    BN_CTX_end(s->bn);
    EC_POINT_free(p);
    return result;
}

static void store_be32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

/* --- The interface --- */

uint32_t iopsim_zepc_interface_version(void) { return IOPSIM_ZEPC_INTERFACE_VERSION; }

iopsim_zepc_service *iopsim_zepc_create(const iopsim_zepc_board *board) {
    static const char label[] = "iopsim ZEPC board key";
    /* Zeroed memory makes every slot free and every pointer NULL, which the failure path below
       relies on. */
    iopsim_zepc_service *s = calloc(1, sizeof *s);
    if (!s) return NULL;
    s->group = EC_GROUP_new_by_curve_name(NID_sect233r1);
    s->bn = BN_CTX_new();
    s->cipher = EVP_CIPHER_CTX_new();
    /* Handle 4's key: SHA-256 over the label and the seed (8 bytes, big-endian), first 16 bytes. */
    uint8_t material[sizeof label - 1 + 8], hash[32];
    memcpy(material, label, sizeof label - 1);
    store_be32(material + sizeof label - 1, (uint32_t)(board->seed >> 32));
    /* The label has 21 characters and sizeof counts its terminator, so the seed's high word goes
       to offset 21 and its low word to 25, filling the 29 bytes exactly. */
    store_be32(material + sizeof label + 3, (uint32_t)board->seed);
    if (!s->group || !s->bn || !s->cipher || digest(EVP_sha256(), material, sizeof material, hash) != IOPSIM_ZEPC_OK) {
        /* Works on a half-built instance, because OpenSSL's free functions accept NULL. */
        iopsim_zepc_destroy(s);
        return NULL;
    }
    memcpy(s->board_key, hash, sizeof s->board_key);
    OPENSSL_cleanse(hash, sizeof hash);
    /* The board's string is valid only during this call, so it is copied, cut at 64 bytes. */
    s->name_length = board->name ? strnlen(board->name, sizeof s->name) : 0;
    memcpy(s->name, board->name ? board->name : "", s->name_length);
    return s;
}

void iopsim_zepc_destroy(iopsim_zepc_service *s) {
    EC_GROUP_free(s->group);
    BN_CTX_free(s->bn);
    EVP_CIPHER_CTX_free(s->cipher);
    /* The wipe must come after the three frees, which read their pointers from s, and before the
       memory is given back, since it holds the keys. */
    OPENSSL_cleanse(s, sizeof *s);
    free(s);
}

uint32_t iopsim_zepc_live_objects(const iopsim_zepc_service *s) {
    uint32_t n = 0;
    for (int i = 0; i < MAX_OBJECTS; ++i) n += s->objects[i].live ? 1 : 0;
    return n;
}

int iopsim_zepc_object_info(const iopsim_zepc_service *s, uint32_t handle, uint32_t *type, uint32_t *subtype,
                            int *loaded) {
    /* Indexed by enum kind, so the rows must follow its order. It is the inverse of the mapping in
       iopsim_zepc_create_object; a new kind needs an entry in both. */
    static const uint32_t kinds[][2] = {{0, 4}, {1, 4}, {2, 4}, {0, 1}, {0, 0}};
    const struct object *o = find(s, handle);
    if (!o) return 0;
    *type = kinds[o->kind][0];
    *subtype = kinds[o->kind][1];
    *loaded = o->loaded;
    return 1;
}

int32_t iopsim_zepc_create_object(iopsim_zepc_service *s, uint32_t type, uint32_t subtype, uint32_t *handle) {
    enum kind kind;
    if (type == 0 && subtype == 4) kind = PRIVATE_KEY;
    else if (type == 1 && subtype == 4) kind = PUBLIC_KEY;
    else if (type == 2 && subtype == 4) kind = KEY_PAIR;
    else if (type == 0 && subtype == 1) kind = SHARED_KEY;
    else if (type == 0 && subtype == 0) kind = AES_KEY;
    else return IOPSIM_ZEPC_UNKNOWN_KIND;
    /* Takes the lowest free slot, so handles are reused: with 16, 17 and 18 live, deleting 17
       makes the next create return 17 again. */
    for (int i = 0; i < MAX_OBJECTS; ++i) {
        struct object *o = &s->objects[i];
        if (o->live) continue;
        clear(o);
        o->live = 1;
        o->kind = kind;
        *handle = FIRST_HANDLE + (uint32_t)i;
        return IOPSIM_ZEPC_OK;
    }
    return IOPSIM_ZEPC_TABLE_FULL;
}

int32_t iopsim_zepc_delete_object(iopsim_zepc_service *s, uint32_t handle) {
    struct object *o = NULL;
    int32_t r = lookup(s, handle, &o);
    if (r == IOPSIM_ZEPC_OK) clear(o);
    return r;
}

int32_t iopsim_zepc_import_secret_key(iopsim_zepc_service *s, uint32_t handle, const uint8_t *key, size_t length) {
    struct object *o = NULL;
    int32_t r = lookup(s, handle, &o);
    if (r != IOPSIM_ZEPC_OK) return r;
    if (secret_length(o->kind) == 0) return IOPSIM_ZEPC_WRONG_KIND;
    if (length != secret_length(o->kind)) return IOPSIM_ZEPC_BAD_LENGTH;
    /* Only a private key has a numeric range to meet, 1 to n-1; for the other two kinds any bytes
       of the right length will do. A refused value leaves the key already held in place. */
    if (o->kind == PRIVATE_KEY) {
        BN_CTX_start(s->bn);
        BIGNUM *d = BN_CTX_get(s->bn);
        if (!d || !BN_bin2bn(key, (int)length, d)) r = failed();
        else if (BN_is_zero(d) || BN_cmp(d, EC_GROUP_get0_order(s->group)) >= 0) r = IOPSIM_ZEPC_BAD_PRIVATE_KEY;
        BN_CTX_end(s->bn);
        if (r != IOPSIM_ZEPC_OK) return r;
    }
    memcpy(o->secret, key, length);
    o->loaded = 1;
    return IOPSIM_ZEPC_OK;
}

int32_t iopsim_zepc_export_secret_key(iopsim_zepc_service *s, uint32_t handle, uint8_t *out, size_t length) {
    struct object *o = NULL;
    int32_t r = lookup(s, handle, &o);
    if (r != IOPSIM_ZEPC_OK) return r;
    if (secret_length(o->kind) == 0) return IOPSIM_ZEPC_WRONG_KIND;
    if (!o->loaded) return IOPSIM_ZEPC_NO_KEY;
    if (length != secret_length(o->kind)) return IOPSIM_ZEPC_BAD_LENGTH;
    memcpy(out, o->secret, length);
    return IOPSIM_ZEPC_OK;
}

int32_t iopsim_zepc_import_public_key(iopsim_zepc_service *s, const uint8_t *key, size_t length, uint32_t handle) {
    struct object *o = NULL;
    int32_t r = lookup(s, handle, &o);
    if (r != IOPSIM_ZEPC_OK) return r;
    if (o->kind != PUBLIC_KEY) return IOPSIM_ZEPC_WRONG_KIND;
    if (length != IOPSIM_ZEPC_PUBLIC_KEY_SIZE) return IOPSIM_ZEPC_BAD_LENGTH;
    EC_POINT *p = EC_POINT_new(s->group);
    /* The point serves only as a check and is dropped. The object keeps the raw bytes, from which
       iopsim_zepc_compute_shared_key builds the point again. */
    r = p ? point_of(s, key, p) : failed();
    EC_POINT_free(p);
    if (r != IOPSIM_ZEPC_OK) return r;
    memcpy(o->pub, key, length);
    o->loaded = 1;
    return IOPSIM_ZEPC_OK;
}

int32_t iopsim_zepc_export_public_key(iopsim_zepc_service *s, uint8_t *out, size_t length, uint32_t handle) {
    struct object *o = NULL;
    int32_t r = lookup(s, handle, &o);
    if (r != IOPSIM_ZEPC_OK) return r;
    if (o->kind != PUBLIC_KEY && o->kind != KEY_PAIR) return IOPSIM_ZEPC_WRONG_KIND;
    if (!o->loaded) return IOPSIM_ZEPC_NO_KEY;
    if (length != IOPSIM_ZEPC_PUBLIC_KEY_SIZE) return IOPSIM_ZEPC_BAD_LENGTH;
    memcpy(out, o->pub, length);
    return IOPSIM_ZEPC_OK;
}

/* Cofactor ECDH: Z = x(h d Q) with h = 2; the key is SHA-1(Z). */
int32_t iopsim_zepc_compute_shared_key(iopsim_zepc_service *s, uint32_t private_side, uint32_t public_side,
                                       uint32_t result) {
    struct object *priv = NULL, *pub = NULL, *out = NULL;
    /* The operands are checked in argument order, so with several bad ones the first decides the
       result. Both sides may name the same key pair, while the result's kinds rule out its being
       one of the inputs. */
    int32_t r = lookup(s, private_side, &priv);
    if (r != IOPSIM_ZEPC_OK) return r;
    if (priv->kind != PRIVATE_KEY && priv->kind != KEY_PAIR) return IOPSIM_ZEPC_WRONG_KIND;
    if (!priv->loaded) return IOPSIM_ZEPC_NO_KEY;
    if ((r = lookup(s, public_side, &pub)) != IOPSIM_ZEPC_OK) return r;
    if (pub->kind != PUBLIC_KEY && pub->kind != KEY_PAIR) return IOPSIM_ZEPC_WRONG_KIND;
    if (!pub->loaded) return IOPSIM_ZEPC_NO_KEY;
    if ((r = lookup(s, result, &out)) != IOPSIM_ZEPC_OK) return r;
    if (out->kind != SHARED_KEY && out->kind != AES_KEY) return IOPSIM_ZEPC_WRONG_KIND;

    uint8_t z[COORDINATE], key[IOPSIM_ZEPC_SHARED_KEY_SIZE];
    EC_POINT *q = EC_POINT_new(s->group), *shared = EC_POINT_new(s->group);
    BN_CTX_start(s->bn);
    BIGNUM *k = BN_CTX_get(s->bn), *x = BN_CTX_get(s->bn);
    if (!q || !shared || !x) r = failed();
    if (r == IOPSIM_ZEPC_OK) r = point_of(s, pub->pub, q);
    /* The product h*d is deliberately not reduced mod n: Q may lie outside the subgroup of order
       n, where a reduced factor would give another point. */
    if (r == IOPSIM_ZEPC_OK && (!BN_bin2bn(priv->secret, COORDINATE, k) ||
                                !BN_mul(k, k, EC_GROUP_get0_cofactor(s->group), s->bn) ||
                                !EC_POINT_mul(s->group, shared, NULL, q, k, s->bn)))
        r = failed();
    /* A point of order 2 lies on the curve and passes point_of, but doubling it gives infinity,
       which has no x coordinate to hash. */
    if (r == IOPSIM_ZEPC_OK && EC_POINT_is_at_infinity(s->group, shared)) r = IOPSIM_ZEPC_SHARED_AT_INFINITY;
    if (r == IOPSIM_ZEPC_OK && (!EC_POINT_get_affine_coordinates(s->group, shared, x, NULL, s->bn) ||
                                BN_bn2binpad(x, z, COORDINATE) < 0))
        r = failed();
    if (r == IOPSIM_ZEPC_OK) r = digest(EVP_sha1(), z, sizeof z, key);
    if (r == IOPSIM_ZEPC_OK) {
        /* A shared-key object takes all 20 digest bytes, an AES object the first 16. */
        memcpy(out->secret, key, secret_length(out->kind));
        out->loaded = 1;
    }
    /* Ending the frame returns k to the pool with its value intact, so the private scalar is
       cleared first. A non-NULL x implies that k was obtained too. */
    if (x) BN_clear(k);
    BN_CTX_end(s->bn);
    EC_POINT_free(q);
    EC_POINT_free(shared);
    OPENSSL_cleanse(z, sizeof z);
    OPENSSL_cleanse(key, sizeof key);
    return r;
}

int32_t iopsim_zepc_encrypt(iopsim_zepc_service *s, uint32_t key_handle, uint8_t *iv, size_t iv_length,
                            const uint8_t *input, uint8_t *output, size_t length) {
    const uint8_t *key = NULL;
    int32_t r = aes_key_of(s, key_handle, &key);
    if (r != IOPSIM_ZEPC_OK) return r;
    /* The upper limit is there because aes_cbc passes the length to OpenSSL as an int. */
    if (iv_length != IOPSIM_ZEPC_IV_SIZE || length == 0 || length % 16 != 0 || length > 0x7FFFFFFF)
        return IOPSIM_ZEPC_BAD_LENGTH;
#ifdef EXAMPLE_HONOURS_IV
    const uint8_t *start = iv;
#else
    /* The defect: the chain carries on from the previous encryption, whatever IV was set. */
    const uint8_t *start = s->chain;
#endif
    if ((r = aes_cbc(s, 1, key, start, input, output, length)) != IOPSIM_ZEPC_OK) return r;
    /* The length is at least 16 here, so the offset cannot go below zero; for 48 bytes, the block
       copied is 32 to 47. */
    memcpy(s->chain, output + length - IOPSIM_ZEPC_IV_SIZE, IOPSIM_ZEPC_IV_SIZE);
    memcpy(iv, s->chain, IOPSIM_ZEPC_IV_SIZE);
    return IOPSIM_ZEPC_OK;
}

int32_t iopsim_zepc_generate_key_with_randoms(iopsim_zepc_service *s, uint32_t key_pair, const uint8_t *iv,
                                              size_t iv_length, const uint8_t *randoms, size_t randoms_length,
                                              uint32_t randoms_key) {
    struct object *o = NULL;
    int32_t r = lookup(s, key_pair, &o);
    if (r != IOPSIM_ZEPC_OK) return r;
    if (o->kind != KEY_PAIR) return IOPSIM_ZEPC_WRONG_KIND;
    if (iv_length != IOPSIM_ZEPC_IV_SIZE || randoms_length != IOPSIM_ZEPC_RANDOMS_SIZE) return IOPSIM_ZEPC_BAD_LENGTH;
    uint8_t secret[IOPSIM_ZEPC_PRIVATE_KEY_SIZE], pub[IOPSIM_ZEPC_PUBLIC_KEY_SIZE];
    BN_CTX_start(s->bn);
    BIGNUM *d = BN_CTX_get(s->bn);
    r = d ? scalar_from_randoms(s, iv, randoms, randoms_key, d) : failed();
    if (r == IOPSIM_ZEPC_OK && BN_bn2binpad(d, secret, sizeof secret) < 0) r = failed();
    if (r == IOPSIM_ZEPC_OK) r = public_of(s, d, pub);
    /* The scalar and its public point are stored together and only after both exist, so a failed
       call leaves the old pair usable and the halves always match. */
    if (r == IOPSIM_ZEPC_OK) {
        memcpy(o->secret, secret, sizeof secret);
        memcpy(o->pub, pub, sizeof pub);
        o->loaded = 1;
    }
    if (d) BN_clear(d);
    BN_CTX_end(s->bn);
    OPENSSL_cleanse(secret, sizeof secret);
    return r;
}

int32_t iopsim_zepc_generate_certificate_with_randoms(iopsim_zepc_service *s, uint32_t private_key,
                                                      const uint8_t *name, size_t name_length, uint8_t *certificate,
                                                      size_t certificate_length, const uint8_t *iv, size_t iv_length,
                                                      const uint8_t *randoms, size_t randoms_length,
                                                      uint32_t randoms_key) {
    struct object *o = NULL;
    int32_t r = lookup(s, private_key, &o);
    if (r != IOPSIM_ZEPC_OK) return r;
    if (o->kind != PRIVATE_KEY && o->kind != KEY_PAIR) return IOPSIM_ZEPC_WRONG_KIND;
    if (!o->loaded) return IOPSIM_ZEPC_NO_KEY;
    if (name_length != IOPSIM_ZEPC_NAME_SIZE || certificate_length != IOPSIM_ZEPC_CERTIFICATE_SIZE ||
        iv_length != IOPSIM_ZEPC_IV_SIZE || randoms_length != IOPSIM_ZEPC_RANDOMS_SIZE)
        return IOPSIM_ZEPC_BAD_LENGTH;

    /* 0-3 signature type, 4-63 r and s, 128-191 issuer, 192-195 key type, 196-259 name,
     * 260-263 key id, 264-323 public key; the rest zero. The signature covers 128-383. */
    uint8_t cert[IOPSIM_ZEPC_CERTIFICATE_SIZE] = {0}, hash[20];
    /* Big-endian, so the bytes are 00 01 00 02. */
    store_be32(cert, 0x00010002);
    /* A name shorter than 64 bytes leaves zeros behind it, from the array's initialiser. */
    memcpy(cert + 128, s->name, s->name_length);
    store_be32(cert + 192, 0x00000002);
    memcpy(cert + 196, name, name_length);
    BN_CTX_start(s->bn);
    BIGNUM *k = BN_CTX_get(s->bn), *d = BN_CTX_get(s->bn);
    /* The scalar becomes the signature's nonce k. The same randoms, IV and key give the same
       nonce, which makes the certificate reproducible. A bad randoms_key is also reported from
       here. */
    r = d ? scalar_from_randoms(s, iv, randoms, randoms_key, k) : failed();
    if (r == IOPSIM_ZEPC_OK && !BN_bin2bn(o->secret, COORDINATE, d)) r = failed();
    if (r == IOPSIM_ZEPC_OK) {
        /* A key pair already stores its public point; a lone private key has none, so it is
           computed from d. */
        if (o->kind == KEY_PAIR) memcpy(cert + 264, o->pub, IOPSIM_ZEPC_PUBLIC_KEY_SIZE);
        else r = public_of(s, d, cert + 264);
    }
    if (r == IOPSIM_ZEPC_OK) r = digest(EVP_sha1(), cert + 264, IOPSIM_ZEPC_PUBLIC_KEY_SIZE, hash);
    if (r == IOPSIM_ZEPC_OK) {
        /* The key id is the first 4 bytes of the public key's SHA-1. It must be in place before
           the next digest, which covers it, and that digest then reuses the hash buffer. */
        memcpy(cert + 260, hash, 4);
        r = digest(EVP_sha1(), cert + 128, sizeof cert - 128, hash);
    }
    /* The signature goes to bytes 4 to 63, outside the hashed range, so writing it does not change
       what was signed. */
    if (r == IOPSIM_ZEPC_OK) r = sign(s, d, k, hash, sizeof hash, cert + 4);
    /* The caller's buffer is touched only here, after every step has succeeded. */
    if (r == IOPSIM_ZEPC_OK) memcpy(certificate, cert, sizeof cert);
    /* Both the nonce and the private key are cleared before they return to the pool, as either one
       would reveal the key alongside the signature. */
    if (d) {
        BN_clear(k);
        BN_clear(d);
    }
    BN_CTX_end(s->bn);
    return r;
}
