/*
 * Host calls that write into low RAM, whose first 24 MiB take whole aligned words only: the host
 * follows the rule a guest store follows. Console output, in order:
 *   "cmdline word-write -1 14 aabbccdd"   SYS_GET_CMDLINE's one byte there is refused (EFAULT) and
 *                                         the word around it keeps its value
 *   "cmdline above 0 00bbccdd"            in the page of ordinary RAM above the range it is written
 *   "elapsed word-write 0"                SYS_ELAPSED's two aligned words are written
 *   "elapsed unaligned -1 14 aabbccdd"    the same two words off their alignment are refused
 *   "exit(0) called"
 */
#include <stdint.h>

#include "runtime/exit.h"
#include "runtime/printf.h"
#include "runtime/vio.h"

namespace {
volatile uint32_t* const kWordWrite = reinterpret_cast<volatile uint32_t*>(0x00000100);
volatile uint32_t* const kAbove = reinterpret_cast<volatile uint32_t*>(0x01800100);
constexpr uint32_t kMarker = 0xaabbccdd;
uint32_t block[2];

int32_t getCmdline(volatile uint32_t* buffer) {
    block[0] = uint32_t(uintptr_t(buffer));
    block[1] = 16;
    return int32_t(__sys_get_cmdline(uintptr_t(block)));
}
}  // namespace

extern "C" int main(uint32_t)
{
    kWordWrite[0] = kMarker;
    int32_t r = getCmdline(kWordWrite);
    printf("cmdline word-write %d %d %08x\n", int(r), int(r ? __sys_errno(0) : 0), unsigned(kWordWrite[0]));
    kAbove[0] = kMarker;
    r = getCmdline(kAbove);
    printf("cmdline above %d %08x\n", int(r), unsigned(kAbove[0]));
    r = int32_t(__sys_elapsed(uintptr_t(kWordWrite + 2)));
    printf("elapsed word-write %d\n", int(r));
    kWordWrite[4] = kMarker;
    r = int32_t(__sys_elapsed(uintptr_t(kWordWrite + 4) + 2));
    printf("elapsed unaligned %d %d %08x\n", int(r), int(r ? __sys_errno(0) : 0), unsigned(kWordWrite[4]));
    exit(0);
}
