/*
 * GPIO routines against the block's registers, all of which start at 0. Each "reg" line is one
 * 32-bit volatile load. The driver must check:
 *  - the console shows exactly these lines (registers in address order c0 c4 dc e0 e4 ec f4 fc):
 *      after initGPIO:          00000000 0000c320 00ffffff 0000000c 00ff1c1e 00000001 00000001 0000c3a0
 *      after gpioPPCSet(0xc320, 0x8220) and gpioSet(0x4100, 0x4100), then gpioCompatSwitch:
 *                               00008220 0000c320 00ffffff 0000802c 00ffdf3e 00000001 00000001 00000000
 *        (IOP lines 5 and 15 copied as 1, lines 8 and 14 copied as 0, line 9 not copied)
 *      outputLed 0, 0xa5, 255, 0: "led 0d8000e0 = " 0000802c, 00a5802c, 00ff802c, 0000802c
 *      gpioEnableIOPInt(0), gpioSetIOPIntPol(0): "reg 0d8000f4 = 00000001", "reg 0d8000ec = 00000001"
 *      gpioSet(0x1, 0x100): "reg 0d8000e0 = 0000812c"
 *      "exit(0) called"
 *  - in the trace, every GPIO and timer access is an aligned 32-bit access (no bus fault), and
 *    initGPIO makes exactly: store fc; load e0, store e0; store e4; load c0, store c0; store c4;
 *    store dc; udelay's timer loads; load f4, store f4; load ec, store ec. gpioCompatSwitch makes
 *    load c0; load e0, store e0; store fc; store e4.
 *  - the LED byte changes 00 -> a5 -> ff -> 00 and at no other time.
 */
#include <stdint.h>
#include "board/gpio.h"
#include "runtime/exit.h"
#include "runtime/printf.h"

namespace {

const uint32_t kRegisters[] = {0x0D8000C0, 0x0D8000C4, 0x0D8000DC, 0x0D8000E0,
                               0x0D8000E4, 0x0D8000EC, 0x0D8000F4, 0x0D8000FC};

uint32_t readReg(uint32_t addr) { return *reinterpret_cast<volatile uint32_t *>(addr); }

void printReg(const char *label, uint32_t addr) { printf("%s %08x = %08x\n", label, addr, readReg(addr)); }

void printAll()
{
    for (uint32_t i = 0; i < sizeof kRegisters / sizeof kRegisters[0]; i++) printReg("reg", kRegisters[i]);
}

}  // namespace

extern "C" int main(uint32_t)
{
    initGPIO();
    printAll();

    gpioPPCSet(0xC320, 0x8220);
    gpioSet(0x4100, 0x4100);
    gpioCompatSwitch();
    printAll();

    const uint8_t leds[] = {0, 0xA5, 255, 0};
    for (uint32_t i = 0; i < sizeof leds; i++) {
        outputLed(leds[i]);
        printReg("led", 0x0D8000E0);
    }

    gpioEnableIOPInt(0);
    gpioSetIOPIntPol(0);
    printReg("reg", 0x0D8000F4);
    printReg("reg", 0x0D8000EC);

    gpioSet(0x1, 0x100);
    printReg("reg", 0x0D8000E0);
    exit(0);
}
