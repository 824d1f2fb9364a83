/*
 * Counts characters up to the NUL, testing bound first so s[bound] is not read.
 */
#include "runtime/printf.h"

extern "C" size_t strnlen(const char *s, size_t bound)
{
    size_t n = 0;
    while (n < bound && s[n]) ++n;
    return n;
}
