// Start-up symbols for target test programs, as the application defines them.
#include <stdint.h>

extern "C" {
alignas(8) uint8_t _initStack[8192];
extern const uint32_t _initStackSize = 8192;
extern const uint32_t _initPriority = 10;
}
