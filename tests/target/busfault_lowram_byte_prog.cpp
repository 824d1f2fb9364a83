// One refused access: a byte store to 0x017FFFFF, the last byte of the word-write range.
#include <stdint.h>
#include "runtime/exit.h"

extern "C" int main(uint32_t)
{
    *reinterpret_cast<volatile uint8_t *>(0x017FFFFF) = 0x5A;
    exit(0);
}
