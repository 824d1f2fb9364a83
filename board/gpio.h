/*
 * The chip's GPIO block as the IOP drives it: the eight LED lines, the split of lines between
 * the IOP and PPC sides, and line interrupts towards the IOP. Each routine is one register write
 * or one read-modify-write; initGPIO and gpioCompatSwitch are fixed sequences of them.
 */
#pragma once
#include <stdint.h>

extern "C" {

// register := (register AND NOT mask) OR value; value bits outside mask are set as well.
void gpioSet(uint32_t mask, uint32_t value);
void gpioPPCSet(uint32_t mask, uint32_t value);

// Each replaces the whole register with bits.
void gpioSetOutputEnable(uint32_t bits);
void gpioPPCSetOutputEnable(uint32_t bits);
void gpioEnable(uint32_t bits);
void gpioSetOwner(uint32_t bits);

// Each ORs bits into its register and never clears one.
void gpioEnableIOPInt(uint32_t bits);
void gpioSetIOPIntPol(uint32_t bits);

// Always 0; reads no register.
uint32_t gpioGetBit(uint32_t line);

// Bit k of leds drives LED line 16 + k; every other line keeps its value.
void outputLed(uint8_t leds);

// Start-up configuration of the block; waits 2000 us before enabling line 0's interrupt.
void initGPIO(void);

// Hands the PPC-side outputs over to the IOP side.
void gpioCompatSwitch(void);
}
