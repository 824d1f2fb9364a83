/*
 * memcmp, memcpy and memset, checked from the guest: results, the bytes they write and the bytes
 * they must leave alone, in application RAM (byte stores) and in low RAM (word read-modify-write).
 * Prints one line per failing case, then "mem: N failures" and exits with N.
 *
 * Reads and writes that must not happen are caught by the board: a block of n = 0 lies at an
 * unmapped address, and memcmp's blocks end at the last byte of application RAM.
 *
 * The copies across the bound of the word-write range (to 0x017FFFFE, 0x017FFFFC and 0x01800000,
 * into the page of ordinary RAM above it) are checked access by access in mem_trace_prog; here
 * the copies end inside low RAM (8 bytes to 0x017FFFF8 and to 0x017FFFF6), and byte stores are
 * checked in application RAM.
 */
#include <stdint.h>
#include "runtime/exit.h"
#include "runtime/mem.h"
#include "runtime/printf.h"

namespace {

const uint32_t kUnmapped = 0x04000000;
const uint32_t kLastAppRamByte = 0x10FFFFFF;

int failures;

void *at(uint32_t addr) { return reinterpret_cast<void *>(addr); }
// GCC takes a constant address below 4096 for an offset from a null pointer and warns; the empty
// asm hides the value from it.
volatile uint32_t *wordAt(uint32_t addr)
{
    __asm__("" : "+r"(addr));
    return reinterpret_cast<volatile uint32_t *>(addr);
}
uint32_t word(uint32_t addr) { return *wordAt(addr); }
void setWord(uint32_t addr, uint32_t v) { *wordAt(addr) = v; }

void expectInt(const char *name, int got, int wanted)
{
    if (got == wanted) return;
    printf("FAIL %s: got %d, wanted %d\n", name, got, wanted);
    failures++;
}

void expectWord(const char *name, uint32_t got, uint32_t wanted)
{
    if (got == wanted) return;
    printf("FAIL %s: got %08x, wanted %08x\n", name, got, wanted);
    failures++;
}

void expectPtr(const char *name, const void *got, const void *wanted)
{
    expectWord(name, (uint32_t)(uintptr_t)got, (uint32_t)(uintptr_t)wanted);
}

void expectBytes(const char *name, const uint8_t *got, const uint8_t *wanted, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        if (got[i] == wanted[i]) continue;
        printf("FAIL %s: byte %d is %02x, wanted %02x\n", name, (int)i, got[i], wanted[i]);
        failures++;
        return;
    }
}

struct CompareCase {
    const char *name;
    uint8_t a[4];
    uint8_t b[4];
    uint32_t n;
    int result;
};

const CompareCase kCompares[] = {
    {"memcmp 80 vs 7f", {0x80}, {0x7F}, 1, 1},
    {"memcmp 00 vs ff (unsigned)", {0x00}, {0xFF}, 1, -255},
    {"memcmp last byte 01 vs ff", {1, 2, 3, 0x01}, {1, 2, 3, 0xFF}, 4, -254},
    {"memcmp n = 3 stops before the difference", {1, 2, 3, 0x01}, {1, 2, 3, 0xFF}, 3, 0},
    {"memcmp first byte decides", {0x10, 0x00}, {0x0F, 0xFF}, 2, 1},
    {"memcmp equal", {9, 8, 7, 6}, {9, 8, 7, 6}, 4, 0},
};

void testMemcmp()
{
    for (uint32_t i = 0; i < sizeof kCompares / sizeof kCompares[0]; i++) {
        const CompareCase &c = kCompares[i];
        expectInt(c.name, memcmp(c.a, c.b, c.n), c.result);
    }
    expectInt("memcmp n = 0 reads nothing", memcmp(at(kUnmapped), at(kUnmapped + 16), 0), 0);

    // The byte after 0x10FFFFFF is unmapped: reading past position n - 1, or past the first
    // difference, faults.
    *static_cast<volatile uint8_t *>(at(kLastAppRamByte)) = 0x42;
    const uint8_t same[2] = {0x42, 0x00};
    const uint8_t other[2] = {0x43, 0x00};
    expectInt("memcmp reads no byte past n - 1", memcmp(at(kLastAppRamByte), same, 1), 0);
    expectInt("memcmp stops at the first difference", memcmp(at(kLastAppRamByte), other, 2), -1);
}

alignas(4) uint8_t buf[16];
alignas(4) const uint8_t kSource[12] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};

void fill(uint8_t v)
{
    for (uint32_t i = 0; i < sizeof buf; i++) ((volatile uint8_t *)buf)[i] = v;
}

