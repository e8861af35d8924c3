/* QEMU's mps2-an385 (Cortex-M3) giving the firmware only the first 64 KiB of its SSRAM2, as a chip
 * with 64 KiB of RAM would: everything (.data, .bss, the stack at the top) must fit in it, or the
 * link fails. FLASH stays SSRAM1's 4 MiB. */
MEMORY
{
    FLASH (rx) : ORIGIN = 0x00000000, LENGTH = 4M
    RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 64K
}
/* The stack: at least twice the web device's deepest use in its tests (about 620 bytes; the RAM
 * table of tests/device/web_device_ram.py fails when that margin is gone). A firmware that needs
 * more links with -Wl,--defsym=STACK_SIZE=BYTES. */
STACK_SIZE = DEFINED(STACK_SIZE) ? STACK_SIZE : 2K;
INCLUDE sections.ld
