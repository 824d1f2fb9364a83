// A console that XML cannot hold as it is: markup, a control character, bytes that are no UTF-8,
// a UTF-8 surrogate and U+FFFE, in a failure line of the imported-keys check, next to an 'é' that
// must come through; then exit(0).
#include <stdint.h>

#include "runtime/exit.h"
#include "runtime/printf.h"

extern "C" int main(uint32_t)
{
    printf("Shared key computation, imported keys FAIL <&>\"' ]]> \x01\xff \xed\xa0\x80 \xef\xbf\xbe \xc3\xa9, iter = 0\n");
    exit(0);
}
