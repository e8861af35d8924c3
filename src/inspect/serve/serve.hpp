// `tarnvik-inspect serve`: the image's web pages on the host, answered as the firmware answers
// them, for a look before flashing. A preview server, not one for production.
#ifndef TARNVIK_INSPECT_SERVE_SERVE_HPP
#define TARNVIK_INSPECT_SERVE_SERVE_HPP

#include "image_file.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <sys/socket.h>

namespace tarnvik_inspect {

// A numeric IPv4 or IPv6 address to listen on, as --bind gives it.
struct ListenAddress {
    std::string text;
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_UNSPEC;
};

// False, printing nothing, unless `text` is an IPv4 or IPv6 address in numeric form.
bool ParseListenAddress(const std::string& text, ListenAddress* pAddress);

// Loads and verifies the image at `path` (`offset` as for every command) once, then serves it
// over HTTP at `address` and `port` (0: a free one) until SIGINT or SIGTERM, and returns 0.
// Prints "serving IMAGE at http://ADDRESS:PORT/" first and one line per request after it, and a
// warning line first when `address` lets other hosts connect. When the file changes on disk, the
// next request loads and verifies it again and is answered from the new image, or with 503 while
// it does not verify. Returns 1 with one error line when the image does not verify at the start,
// when it cannot listen, or when standard output cannot be written.
// Files that a glob of `cacheRules` matches (the first that does) are answered with its value as
// Cache-Control, the others with no-cache.
int ServeImage(const std::string& path, const ImageOffset& offset, const ListenAddress& address,
               std::uint16_t port,
               const std::vector<std::pair<std::string, std::string>>& cacheRules);

} // namespace tarnvik_inspect

#endif
