// exit(INT32_MIN): the host receives "exit(-214748364" and "8) called\n" as two SYS_WRITE0 pieces.
#include <stdint.h>
#include "runtime/exit.h"

extern "C" int main(uint32_t)
{
    exit(INT32_MIN);
}
