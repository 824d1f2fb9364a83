/*
 * Compares two byte ranges and returns the difference of the first unequal pair, as unsigned
 * bytes.
 */
#include "runtime/mem.h"

#include <stdint.h>

extern "C" int memcmp(const void *a, const void *b, size_t n)
{
    const uint8_t *pa = (const uint8_t *)a;
    const uint8_t *pb = (const uint8_t *)b;
    if (n == 0) return 0;
    // Stopping at n - 1 leaves the last pair to the subtraction, so nothing past n is read.
    size_t i = 0;
    while (i < n - 1 && pa[i] == pb[i]) ++i;
    return (int)pa[i] - (int)pb[i];
}
