/* QEMU's mps2-an385 (Cortex-M3): SSRAM1 at 0 stands in for FLASH, its top 256 KiB the region SITE
 * that holds the image alone; data in SSRAM2. */
MEMORY
{
    FLASH (rx) : ORIGIN = 0x00000000, LENGTH = 3840K
    SITE (r)   : ORIGIN = 0x003C0000, LENGTH = 256K
    RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 4M
}
INCLUDE sections.ld
