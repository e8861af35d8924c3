/* QEMU's virt board with an RV32 core, started with -bios none: everything lies in its RAM at
 * 0x80000000, the first 4 MiB standing in for FLASH, where the reset code must come first. */
MEMORY
{
    FLASH (rx) : ORIGIN = 0x80000000, LENGTH = 4M
    RAM (rwx)  : ORIGIN = 0x80400000, LENGTH = 4M
}
INCLUDE sections.ld