void testMemsetAppRam()
{
    fill(0x11);
    expectPtr("memset n = 0 result", memset(at(kUnmapped), 0xA5, 0), at(kUnmapped));

    expectPtr("memset unaligned result", memset(buf + 1, 0x1A5, 9), buf + 1);
    const uint8_t unaligned[16] = {0x11, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5,
                                   0xA5, 0xA5, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
    expectBytes("memset 9 bytes at +1, fill 0x1a5", buf, unaligned, 16);

    fill(0x11);
    memset(buf + 4, 0x100, 7);
    const uint8_t aligned[16] = {0x11, 0x11, 0x11, 0x11, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x11, 0x11, 0x11, 0x11};
    expectBytes("memset 7 bytes at +4, fill 0x100", buf, aligned, 16);
}

void testMemcpyAppRam()
{
    expectPtr("memcpy n = 0 result", memcpy(at(kUnmapped), at(kUnmapped + 16), 0), at(kUnmapped));

    fill(0xEE);
    expectPtr("memcpy aligned result", memcpy(buf, kSource, 11), buf);
    const uint8_t aligned[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                 0x99, 0xAA, 0xBB, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    expectBytes("memcpy 11 bytes aligned", buf, aligned, 16);

    fill(0xEE);
    memcpy(buf + 3, kSource + 1, 6);
    const uint8_t unaligned[16] = {0xEE, 0xEE, 0xEE, 0x22, 0x33, 0x44, 0x55, 0x66,
                                   0x77, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    expectBytes("memcpy 6 bytes unaligned", buf, unaligned, 16);
}

// Low RAM takes whole-word stores only: a byte or halfword store here stops the program with a
// bus fault, so reaching the summary line shows that none was made.
void testMemsetLowRam()
{
    setWord(0x100, 0x01020304);
    setWord(0x104, 0x05060708);
    expectPtr("memset low result", memset(at(0x100), 0xA5, 7), at(0x100));
    expectWord("memset 7 at 0x100: word 0x100", word(0x100), 0xA5A5A5A5);
    expectWord("memset 7 at 0x100: word 0x104 keeps 0x107", word(0x104), 0xA5A5A508);

    setWord(0x300, 0x11223344);
    memset(at(0x301), 0x15A, 2);
    expectWord("memset 2 at 0x301, fill 0x15a", word(0x300), 0x115A5A44);

    setWord(0x400, 0x11223344);
    expectPtr("memset low n = 0 result", memset(at(0x401), 0, 0), at(0x401));
    expectWord("memset low n = 0 writes nothing", word(0x400), 0x11223344);
}

void testMemcpyLowRam()
{
    setWord(0x017FFFF8, 0);
    setWord(0x017FFFFC, 0);
    expectPtr("memcpy low result", memcpy(at(0x017FFFF8), kSource, 8), at(0x017FFFF8));
    expectWord("memcpy 8 to 0x017ffff8: first word", word(0x017FFFF8), 0x11223344);
    expectWord("memcpy 8 to 0x017ffff8: second word", word(0x017FFFFC), 0x55667788);

    setWord(0x017FFFF4, 0xF0F1F2F3);
    setWord(0x017FFFF8, 0xF4F5F6F7);
    setWord(0x017FFFFC, 0xF8F9FAFB);
    memcpy(at(0x017FFFF6), kSource, 8);
    expectWord("memcpy 8 to 0x017ffff6: word 0x017ffff4", word(0x017FFFF4), 0xF0F11122);
    expectWord("memcpy 8 to 0x017ffff6: word 0x017ffff8", word(0x017FFFF8), 0x33445566);
    expectWord("memcpy 8 to 0x017ffff6: word 0x017ffffc", word(0x017FFFFC), 0x7788FAFB);

    setWord(0x200, 0xD0D1D2D3);
    setWord(0x204, 0xD4D5D6D7);
    memcpy(at(0x200), kSource + 1, 5);
    expectWord("memcpy 5 to 0x200 from unaligned: word 0x200", word(0x200), 0x22334455);
    expectWord("memcpy 5 to 0x200 from unaligned: word 0x204", word(0x204), 0x66D5D6D7);

    fill(0xEE);
    memcpy(buf + 1, at(0x200), 6);
    const uint8_t fromLow[16] = {0xEE, 0x22, 0x33, 0x44, 0x55, 0x66, 0xD5, 0xEE,
                                 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    expectBytes("memcpy 6 from low RAM to application RAM", buf, fromLow, 16);
}

}  // namespace

extern "C" int main(uint32_t)
{
    testMemcmp();
    testMemsetAppRam();
    testMemcpyAppRam();
    testMemsetLowRam();
    testMemcpyLowRam();
    printf("mem: %d failures\n", failures);
    exit(failures);
}
