/*
 * memset with the word-write rule of memcpy: below 0x01800000 the tail bytes are written by
 * rewriting their aligned word, never by a byte store.
 */
#include "runtime/mem.h"

#include <stdint.h>

// Inclusive upper bound of the word-write range.
static const uintptr_t kWordWriteLast = 0x017FFFFF;

// Volatile accesses and the attribute as in memcpy: one read and one write per tail byte, and no
// loop turned back into a call to memset.
extern "C" __attribute__((optimize("no-tree-loop-distribute-patterns")))
void *memset(void *dest, int value, size_t n)
{
    uint8_t *d = (uint8_t *)dest;
    const uint32_t fill = (uint8_t)value;
    const bool wordWrite = (uintptr_t)dest <= kWordWriteLast;

    if (n > 3 && ((uintptr_t)d & 3) == 0) {
        const uint32_t word = fill * 0x01010101u;
        for (; n > 3; n -= 4, d += 4) *(volatile uint32_t *)d = word;
    }

    if (wordWrite) {
        for (; n != 0; --n, ++d) {
            const uintptr_t a = (uintptr_t)d;
            volatile uint32_t *word = (volatile uint32_t *)(a & ~(uintptr_t)3);
            const unsigned shift = 24 - 8 * (unsigned)(a & 3);
            const uint32_t old = *word;
            *word = (old & ~((uint32_t)0xFF << shift)) | (fill << shift);
        }
    } else {
        for (; n != 0; --n, ++d) *(volatile uint8_t *)d = (uint8_t)fill;
    }
    return dest;
}
