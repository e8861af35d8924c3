// `tarnvik-inspect serve`: the image's web pages on the host, answered as the firmware answers
// them, for a look before flashing. A preview server, not one for production.
#ifndef TARNVIK_INSPECT_SERVE_HPP
#define TARNVIK_INSPECT_SERVE_HPP

#include "image_file.hpp"

#include <cstdint>
#include <string>

namespace tarnvik_inspect {

// Whether `text` is an IPv4 or IPv6 address in numeric form, which --bind takes.
bool IsListenAddress(const std::string& text);

// Serves the verified image over HTTP at `address` and `port` (0: a free one) until SIGINT or
// SIGTERM, then returns 0; prints "serving IMAGE at http://ADDRESS:PORT/" first and one line per
// request after it. Returns 1 with one error line when it cannot listen.
int ServeImage(const LoadedImage& image, const std::string& address, std::uint16_t port);

} // namespace tarnvik_inspect

#endif
