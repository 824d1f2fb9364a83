/*
 * The test application: an endless loop of passes, each running the imported-keys check and
 * the generated-keys check against the kernel's crypto service. A failing tested call ends the
 * application for good; a failed comparison prints a FAIL line and the pass goes on.
 */
#include <stdint.h>

#include "aes/aes.h"
#include "app/patterns.h"
#include "board/gpio.h"
#include "runtime/exit.h"
#include "runtime/mem.h"
#include "runtime/printf.h"
#include "sys/zep.h"

extern "C" {

alignas(8) uint8_t _initStack[8192];
// Must match the size of _initStack. The explicit extern is needed because a const object at
// namespace scope otherwise has internal linkage, even inside an extern "C" block.
extern const uint32_t _initStackSize = 8192;
extern const uint32_t _initPriority = 10;

// Buffers of the generated-keys check.
alignas(256) uint8_t data[256];
alignas(256) uint8_t aesKey[32];
alignas(256) uint8_t iv[256];
alignas(256) uint8_t dataout1[256];
alignas(256) uint8_t dataout2[256];
alignas(256) uint8_t dataDec1[256];
alignas(256) uint8_t dataDec2[256];

// The known answer, held as bytes in memory order so the comparison does not depend on byte order.
alignas(4) uint8_t answer[4] = {kKnownAnswer[0], kKnownAnswer[1], kKnownAnswer[2], kKnownAnswer[3]};

int32_t createEncryptedRandomsKeyGen(zepcHandle keyHandle, uint8_t *ivBuf, uint8_t *randoms, uint32_t length);
void notifyPPC(void);
int32_t doKeyGenTest(void);
int main(uint32_t);
}

// Buffers of the imported-keys check.
alignas(64) static uint8_t randBuffer[256];
alignas(64) static uint8_t ivData[16];
alignas(64) static uint8_t appcert[384];

