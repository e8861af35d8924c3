/* QEMU's virt board with an RV32 core, started with -bios none: everything lies in its RAM at
 * 0x80000000, the first 4 MiB standing in for FLASH, where the reset code must come first; the top
 * 256 KiB of those the region SITE that holds the image alone. */
MEMORY
{
    FLASH (rx) : ORIGIN = 0x80000000, LENGTH = 3840K
    SITE (r)   : ORIGIN = 0x803C0000, LENGTH = 256K
    RAM (rwx)  : ORIGIN = 0x80400000, LENGTH = 4M
}
INCLUDE sections.ld
