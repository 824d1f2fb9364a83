/*
 * One refused access: a word store to the read-only timer at 0x0D800010.
 * The driver must check that the board reports a bus fault naming that address and stops the
 * guest there: "exit(0) called" must never appear on the console.
 */
#include <stdint.h>
#include "runtime/exit.h"

extern "C" int main(uint32_t)
{
    *reinterpret_cast<volatile uint32_t *>(0x0D800010) = 0;
    exit(0);
}