namespace {

// Handles created earlier in the pass are not deleted on this path; the application simply exits.
[[noreturn]] void zepcCallFailed() {
    printf("FAIL: error in ZEPC call\n");
    exit(-1);
}

// Any nonzero result counts as failure, positive values included.
inline void check(int32_t result) {
    if (result != 0) zepcCallFailed();
}

// may_alias allows word stores into byte buffers without breaking the compiler's aliasing
// assumptions.
typedef uint32_t __attribute__((may_alias)) patternWord;

// Fills dst[0..n) with byteAt(i). Aligned runs go a word at a time: every store is dear on the
// board, and these fills run before each of a pass's forty generations.
template <typename ByteAt>
void fillPattern(uint8_t *dst, uint32_t n, ByteAt byteAt) {
    // The word path puts byteAt(i) in the top byte, which is the lowest address on a big-endian
    // processor. For randomByte the first word is 0x03080D12, bytes 3, 8, 13 and 18. An unaligned
    // dst skips that path.
    uint32_t i = 0;
    if ((reinterpret_cast<uintptr_t>(dst) & 3) == 0)
        for (; i + 4 <= n; i += 4)
            *reinterpret_cast<patternWord *>(dst + i) = uint32_t(byteAt(i)) << 24 | uint32_t(byteAt(i + 1)) << 16 |
                                                        uint32_t(byteAt(i + 2)) << 8 | byteAt(i + 3);
    // Finishes up to three trailing bytes, or fills the whole buffer when dst is unaligned, as i
    // is then still 0.
    for (; i < n; ++i) dst[i] = byteAt(i);
}

void fillIvData(uint8_t *ivBuf) { fillPattern(ivBuf, 16, ivDataByte); }

// Called again before each test encryption, so both start from the same IV whatever the previous
// call left in the buffer.
void fillTestIv() {
    for (uint32_t i = 0; i < 16; ++i) iv[i] = testIvByte(i);
}

// Checks that two parties reach the same secret: each private key is combined with the other
// side's public key, and the two 20-byte results must match. The public keys are taken from
// certificates generated with the private keys.
void importedKeysCheck() {
    uint8_t privKey1[30], privKey2[30], certName[64], sharedKey1[20], sharedKey2[20];
    zepcHandle privHandle1, privHandle2, pubHandle1, pubHandle2, sharedHandle1, sharedHandle2;

    for (int32_t iter = 0; iter < 10; ++iter) {
        check(ZEPC_CreateObject(&privHandle1, 0, 4));
        check(ZEPC_CreateObject(&privHandle2, 0, 4));
        for (uint32_t i = 0; i < 30; ++i) {
            // The first key changes with iter while the second stays fixed, so each of the ten
            // iterations tests a different pair. Byte 1 of the first key is 0x12 for iter 0 and
            // 0x15 for iter 1.
            privKey1[i] = privKey1Byte(i, uint32_t(iter));
            privKey2[i] = privKey2Byte(i);
        }
        check(ZEPC_ImportSecretKey(privHandle1, 0, 0, 0, 0, 0, privKey1));
        check(ZEPC_ImportSecretKey(privHandle2, 0, 0, 0, 0, 0, privKey2));

        memset(certName, 0, sizeof certName);
        // Copies the 11 characters and their terminator; the memset before it makes the rest of
        // the 64 bytes zero.
        memcpy(certName, "APP00000001", 12);

        // Run before every generation because it rebuilds both randBuffer and ivData. Handle 4
        // encrypts the randoms here and is passed again to the generating call.
        check(createEncryptedRandomsKeyGen(4, ivData, randBuffer, 256));
        const int32_t err = ZEPC_GenerateCertificateWithRandoms(privHandle1, certName, appcert, ivData, randBuffer, 4);
        // Printed before the check so that a failing code reaches the log before the application
        // exits.
        printf("after gen cert err = %d\n", err);
        check(err);
        check(ZEPC_CreateObject(&pubHandle1, 1, 4));
        // The public key must be imported now, because the second certificate is written over the
        // same appcert buffer.
        check(ZEPC_ImportPublicKey(appcert + 264, 0, pubHandle1));

        check(createEncryptedRandomsKeyGen(4, ivData, randBuffer, 256));
        check(ZEPC_GenerateCertificateWithRandoms(privHandle2, certName, appcert, ivData, randBuffer, 4));
        check(ZEPC_CreateObject(&pubHandle2, 1, 4));
        check(ZEPC_ImportPublicKey(appcert + 264, 0, pubHandle2));

        check(ZEPC_CreateObject(&sharedHandle1, 0, 1));
        check(ZEPC_CreateObject(&sharedHandle2, 0, 1));
        check(ZEPC_ComputeSharedKey(privHandle1, pubHandle2, sharedHandle1));
        check(ZEPC_ComputeSharedKey(privHandle2, pubHandle1, sharedHandle2));
        check(ZEPC_ExportSecretKey(sharedHandle1, 0, 0, 0, 0, 0, sharedKey1));
        check(ZEPC_ExportSecretKey(sharedHandle2, 0, 0, 0, 0, 0, sharedKey2));

        if (memcmp(sharedKey1, sharedKey2, 20) == 0)
            printf("Shared key computation, imported keys, PASS, iter = %d\n", iter);
        else
            printf("Shared key computation, imported keys FAIL, iter = %d\n", iter);

        // Reached after a mismatch as well, so each iteration releases its six objects before the
        // next creates new ones.
        ZEPC_DeleteObject(privHandle1);
        ZEPC_DeleteObject(privHandle2);
        ZEPC_DeleteObject(pubHandle1);
        ZEPC_DeleteObject(pubHandle2);
        ZEPC_DeleteObject(sharedHandle1);
        ZEPC_DeleteObject(sharedHandle2);
    }
}

// Encrypts one block twice with the same key and IV after generating key pairs and deriving shared
// keys. The PASS or FAIL line depends on those two ciphertexts agreeing; the derived keys
// themselves are not compared.
void generatedKeysCheck() {
    zepcHandle aesHandle = 0, keyPairHandle1, keyPairHandle2, derivedHandle1, derivedHandle2;
    uint8_t pubKey1[60], pubKey2[60];

    for (uint32_t i = 0; i < 160; ++i) data[i] = plainByte(i);
    // The order matters: invalidating before the flush could discard the freshly written pattern
    // while it was still only in the cache.
    ZEP_FlushDCache(data, 160);
    ZEP_InvalidateDCache(data, 160);
    for (uint32_t i = 0; i < 16; ++i) aesKey[i] = testKeyByte(i);
    ZEPC_CreateObject(&aesHandle, 0, 0);
    ZEPC_ImportSecretKey(aesHandle, 0, 0, 0, 0, 0, aesKey);

    for (int32_t iter = 0; iter < 10; ++iter) {
        check(ZEPC_CreateObject(&keyPairHandle1, 2, 4));
        check(createEncryptedRandomsKeyGen(4, ivData, randBuffer, 256));
        check(ZEPC_GenerateKeyWithRandoms(keyPairHandle1, ivData, randBuffer, 4));
        check(ZEPC_ExportPublicKey(pubKey1, 0, keyPairHandle1));
        check(ZEPC_CreateObject(&keyPairHandle2, 2, 4));
        check(createEncryptedRandomsKeyGen(4, ivData, randBuffer, 256));
        check(ZEPC_GenerateKeyWithRandoms(keyPairHandle2, ivData, randBuffer, 4));
        check(ZEPC_ExportPublicKey(pubKey2, 0, keyPairHandle2));
        check(ZEPC_CreateObject(&derivedHandle1, 0, 0));
        check(ZEPC_CreateObject(&derivedHandle2, 0, 0));
        // Each key pair handle serves twice, as the private side in one call and as the peer's
        // public side in the other.
        check(ZEPC_ComputeSharedKey(keyPairHandle1, keyPairHandle2, derivedHandle1));
        check(ZEPC_ComputeSharedKey(keyPairHandle2, keyPairHandle1, derivedHandle2));

        fillTestIv();
        // The expected first bytes are 1d c3 4d d0. A difference lights the LEDs through notifyPPC
        // but does not end the pass by itself.
        const int32_t first = ZEPC_Encrypt(aesHandle, iv, data, 16, dataout1);
        // The known answer is compared before the encryption's result is tested.
        if (memcmp(dataout1, answer, 4) != 0) notifyPPC();
        check(first);
        fillTestIv();
        check(ZEPC_Encrypt(aesHandle, iv, data, 16, dataout2));

        // Deleted before the comparison because the passing branch leaves the iteration with
        // continue.
        ZEPC_DeleteObject(keyPairHandle1);
        ZEPC_DeleteObject(keyPairHandle2);
        ZEPC_DeleteObject(derivedHandle1);
        ZEPC_DeleteObject(derivedHandle2);

        // Only the first four ciphertext bytes decide the verdict; a mismatch prints all sixteen.
        if (memcmp(dataout1, dataout2, 4) == 0) {
            printf("Shared key computation PASS, generated keys, iter = %d\n", iter);
            continue;
        }
        printf("Shared key computation FAIL, generated keys, iter = %d\n", iter);
        // Decrypts both ciphertexts in software, independently of the crypto service. A last
        // column that differs from the plaintext in the first shows which encryption went wrong.
        // One IV fill serves both calls because aes_SwDecrypt only reads it.
        fillTestIv();
        aes_SwDecrypt(aesKey, iv, dataout1, 16, dataDec1);
        aes_SwDecrypt(aesKey, iv, dataout2, 16, dataDec2);
        for (uint32_t i = 0; i < 16; ++i)
            printf("%02x %02x %02x %02x %02x\n", data[i], dataout1[i], dataout2[i], dataDec1[i], dataDec2[i]);
    }
    // This key is created once before the loop and used by all ten iterations, so it is released
    // only here.
    ZEPC_DeleteObject(aesHandle);
}

}  // namespace

// Fills randoms with a fixed pattern and encrypts it in place under keyHandle, so repeated calls
// start from identical input. A nonzero service result is passed back for the caller's check.
int32_t createEncryptedRandomsKeyGen(zepcHandle keyHandle, uint8_t *ivBuf, uint8_t *randoms, uint32_t length) {
    fillPattern(randoms, length, randomByte);
    fillIvData(ivBuf);
    const int32_t result = ZEPC_Encrypt(keyHandle, ivBuf, randoms, length, randoms);
    if (result != 0) return result;
    // Restores the starting IV, so the caller passes on the IV that belongs to the encrypted
    // randoms even if the encryption changed ivBuf.
    fillIvData(ivBuf);
    return 0;
}

void notifyPPC(void) {
    // 255 sets all eight LED lines; outputLed shifts it to 0xFF0000.
    outputLed(255);
    printf("PPC fail\n");
}

// A return means both checks ran to the end, not that every comparison matched: mismatches are
// only printed, while failed calls caught by check exit from inside.
int32_t doKeyGenTest(void) {
    importedKeysCheck();
    generatedKeysCheck();
    return 0;
}

int main(uint32_t) {
    for (;;) doKeyGenTest();
}
