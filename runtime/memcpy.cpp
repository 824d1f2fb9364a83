/*
 * memcpy that never stores a single byte into the low 24 MiB: there, each tail byte is written by
 * rewriting its aligned word (8- and 16-bit stores to that memory do not work).
 */
#include "runtime/mem.h"

#include <stdint.h>

// Inclusive upper bound of the word-write range.
static const uintptr_t kWordWriteLast = 0x017FFFFF;

// Every access is volatile so each word is read and written exactly once, in order: the
// read-modify-write cycles must be neither merged nor split. The attribute stops GCC from
// turning the byte loop back into a call to memcpy.
extern "C" __attribute__((optimize("no-tree-loop-distribute-patterns")))
void *memcpy(void *dest, const void *src, size_t n)
{
    uint8_t *d = (uint8_t *)dest;
    const uint8_t *s = (const uint8_t *)src;
    const bool wordWrite = (uintptr_t)dest <= kWordWriteLast;

    if (n > 3 && (((uintptr_t)d | (uintptr_t)s) & 3) == 0) {
        for (; n > 3; n -= 4, d += 4, s += 4)
            *(volatile uint32_t *)d = *(const volatile uint32_t *)s;
    }

    if (wordWrite) {
        for (; n != 0; --n, ++d, ++s) {
            const uintptr_t a = (uintptr_t)d;
            volatile uint32_t *word = (volatile uint32_t *)(a & ~(uintptr_t)3);
            const unsigned shift = 24 - 8 * (unsigned)(a & 3);
            const uint32_t old = *word;
            *word = (old & ~((uint32_t)0xFF << shift)) | ((uint32_t)*s << shift);
        }
    } else {
        for (; n != 0; --n, ++d, ++s) *(volatile uint8_t *)d = *s;
    }
    return dest;
}
