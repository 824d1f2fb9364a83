/*
 * Eleven calls of the memory helpers into low RAM and the page of ordinary RAM just above it, for
 * comparing the board's trace of 0x00000000-0x01800FFF (region "lowram"). That memory starts
 * zeroed and nothing else here touches it; the sources are in application RAM, so their loads
 * are not in that trace. Before each call the program hands the call's name to the host with
 * SYS_WRITE0 ("memset 0x100 7\n" and so on), so the driver can split the trace at those events
 * and name the step that differs. The trace of each step must be exactly the accesses below, in
 * this order (w4: 32-bit, w1: 8-bit), no bus fault may occur, and the console ends with
 * "exit(0) called":
 *
 *   memset(0x100, 0xA5, 7): one word, then three read-modify-write cycles on 0x104
 *     store 0x00000100 w4 a5a5a5a5
 *     load  0x00000104 w4 00000000   store 0x00000104 w4 a5000000
 *     load  0x00000104 w4 a5000000   store 0x00000104 w4 a5a50000
 *     load  0x00000104 w4 a5a50000   store 0x00000104 w4 a5a5a500
 *   memcpy(0x017FFFF8, aligned 11 22 33 44 55 66 77 88, 8): two words, no tail
 *     store 0x017ffff8 w4 11223344
 *     store 0x017ffffc w4 55667788
 *   memcpy(0x017FFFF6, b0 b1 b2 b3 b4 b5 b6 b7, 8): no word phase, eight read-modify-write cycles
 *     load  0x017ffff4 w4 00000000   store 0x017ffff4 w4 0000b000
 *     load  0x017ffff4 w4 0000b000   store 0x017ffff4 w4 0000b0b1
 *     load  0x017ffff8 w4 11223344   store 0x017ffff8 w4 b2223344
 *     load  0x017ffff8 w4 b2223344   store 0x017ffff8 w4 b2b33344
 *     load  0x017ffff8 w4 b2b33344   store 0x017ffff8 w4 b2b3b444
 *     load  0x017ffff8 w4 b2b3b444   store 0x017ffff8 w4 b2b3b4b5
 *     load  0x017ffffc w4 55667788   store 0x017ffffc w4 b6667788
 *     load  0x017ffffc w4 b6667788   store 0x017ffffc w4 b6b77788
 *   memcpy(0x200, unaligned c1 c2 c3 c4 c5, 5): aligned destination, no word phase
 *     load  0x00000200 w4 00000000   store 0x00000200 w4 c1000000
 *     load  0x00000200 w4 c1000000   store 0x00000200 w4 c1c20000
 *     load  0x00000200 w4 c1c20000   store 0x00000200 w4 c1c2c300
 *     load  0x00000200 w4 c1c2c300   store 0x00000200 w4 c1c2c3c4
 *     load  0x00000204 w4 00000000   store 0x00000204 w4 c5000000
 *   memcpy(0x017FFFFE, d0 d1 d2 d3 d4 d5 d6 d7, 8): the destination starts in the range, so all
 *   eight bytes go by read-modify-write, the six above the bound included
 *     load  0x017ffffc w4 b6b77788   store 0x017ffffc w4 b6b7d088
 *     load  0x017ffffc w4 b6b7d088   store 0x017ffffc w4 b6b7d0d1
 *     load  0x01800000 w4 00000000   store 0x01800000 w4 d2000000
 *     load  0x01800000 w4 d2000000   store 0x01800000 w4 d2d30000
 *     load  0x01800000 w4 d2d30000   store 0x01800000 w4 d2d3d400
 *     load  0x01800000 w4 d2d3d400   store 0x01800000 w4 d2d3d4d5
 *     load  0x01800004 w4 00000000   store 0x01800004 w4 d6000000
 *     load  0x01800004 w4 d6000000   store 0x01800004 w4 d6d70000
 *   memcpy(0x017FFFFC, aligned 11 22 33 44 55 66 77 88, 8): two whole words across the bound
 *     store 0x017ffffc w4 11223344
 *     store 0x01800000 w4 55667788
 *   memcpy(0x01800000, aligned e0 e1 e2 e3 e4 e5, 6): above the bound, one word, two byte stores
 *     store 0x01800000 w4 e0e1e2e3
 *     store 0x01800004 w1 000000e4
 *     store 0x01800005 w1 000000e5
 *   memset(0x01800010, 0x5A, 9): above the bound, two words, one byte store
 *     store 0x01800010 w4 5a5a5a5a
 *     store 0x01800014 w4 5a5a5a5a
 *     store 0x01800018 w1 0000005a
 *   memcpy(0x017FFFFF, e6 e7, 2): the range's last byte, then the first byte above it
 *     load  0x017ffffc w4 11223344   store 0x017ffffc w4 112233e6
 *     load  0x01800000 w4 e0e1e2e3   store 0x01800000 w4 e7e1e2e3
 *   memset(0x017FFFFF, 0x3C, 2): the same two bytes
 *     load  0x017ffffc w4 112233e6   store 0x017ffffc w4 1122333c
 *     load  0x01800000 w4 e7e1e2e3   store 0x01800000 w4 3ce1e2e3
 *   memset(0x300, 0x77, 8): two whole words, no tail
 *     store 0x00000300 w4 77777777
 *     store 0x00000304 w4 77777777
 */
#include <stdint.h>
#include "runtime/exit.h"
#include "runtime/mem.h"
#include "runtime/vio.h"

namespace {

alignas(4) const uint8_t kWords[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
alignas(4) const uint8_t kBytes[8] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7};
alignas(4) const uint8_t kUnaligned[8] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7};
alignas(4) const uint8_t kAcross[8] = {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7};
alignas(4) const uint8_t kAbove[8] = {0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7};

void *at(uint32_t addr) { return reinterpret_cast<void *>(addr); }
void step(const char *name) { __sys_write0(reinterpret_cast<uintptr_t>(name)); }

}  // namespace

extern "C" int main(uint32_t)
{
    step("memset 0x100 7\n");
    memset(at(0x100), 0xA5, 7);
    step("memcpy 0x017ffff8 8\n");
    memcpy(at(0x017FFFF8), kWords, 8);
    step("memcpy 0x017ffff6 8\n");
    memcpy(at(0x017FFFF6), kBytes, 8);
    step("memcpy 0x200 5\n");
    memcpy(at(0x200), kUnaligned + 1, 5);
    step("memcpy 0x017ffffe 8\n");
    memcpy(at(0x017FFFFE), kAcross, 8);
    step("memcpy 0x017ffffc 8\n");
    memcpy(at(0x017FFFFC), kWords, 8);
    step("memcpy 0x01800000 6\n");
    memcpy(at(0x01800000), kAbove, 6);
    step("memset 0x01800010 9\n");
    memset(at(0x01800010), 0x5A, 9);
    step("memcpy 0x017fffff 2\n");
    memcpy(at(0x017FFFFF), kAbove + 6, 2);
    step("memset 0x017fffff 2\n");
    memset(at(0x017FFFFF), 0x3C, 2);
    step("memset 0x300 8\n");
    memset(at(0x300), 0x77, 8);
    exit(0);
}
