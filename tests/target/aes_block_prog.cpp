/*
 * Cost of software AES on the board: decrypts one 16-byte block through aesBlockDecrypt 100 times
 * (AES-128, CBC), then exits. Run with `iopsim --count aesBlockDecrypt` to get the instructions
 * per block. Console: "aes block: done\n" then "exit(0) called\n".
 */
#include <stdint.h>

#include "aes/aes_api.h"
#include "runtime/exit.h"
#include "runtime/printf.h"

alignas(4) static uint8_t block[16];
alignas(4) static uint8_t out[16];

extern "C" int main(uint32_t)
{
    static const uint8_t key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                    0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    aesKeyInstance k;
    aesCipherInstance c;
    aesMakeKey(&k, 1, 128, key);
    aesCipherInit(&c, 2, nullptr);
    for (int i = 0; i < 100; ++i) aesBlockDecrypt(&c, &k, block, 128, out);
    printf("aes block: done\n");
    exit(0);
}
