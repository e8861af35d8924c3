/* The sections of the example firmware, for the MEMORY of a board's script. The images of
 * tarnvik_add_image() are in .rodata.<name> sections, so they stay in FLASH with the code, unless
 * SECTION puts one elsewhere, as site_region.ld places the example's own in the region SITE. */
ENTRY(reset_handler)

/* Kept free below the top of RAM for the stack, unless the board's script gives its own size
 * before it includes this one. */
STACK_SIZE = DEFINED(STACK_SIZE) ? STACK_SIZE : 2K;

SECTIONS
{
    .vectors : { KEEP(*(.vectors)) } > FLASH

    .text :
    {
        *(.text*)
        *(.rodata*)
        *(.srodata*)
        . = ALIGN(4);
    } > FLASH

    .ARM.exidx : { *(.ARM.exidx*) } > FLASH

    .data :
    {
        __data_start__ = .;
        *(.data*)
        *(.sdata*)
        . = ALIGN(4);
        __data_end__ = .;
    } > RAM AT > FLASH
    __data_load__ = LOADADDR(.data);

    .bss (NOLOAD) :
    {
        __bss_start__ = .;
        *(.bss*)
        *(.sbss*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end__ = .;
    } > RAM

    __stack_top__ = ORIGIN(RAM) + LENGTH(RAM);
    __stack_limit__ = __stack_top__ - STACK_SIZE;
    ASSERT(__bss_end__ <= __stack_limit__,
           "RAM is too small for .data, .bss and STACK_SIZE bytes of stack (see the linker map)")
}
