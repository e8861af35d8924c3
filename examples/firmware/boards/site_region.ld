/* The image of tarnvik_add_image(site ... SECTION .site) alone in the region SITE of the board's
 * MEMORY, at its start, for the firmware to read from that fixed address: linked after the board's
 * script (-T <board>.ld -T site_region.ld), so that a firmware without such an image can use the
 * board's script alone. The image's bound is the region's: a larger image stops the link
 * ("section `.site' will not fit in region `SITE'"), and a raw image of at most LENGTH(SITE)
 * bytes can be written at ORIGIN(SITE) later without relinking. */
SECTIONS
{
    .site : { KEEP(*(.site)) } > SITE
}
__site_region_start__ = ORIGIN(SITE);
__site_region_end__ = ORIGIN(SITE) + LENGTH(SITE);

/* An image built for another section would leave the region empty and the firmware without one. */
ASSERT(SIZEOF(.site) > 0, "the region SITE holds no image: give tarnvik_add_image(site) SECTION .site")
