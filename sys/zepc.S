/* The ZEPC crypto service's trap stubs, services 0x59 to 0x73, generated from services.def. */
#include "sys/stub.h"

    .section .text.zep_stubs, "ax", %progbits
    .arm
#define SERVICE(num, name, words) .if (num) >= 0x59 ; ZEP_STUB num, name ; .endif
#include "sys/services.def"
