/*
 * One refused access: a word load from 0x0D8000C8, between the GPIO registers where none is.
 * The driver must check that the board reports a bus fault naming that address and stops the
 * guest there: "exit(0) called" must never appear on the console.
 */
#include <stdint.h>
#include "runtime/exit.h"

extern "C" int main(uint32_t)
{
    (void)*reinterpret_cast<volatile uint32_t *>(0x0D8000C8);
    exit(0);
}
