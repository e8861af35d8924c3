/* The web device's two image slots, WEB_DEVICE_SLOT_SIZE bytes each (given by the example's CMake
 * with --defsym, as to the C code), at the top of the board's FLASH: SSRAM1, which QEMU lets the
 * firmware write, and which flash_sram.c drives with a NOR FLASH's rules. Slot A holds the image
 * the firmware is linked with (tarnvik_add_image's SECTION .site), at its first byte; slot B is
 * left for the first update. Linked after the board's script (-T <board>.ld -T slots.ld). The
 * link fails when the code reaches into the slots or the image does not fit one. */
__slot_a__ = ORIGIN(FLASH) + LENGTH(FLASH) - 2 * WEB_DEVICE_SLOT_SIZE;
__slot_b__ = __slot_a__ + WEB_DEVICE_SLOT_SIZE;

SECTIONS
{
    .site __slot_a__ : { KEEP(*(.site)) }
}

ASSERT(SIZEOF(.site) > 0, "slot A holds no image: give tarnvik_add_image(site) SECTION .site")
ASSERT(SIZEOF(.site) <= WEB_DEVICE_SLOT_SIZE - 256,
       "the site's image does not fit a slot beside its trailer's page")
ASSERT(__data_load__ + SIZEOF(.data) <= __slot_a__, "the firmware reaches into the image slots")
