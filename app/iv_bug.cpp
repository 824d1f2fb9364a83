// The test application (placeholder until the checks arrive).
#include <stdint.h>
#include "sys/zep.h"

extern "C" {
alignas(8) uint8_t _initStack[8192];
extern const uint32_t _initStackSize = 8192;
extern const uint32_t _initPriority = 10;

int32_t doKeyGenTest() { return 0; }

int main(uint32_t) {
    for (;;) doKeyGenTest();
}
}
