/*
 * One refused access: a byte store to 0x0D8000E0 (an LED register, but only 32-bit accesses are accepted).
 * The driver must check that the board reports a bus fault naming that address and stops the
 * guest there: "exit(0) called" must never appear on the console.
 */
#include <stdint.h>
#include "runtime/exit.h"

extern "C" int main(uint32_t)
{
    *reinterpret_cast<volatile uint8_t *>(0x0D8000E0) = 0xA5;
    exit(0);
}
