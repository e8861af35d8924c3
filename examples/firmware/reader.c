/* The firmware's one copy of the reader and the URL lookup: this unit defines them, and every unit
 * of the firmware (built with TARNVIK_ONE_COPY) calls these definitions. */
#define TARNVIK_IMPLEMENTATION
#include <tarnvik/url_lookup.h>
