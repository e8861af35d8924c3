/* QEMU's mps2-an385 (Cortex-M3) giving the firmware only the first 64 KiB of its SSRAM2, as a chip
 * with 64 KiB of RAM would: everything (.data, .bss, the stack at the top) must fit in it, or the
 * link fails. FLASH stays SSRAM1's 4 MiB. */
MEMORY
{
    FLASH (rx) : ORIGIN = 0x00000000, LENGTH = 4M
    RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 64K
}
/* The web device's deepest stack in its tests (docs/web-device.md) with a margin. */
STACK_SIZE = 4K;
INCLUDE sections.ld
