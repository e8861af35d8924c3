/* QEMU's mps2-an385 (Cortex-M3) giving the firmware only the first 32 KiB of its SSRAM2, as a chip
 * with 32 KiB of RAM would: everything (.data, .bss, the stack at the top) must fit in it, or the
 * link fails. FLASH stays SSRAM1's 4 MiB. */
MEMORY
{
    FLASH (rx) : ORIGIN = 0x00000000, LENGTH = 4M
    RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 32K
}
/* The stack, as in 64 KiB (mps2-an385-64k.ld): at least twice the web device's deepest use. */
STACK_SIZE = DEFINED(STACK_SIZE) ? STACK_SIZE : 2K;
INCLUDE sections.ld
