#include "runtime/exit.h"
#include "runtime/printf.h"

extern "C" void exit(int status)
{
    printf("exit(%d) called\n", status);
    // The empty asm keeps the loop: a side-effect-free endless loop may otherwise be removed.
    for (;;) __asm__ volatile("");
}
