/*
 * Four calls of the memory helpers into low RAM, for comparing the board's trace of the range
 * 0x00000000-0x017FFFFF. Low RAM starts zeroed and nothing else here touches it; the sources
 * are in application RAM, so their loads are not in that trace. The driver must check that the
 * trace of the low range is exactly these 32-bit accesses, in this order, and nothing else (no
 * 8- or 16-bit access, no bus fault), and that the console ends with "exit(0) called":
 *
 *   memset(0x100, 0xA5, 7): one word, then three read-modify-write cycles on 0x104
 *     store 0x00000100 a5a5a5a5
 *     load  0x00000104 00000000   store 0x00000104 a5000000
 *     load  0x00000104 a5000000   store 0x00000104 a5a50000
 *     load  0x00000104 a5a50000   store 0x00000104 a5a5a500
 *   memcpy(0x017FFFF8, aligned 11 22 33 44 55 66 77 88, 8): two words, no tail
 *     store 0x017ffff8 11223344
 *     store 0x017ffffc 55667788
 *   memcpy(0x017FFFF6, b0 b1 b2 b3 b4 b5 b6 b7, 8): no word phase, eight read-modify-write cycles
 *     load  0x017ffff4 00000000   store 0x017ffff4 0000b000
 *     load  0x017ffff4 0000b000   store 0x017ffff4 0000b0b1
 *     load  0x017ffff8 11223344   store 0x017ffff8 b2223344
 *     load  0x017ffff8 b2223344   store 0x017ffff8 b2b33344
 *     load  0x017ffff8 b2b33344   store 0x017ffff8 b2b3b444
 *     load  0x017ffff8 b2b3b444   store 0x017ffff8 b2b3b4b5
 *     load  0x017ffffc 55667788   store 0x017ffffc b6667788
 *     load  0x017ffffc b6667788   store 0x017ffffc b6b77788
 *   memcpy(0x200, unaligned c1 c2 c3 c4 c5, 5): aligned destination, no word phase
 *     load  0x00000200 00000000   store 0x00000200 c1000000
 *     load  0x00000200 c1000000   store 0x00000200 c1c20000
 *     load  0x00000200 c1c20000   store 0x00000200 c1c2c300
 *     load  0x00000200 c1c2c300   store 0x00000200 c1c2c3c4
 *     load  0x00000204 00000000   store 0x00000204 c5000000
 */
#include <stdint.h>
#include "runtime/exit.h"
#include "runtime/mem.h"

namespace {

alignas(4) const uint8_t kWords[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
alignas(4) const uint8_t kBytes[8] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7};
alignas(4) const uint8_t kUnaligned[8] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7};

void *at(uint32_t addr) { return reinterpret_cast<void *>(addr); }

}  // namespace

extern "C" int main(uint32_t)
{
    memset(at(0x100), 0xA5, 7);
    memcpy(at(0x017FFFF8), kWords, 8);
    memcpy(at(0x017FFFF6), kBytes, 8);
    memcpy(at(0x200), kUnaligned + 1, 5);
    exit(0);
}
