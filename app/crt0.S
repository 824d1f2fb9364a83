/*
 * Start-up: the kernel enters here in ARM state with its first argument in r0 and its return
 * address in lr. Set the stack, set the thread priority, then jump (not call) into Thumb main.
 * Nothing else: no clearing of zero-initialised storage, no data copy, no constructors.
 */
    .section .text.start, "ax", %progbits
    .arm
    .global _start
    .type   _start, %function
_start:
    ldr     r2, =_initStack
    ldr     r3, =_initStackSize
    ldr     r3, [r3]
    add     sp, r2, r3
    mov     r4, r0                  @ the stub keeps r4-r11, so these survive the trap
    mov     r5, lr
    mov     r0, #0
    ldr     r1, =_initPriority
    ldr     r1, [r1]
    bl      ZEP_SetThreadPriority
    mov     r0, r4
    mov     lr, r5
    ldr     r12, =main
    bx      r12
    .size   _start, . - _start
    .ltorg
