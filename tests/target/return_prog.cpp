// Returns from main: start-up jumped into main with the kernel's return address in lr, so this
// goes back to the kernel, which the board reports as a fault.
#include <stdint.h>

extern "C" int main(uint32_t) { return 0; }
