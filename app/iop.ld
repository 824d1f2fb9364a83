/* Memory layout of an application image: loaded by the kernel at 0x10010000, entered at _start. */
ENTRY(_start)

SECTIONS
{
    . = 0x10010000;
    .text : {
        KEEP(*(.text.start))
        /* The trap stubs lie one after another in number order: the ZEP unit, then the ZEPC unit. */
        . = ALIGN(8);
        __zep_stubs_start = .;
        KEEP(*syscall.S.*(.text.zep_stubs))
        KEEP(*zepc.S.*(.text.zep_stubs))
        __zep_stubs_end = .;
        *(.text .text.*)
    }
    .rodata : ALIGN(8) { *(.rodata .rodata.*) }
    .data : ALIGN(8) { *(.data .data.*) }
    .bss : ALIGN(256) { *(.bss .bss.* COMMON) }
    __image_end = .;

    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.init_array*) *(.fini_array*) }
}
