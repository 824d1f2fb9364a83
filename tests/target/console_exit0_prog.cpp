// exit(0): the host receives "exit(0) called\n", 15 characters, as one SYS_WRITE0 piece.
#include <stdint.h>
#include "runtime/exit.h"

extern "C" int main(uint32_t)
{
    exit(0);
}
