/* Output sections for measuring code on RV32: picolibc's own script places read-only data inside
 * .text, which would hide it from the .rodata figure. */
ENTRY(_start)
SECTIONS
{
    . = 0x80000000;
    .text : { *(.text .text.*) }
    .rodata : { *(.rodata .rodata.* .srodata .srodata.*) }
    .data : { *(.data .data.* .sdata .sdata.*) }
    .bss : { *(.bss .bss.* .sbss .sbss.* COMMON) }
}
