/*
 * A console that is not UTF-8. Console output, in order:
 *   0xff "0" "\n"       the priority call's result after a byte 0xff ("-1" under the fault
 *                       ZEP_SetThreadPriority@2=-1, call 1 being the start-up's: a campaign's
 *                       first differing line holds the byte)
 *   0xff                at each entry of doKeyGenTest, without a line end: a board saved at a pass
 *                       start holds it in the line the console has not finished
 * The passes go on until the board stops them.
 */
#include <stdint.h>

#include "runtime/printf.h"
#include "sys/zep.h"

extern "C" {
int32_t doKeyGenTest(void);
int main(uint32_t);
}

__attribute__((noinline)) int32_t doKeyGenTest(void) {
    printf("\xff");
    return 0;
}

int main(uint32_t) {
    printf("\xff%d\n", int(ZEP_SetThreadPriority(0, 10)));
    for (;;) doKeyGenTest();
}
