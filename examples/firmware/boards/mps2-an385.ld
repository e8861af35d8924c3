/* QEMU's mps2-an385 (Cortex-M3): SSRAM1 at 0 stands in for FLASH, data in SSRAM2. */
MEMORY
{
    FLASH (rx) : ORIGIN = 0x00000000, LENGTH = 4M
    RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 4M
}
INCLUDE sections.ld
