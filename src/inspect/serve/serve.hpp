// `tarnvik-inspect serve`: the image's web pages on the host, answered as the firmware answers
// them, for a look before flashing. A preview server, not one for production.
#ifndef TARNVIK_INSPECT_SERVE_SERVE_HPP
#define TARNVIK_INSPECT_SERVE_SERVE_HPP

#include "image_file.hpp"

#include <cstddef>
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

// Who may be served: everyone when `user` is empty; else only requests that carry Basic
// credentials of `user` and the password that the first line of `passwordFile` holds.
struct ServeAccess {
    std::string user;
    std::string passwordFile;
};

// How serve answers, beside the image: who may be served, the page of app routes (empty for
// none), and the Cache-Control rules, a glob and its value each, the first match winning.
struct ServeSettings {
    ServeAccess access;
    std::string fallback;
    std::vector<std::pair<std::string, std::string>> cacheRules;
};

// The password of a password file: its first line, without its line end (LF, or CR LF). False,
// with one error line, when the file cannot be read, or that line is empty, longer than
// `longest` bytes, or holds a NUL byte.
bool ReadPasswordFile(const std::string& path, std::size_t longest, std::string* pPassword);

// Loads and verifies the image at `path` (`offset` as for every command) once, then serves it
// over HTTP at `address` and `port` (0: a free one) until SIGINT or SIGTERM, and returns 0.
// Prints "serving IMAGE at http://ADDRESS:PORT/" first and one line per request after it, and a
// warning line first when `address` lets other hosts connect. When the file changes on disk, the
// next request loads and verifies it again and is answered from the new image, or with 503 while
// it does not verify. With `settings.access`'s user, a request without its credentials gets 401.
// `settings.fallback`, unless empty, names the file that answers app routes (a GET from a browser
// of a path that names nothing and has no "." in its last part). Files that a glob of
// `settings.cacheRules` matches (the first that does) are answered with its value as
// Cache-Control, the others with no-cache. Returns 1 with one error line when the password file
// cannot be used (ReadPasswordFile), the image does not verify at the start, it holds no file
// `fallback`, it cannot listen, or standard output cannot be written.
int ServeImage(const std::string& path, const ImageOffset& offset, const ListenAddress& address,
               std::uint16_t port, const ServeSettings& settings);

} // namespace tarnvik_inspect

#endif
