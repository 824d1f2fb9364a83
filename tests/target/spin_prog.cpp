// Spins forever without output or exit: only a wall-clock timeout or an instruction budget ends the run.
#include <stdint.h>

extern "C" int main(uint32_t)
{
    for (;;) __asm__ volatile("");
}
