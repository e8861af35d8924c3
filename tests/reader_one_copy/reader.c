/* The one unit of the program that defines the reader and the URL lookup. */
#define TARNVIK_IMPLEMENTATION
#include <tarnvik/url_lookup.h>
