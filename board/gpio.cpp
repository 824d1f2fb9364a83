/*
 * GPIO block at 0x0D8000C0. Every register is touched by one aligned 32-bit volatile access,
 * once and in program order; the read-modify-writes are not atomic and rely on the one thread.
 *
 *   0xC0 PPC-side output values    0xE0 IOP-side output values (lines 16-23: LEDs)
 *   0xC4 PPC-side output enable    0xE4 IOP-side output enable
 *   0xDC line enable               0xEC IOP interrupt polarity
 *                                  0xF4 IOP interrupt enable
 *                                  0xFC line owner
 */
#include "board/gpio.h"
#include "board/udelay.h"

namespace {

const uintptr_t GPIO_PPC_OUT = 0x0D8000C0;
const uintptr_t GPIO_PPC_OUT_ENABLE = 0x0D8000C4;
const uintptr_t GPIO_ENABLE = 0x0D8000DC;
const uintptr_t GPIO_IOP_OUT = 0x0D8000E0;
const uintptr_t GPIO_IOP_OUT_ENABLE = 0x0D8000E4;
const uintptr_t GPIO_IOP_INT_POL = 0x0D8000EC;
const uintptr_t GPIO_IOP_INT_ENABLE = 0x0D8000F4;
const uintptr_t GPIO_OWNER = 0x0D8000FC;

const uint32_t LED_MASK = 0xFF0000;
const uint32_t LED_SHIFT = 16;

inline uint32_t rd32(uintptr_t addr) { return *reinterpret_cast<volatile uint32_t *>(addr); }
inline void wr32(uintptr_t addr, uint32_t v) { *reinterpret_cast<volatile uint32_t *>(addr) = v; }

}  // namespace

extern "C" void gpioSet(uint32_t mask, uint32_t value)
{
    wr32(GPIO_IOP_OUT, (rd32(GPIO_IOP_OUT) & ~mask) | value);
}

extern "C" void gpioPPCSet(uint32_t mask, uint32_t value)
{
    wr32(GPIO_PPC_OUT, (rd32(GPIO_PPC_OUT) & ~mask) | value);
}

extern "C" void gpioSetOutputEnable(uint32_t bits) { wr32(GPIO_IOP_OUT_ENABLE, bits); }

extern "C" void gpioPPCSetOutputEnable(uint32_t bits) { wr32(GPIO_PPC_OUT_ENABLE, bits); }

extern "C" void gpioEnable(uint32_t bits) { wr32(GPIO_ENABLE, bits); }

extern "C" void gpioSetOwner(uint32_t bits) { wr32(GPIO_OWNER, bits); }

extern "C" void gpioEnableIOPInt(uint32_t bits)
{
    wr32(GPIO_IOP_INT_ENABLE, rd32(GPIO_IOP_INT_ENABLE) | bits);
}

extern "C" void gpioSetIOPIntPol(uint32_t bits)
{
    wr32(GPIO_IOP_INT_POL, rd32(GPIO_IOP_INT_POL) | bits);
}

extern "C" uint32_t gpioGetBit(uint32_t) { return 0; }

extern "C" void outputLed(uint8_t leds)
{
    gpioSet(LED_MASK, uint32_t(leds) << LED_SHIFT);
}

extern "C" void initGPIO(void)
{
    gpioSetOwner(0xC3A0);
    gpioSet(0xFF1C1E, 0x0C);
    gpioSetOutputEnable(0xFF1C1E);
    gpioPPCSet(0xC320, 0);
    gpioPPCSetOutputEnable(0xC320);
    gpioEnable(0xFFFFFF);
    udelay(2000);
    gpioEnableIOPInt(1);
    gpioSetIOPIntPol(1);
}

extern "C" void gpioCompatSwitch(void)
{
    const uint32_t copied = 0xC120;
    // Only the copied lines: the whole word would also raise PPC-side outputs such as line 9.
    gpioSet(copied, rd32(GPIO_PPC_OUT) & copied);
    gpioSetOwner(0);
    gpioSetOutputEnable(0xFFDF3E);
}
