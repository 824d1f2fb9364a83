/* iopsim's crypto-service interface: what a shared library implements so that
 * `iopsim --service LIB.so` runs the application against it instead of the board's own service.
 * docs/crypto-service.md is the contract every operation follows; this header is all a library
 * needs (plain C, no other header of iopsim's). */
#ifndef IOPSIM_ZEPC_SERVICE_H
#define IOPSIM_ZEPC_SERVICE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The interface this header describes. iopsim refuses a library whose
 * iopsim_zepc_interface_version() gives another number. */
#define IOPSIM_ZEPC_INTERFACE_VERSION 1u

/* Results of the operations: the contract's set. Any other value, and IOPSIM_ZEPC_BAD_ADDRESS
 * (only the board's gate sees addresses), is a breach of the contract that iopsim reports. */
enum {
    IOPSIM_ZEPC_OK = 0,
    IOPSIM_ZEPC_UNKNOWN_KIND = -1001,       /* CreateObject: (type, subtype) is none of the five kinds */
    IOPSIM_ZEPC_TABLE_FULL = -1002,         /* CreateObject: no room for another object */
    IOPSIM_ZEPC_BAD_HANDLE = -1003,         /* the handle names no live object */
    IOPSIM_ZEPC_WRONG_KIND = -1004,         /* the object's kind is not one the operation takes there */
    IOPSIM_ZEPC_NO_KEY = -1005,             /* the object was created but holds no key yet */
    IOPSIM_ZEPC_RESERVED_HANDLE = -1006,    /* handle 4 where it would be deleted, imported, exported or changed */
    IOPSIM_ZEPC_BAD_LENGTH = -1007,         /* a buffer of the wrong size; Encrypt: 0 or not a multiple of 16 */
    IOPSIM_ZEPC_BAD_PRIVATE_KEY = -1008,    /* a private key outside 1 <= d < n */
    IOPSIM_ZEPC_BAD_PUBLIC_KEY = -1009,     /* a public key off the curve, or a coordinate over 233 bits */
    IOPSIM_ZEPC_SHARED_AT_INFINITY = -1010, /* the shared point is the point at infinity */
    IOPSIM_ZEPC_BAD_ADDRESS = -1011,        /* the gate's alone: a buffer outside RAM */
    IOPSIM_ZEPC_INTERNAL = -1012            /* the implementation failed on its own (out of memory) */
};

/* The board's own AES-128 key, never created or deleted (see the contract's "Handle 4"). */
#define IOPSIM_ZEPC_BOARD_KEY_HANDLE 4u

/* Buffer sizes of the contract, in bytes. */
#define IOPSIM_ZEPC_PRIVATE_KEY_SIZE 30u
#define IOPSIM_ZEPC_PUBLIC_KEY_SIZE 60u /* X then Y */
#define IOPSIM_ZEPC_SHARED_KEY_SIZE 20u
#define IOPSIM_ZEPC_AES_KEY_SIZE 16u
#define IOPSIM_ZEPC_IV_SIZE 16u
#define IOPSIM_ZEPC_RANDOMS_SIZE 256u
#define IOPSIM_ZEPC_NAME_SIZE 64u
#define IOPSIM_ZEPC_CERTIFICATE_SIZE 384u

/* One instance of the service: the implementation defines the struct. iopsim creates one per
 * board and destroys it at the board's end. Calls on one instance come from one thread at a time;
 * instances of different boards are called from different threads at once, so whatever they
 * share must be safe for that (the simplest: share nothing). */
typedef struct iopsim_zepc_service iopsim_zepc_service;

/* What a board gives its instance. Valid only during iopsim_zepc_create: copy what is kept. */
typedef struct iopsim_zepc_board {
    uint64_t seed;    /* handle 4's key derives from it */
    const char *name; /* NUL-terminated: the certificates' issuer, at most 64 bytes used */
} iopsim_zepc_board;

#if defined(__GNUC__)
#define IOPSIM_ZEPC_EXPORT __attribute__((visibility("default")))
#else
#define IOPSIM_ZEPC_EXPORT
#endif

