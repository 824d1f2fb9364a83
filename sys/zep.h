/*
 * Declarations of the kernel's trap stubs. The services the application calls have their
 * real parameter lists; every other stub takes whatever its caller passes.
 */
#pragma once
#include <stdint.h>

/* A plain alias, so the compiler does not tell a handle from any other 32-bit argument. */
typedef uint32_t zepcHandle;

extern "C" {
int32_t ZEP_SetThreadPriority(uint32_t thread, uint32_t priority);
int32_t ZEP_InvalidateDCache(void *start, uint32_t length);
int32_t ZEP_FlushDCache(void *start, uint32_t length);

int32_t ZEPC_CreateObject(zepcHandle *handle, uint32_t type, uint32_t subtype);
int32_t ZEPC_DeleteObject(zepcHandle handle);
/* Seven arguments: by the ARM calling convention handle and a1 to a3 travel in r0 to r3, and a4,
   a5 and key on the caller's stack, which the stub leaves as it is. */
int32_t ZEPC_ImportSecretKey(zepcHandle handle, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                             uint32_t a5, const uint8_t *key);
int32_t ZEPC_ExportSecretKey(zepcHandle handle, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                             uint32_t a5, uint8_t *key);
int32_t ZEPC_ImportPublicKey(const uint8_t *key, uint32_t a1, zepcHandle handle);
int32_t ZEPC_ExportPublicKey(uint8_t *key, uint32_t a1, zepcHandle handle);
int32_t ZEPC_ComputeSharedKey(zepcHandle privateSide, zepcHandle publicSide, zepcHandle result);
/* iv is not const here, unlike in the calls below, so don't count on the buffer keeping its value. */
int32_t ZEPC_Encrypt(zepcHandle key, uint8_t *iv, const uint8_t *input, uint32_t length,
                     uint8_t *output);
int32_t ZEPC_GenerateKeyWithRandoms(zepcHandle keyPair, const uint8_t *iv, const uint8_t *randoms,
                                    zepcHandle randomsKey);
int32_t ZEPC_GenerateCertificateWithRandoms(zepcHandle privateKey, const uint8_t *name,
                                            uint8_t *certificate, const uint8_t *iv,
                                            const uint8_t *randoms, zepcHandle randomsKey);

/* The words field of a table entry picks one of these by token pasting, so it must be a bare digit
   from 0 to 7. With 0 the entry becomes int32_t name(...); with 4 it becomes nothing, and the
   service needs its own prototype above. */
#define ZEP_DECLARE_0(name) int32_t name(...);
#define ZEP_DECLARE_1(name)
#define ZEP_DECLARE_2(name)
#define ZEP_DECLARE_3(name)
#define ZEP_DECLARE_4(name)
#define ZEP_DECLARE_5(name)
#define ZEP_DECLARE_6(name)
#define ZEP_DECLARE_7(name)
#define SERVICE(num, name, words) ZEP_DECLARE_##words(name)
#include "sys/services.def"
#undef SERVICE
}
