/* Reaches the image through its region's symbols only, as a firmware whose image is written apart
 * from it does. */
#include <stddef.h>

extern const unsigned char __site_region_start__[], __site_region_end__[];

#ifdef BARE_METAL
/* The region's bounds, where a debugger or the reader would find them. */
const unsigned char* volatile site_region_start;
size_t volatile site_region_size;

void reset_handler(void);
void reset_handler(void) {
    site_region_start = __site_region_start__;
    site_region_size = (size_t)(__site_region_end__ - __site_region_start__);
    for (;;) {
    }
}
#else
int main(void) {
    return 0;
}
#endif
