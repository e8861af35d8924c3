// The image seen from C++ through the same generated header.
#include "site.h"

#include <cstddef>

extern "C" std::size_t ImageLengthSeenFromCpp() {
    return static_cast<std::size_t>(site_end - site);
}
