// A pass that hangs when a kernel call fails: doKeyGenTest flushes a buffer from the data cache,
// and a failing flush makes it spin for ever (not in exit), so only a timeout or a budget ends
// that board. A healthy pass prints "pass".
#include <stdint.h>

#include "runtime/printf.h"
#include "sys/zep.h"

namespace {
uint8_t buffer[64];
}

extern "C" [[gnu::noinline]] void doKeyGenTest()
{
    if (ZEP_FlushDCache(buffer, sizeof buffer) != 0)
        for (;;) __asm__ volatile("");
    printf("pass\n");
}

extern "C" int main(uint32_t)
{
    for (;;) doKeyGenTest();
}