/* Every function below is an entry point the library must export; iopsim looks each one up
 * before the board's first instruction and refuses a library that lacks any.
 *
 * Buffers: every pointer comes with its length and points to host memory of exactly that many
 * bytes, already range-checked and copied out of the guest by the board. An operation writes only
 * to its output buffers, never past their ends, and on any result but IOPSIM_ZEPC_OK writes
 * nothing at all (the board copies outputs back only on success, and reports a breach).
 * Input and output buffers never overlap. No function may throw or longjmp out. */

/* IOPSIM_ZEPC_INTERFACE_VERSION, as the library was built. */
IOPSIM_ZEPC_EXPORT uint32_t iopsim_zepc_interface_version(void);

/* A new instance for one board, or NULL when it cannot be made (the board then does not start). */
IOPSIM_ZEPC_EXPORT iopsim_zepc_service *iopsim_zepc_create(const iopsim_zepc_board *board);
IOPSIM_ZEPC_EXPORT void iopsim_zepc_destroy(iopsim_zepc_service *service);

/* Objects created and not yet deleted (handle 4 not counted): the leak accounting. At the end of a
 * run the board compares it with the objects the application holds. */
IOPSIM_ZEPC_EXPORT uint32_t iopsim_zepc_live_objects(const iopsim_zepc_service *service);

/* For traces and for the gate's buffer sizes: 1 with the object's kind and whether it holds a key
 * when the handle names a live object, 0 otherwise. Never asked about handle 4. */
IOPSIM_ZEPC_EXPORT int iopsim_zepc_object_info(const iopsim_zepc_service *service, uint32_t handle,
                                               uint32_t *type, uint32_t *subtype, int *loaded);

/* The operations, in the contract's argument order. */
IOPSIM_ZEPC_EXPORT int32_t iopsim_zepc_create_object(iopsim_zepc_service *service, uint32_t type,
                                                     uint32_t subtype, uint32_t *handle);
IOPSIM_ZEPC_EXPORT int32_t iopsim_zepc_delete_object(iopsim_zepc_service *service, uint32_t handle);
/* The key's length is the kind's (30, 20 or 16); for a handle that names no such object the board
 * passes an empty buffer and returns the refusal given. */
IOPSIM_ZEPC_EXPORT int32_t iopsim_zepc_import_secret_key(iopsim_zepc_service *service, uint32_t handle,
                                                         const uint8_t *key, size_t key_length);
IOPSIM_ZEPC_EXPORT int32_t iopsim_zepc_export_secret_key(iopsim_zepc_service *service, uint32_t handle,
                                                         uint8_t *out, size_t out_length);
IOPSIM_ZEPC_EXPORT int32_t iopsim_zepc_import_public_key(iopsim_zepc_service *service, const uint8_t *key,
                                                         size_t key_length, uint32_t handle);
IOPSIM_ZEPC_EXPORT int32_t iopsim_zepc_export_public_key(iopsim_zepc_service *service, uint8_t *out,
                                                         size_t out_length, uint32_t handle);
IOPSIM_ZEPC_EXPORT int32_t iopsim_zepc_compute_shared_key(iopsim_zepc_service *service, uint32_t private_side,
                                                          uint32_t public_side, uint32_t result);
/* AES-128-CBC of length bytes; iv (16 bytes) is read first and holds the last ciphertext block on
 * success. */
IOPSIM_ZEPC_EXPORT int32_t iopsim_zepc_encrypt(iopsim_zepc_service *service, uint32_t key, uint8_t *iv,
                                               size_t iv_length, const uint8_t *input, uint8_t *output,
                                               size_t length);
IOPSIM_ZEPC_EXPORT int32_t iopsim_zepc_generate_key_with_randoms(iopsim_zepc_service *service, uint32_t key_pair,
                                                                 const uint8_t *iv, size_t iv_length,
                                                                 const uint8_t *randoms, size_t randoms_length,
                                                                 uint32_t randoms_key);
IOPSIM_ZEPC_EXPORT int32_t iopsim_zepc_generate_certificate_with_randoms(
    iopsim_zepc_service *service, uint32_t private_key, const uint8_t *name, size_t name_length,
    uint8_t *certificate, size_t certificate_length, const uint8_t *iv, size_t iv_length, const uint8_t *randoms,
    size_t randoms_length, uint32_t randoms_key);

#ifdef __cplusplus
}
#endif

#endif
