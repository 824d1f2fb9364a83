/*
 * Console input: reads bytes with SYS_READC and prints each one's value until the host answers
 * -1 (the end of input), then "end of input" and exit(0). With no input and no end of it, the
 * program waits in SYS_READC until the run is stopped.
 */
#include <stdint.h>
#include "runtime/exit.h"
#include "runtime/printf.h"
#include "runtime/vio.h"

extern "C" int main(uint32_t)
{
    for (;;) {
        const int32_t c = int32_t(__sys_readc(0));
        if (c == -1) break;
        printf("got %d\n", int(c));
    }
    printf("end of input\n");
    exit(0);
}
