/*
 * Console pieces: each printf call reaches the host in pieces of 15 characters and a last,
 * shorter one. The host must receive exactly these SYS_WRITE0 texts, in this order:
 *   "line of 14 ch\n"       one piece at the end of the call
 *   "line of 15 chr\n"      one piece, handed over by the fifteenth character
 *   "line of 16 char"       then "\n"
 *   "ab"                    the piece holds "ab\0de": the NUL from "%c" ends the host's reading
 *   "exit(-1) called"       then "\n", and the program spins without returning
 */
#include <stdint.h>
#include "runtime/exit.h"
#include "runtime/printf.h"

extern "C" int main(uint32_t)
{
    printf("line of 14 ch\n");
    printf("line of 15 chr\n");
    printf("line of 16 char\n");
    printf("ab%cde", 0);
    exit(-1);
}
