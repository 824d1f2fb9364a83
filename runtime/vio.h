/*
 * Host calls through ARM semihosting: one stub per operation, each passing its one word to the
 * debugger and returning the debugger's word. The list below is the only place the operation
 * numbers are written: the stubs (runtime/stdio/vio.S) are generated from it, and the board's
 * semihosting console is meant to take its numbers from it too.
 * HOST_CALL(number, stub, operation), in number order.
 */
#pragma once

#define IOP_HOST_CALLS(HOST_CALL)                       \
    HOST_CALL(0x01, __sys_open, SYS_OPEN)               \
    HOST_CALL(0x02, __sys_close, SYS_CLOSE)             \
    HOST_CALL(0x03, __sys_writec, SYS_WRITEC)           \
    HOST_CALL(0x04, __sys_write0, SYS_WRITE0)           \
    HOST_CALL(0x05, __sys_write, SYS_WRITE)             \
    HOST_CALL(0x06, __sys_read, SYS_READ)               \
    HOST_CALL(0x07, __sys_readc, SYS_READC)             \
    HOST_CALL(0x08, __sys_iserror, SYS_ISERROR)         \
    HOST_CALL(0x09, __sys_istty, SYS_ISTTY)             \
    HOST_CALL(0x0A, __sys_seek, SYS_SEEK)               \
    HOST_CALL(0x0C, __sys_flen, SYS_FLEN)               \
    HOST_CALL(0x0D, __sys_tmpnam, SYS_TMPNAM)           \
    HOST_CALL(0x0E, __sys_remove, SYS_REMOVE)           \
    HOST_CALL(0x0F, __sys_rename, SYS_RENAME)           \
    HOST_CALL(0x10, __sys_clocK, SYS_CLOCK)             \
    HOST_CALL(0x11, __sys_time, SYS_TIME)               \
    HOST_CALL(0x12, __sys_system, SYS_SYSTEM)           \
    HOST_CALL(0x13, __sys_errno, SYS_ERRNO)             \
    HOST_CALL(0x15, __sys_get_cmdline, SYS_GET_CMDLINE) \
    HOST_CALL(0x16, __sys_heapinfo, SYS_HEAPINFO)       \
    HOST_CALL(0x30, __sys_elapsed, SYS_ELAPSED)         \
    HOST_CALL(0x31, __sys_tickfreq, SYS_TICKFREQ)

#ifndef __ASSEMBLER__
#include <stdint.h>

// The word is often an address, so it is pointer-sized: one register on the target.
extern "C" {
#define IOP_DECLARE_HOST_CALL(number, stub, operation) uint32_t stub(uintptr_t word);
IOP_HOST_CALLS(IOP_DECLARE_HOST_CALL)
#undef IOP_DECLARE_HOST_CALL
}
#endif
