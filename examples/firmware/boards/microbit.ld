/* QEMU's microbit (nRF51, Cortex-M0): 256 KiB of FLASH, the top 64 KiB of it the region SITE that
 * holds the image alone, and only 16 KiB of RAM. */
MEMORY
{
    FLASH (rx) : ORIGIN = 0x00000000, LENGTH = 192K
    SITE (r)   : ORIGIN = 0x00030000, LENGTH = 64K
    RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 16K
}
INCLUDE sections.ld
