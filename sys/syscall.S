/* The ZEP kernel's trap stubs, services 0x00 to 0x58, generated from services.def. */
#include "sys/stub.h"

    .section .text.zep_stubs, "ax", %progbits
    .arm
#define SERVICE(num, name, words) .if (num) <= 0x58 ; ZEP_STUB num, name ; .endif
#include "sys/services.def"
