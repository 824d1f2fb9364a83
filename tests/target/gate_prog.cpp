/*
 * The kernel call gate from a Thumb caller. Console output, in order:
 *   "import -1003"        a seven-argument call; the board refuses the made-up handle, and the
 *                         trace shows arguments five to seven as the caller stored them on its stack
 *   "results 0 2147483647 -2147483648 -1"
 *                         ZEP_GetThreadId's first three calls overridden by the driver to return
 *                         0, INT_MAX and INT_MIN; the fourth gets the board's "no such service" (-1)
 *   "unknown -1"          a trap word for number 0x74, outside the table
 *   "exit(0) called"
 * Getting through all of it in Thumb code shows that every stub returned into Thumb state.
 */
#include <stdint.h>

#include "runtime/exit.h"
#include "runtime/printf.h"
#include "sys/zep.h"

extern "C" int32_t gateUnknownService(void);

// A trap word whose number lies past the table's last service.
asm(R"(
    .section .text.gateUnknownService, "ax", %progbits
    .arm
    .global gateUnknownService
    .type gateUnknownService, %function
    .balign 4
gateUnknownService:
    .word 0xE6000E90
    bx lr
    .size gateUnknownService, . - gateUnknownService
)");

extern "C" int main(uint32_t)
{
    const int32_t r = ZEPC_ImportSecretKey(0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555, 0x66666666,
                                           reinterpret_cast<const uint8_t *>(0x77777777));
    printf("import %d\n", r);
    const int32_t a = ZEP_GetThreadId();
    const int32_t b = ZEP_GetThreadId();
    const int32_t c = ZEP_GetThreadId();
    const int32_t d = ZEP_GetThreadId();
    printf("results %d %d %d %d\n", a, b, c, d);
    printf("unknown %d\n", gateUnknownService());
    exit(0);
}
