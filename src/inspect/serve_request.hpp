// What `tarnvik-inspect serve` answers to one request, decided apart from the HTTP library: the
// path percent-decoded as a device's server would decode it, the client's Accept-Encoding read,
// and the file found by tarnvik_find_url, the lookup the firmware calls.
#ifndef TARNVIK_INSPECT_SERVE_REQUEST_HPP
#define TARNVIK_INSPECT_SERVE_REQUEST_HPP

#include <tarnvik/url_lookup.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnvik_inspect {

// Percent-decodes the path of a request target (the part before any "?"). False, and the request
// is refused, for a "%" not followed by two hex digits and for anything the lookup could misread
// once decoded: a NUL, a "/" inside a component (from "%2F"), and a "?" or "#", at which the lookup
// would end the path early.
bool DecodeRequestPath(const char* pRawPath, std::size_t length, std::string* pDecoded);

// Whether an Accept-Encoding value (every header of that name, joined with ",") allows gzip: named
// as "gzip" or "x-gzip" with a quality above 0, or covered by "*" with a quality above 0 when not
// named.
bool AcceptsGzip(const std::string& acceptEncoding);

struct ServeAnswer {
    unsigned status = 500;
    const std::uint8_t* pBody = nullptr; // inside the image, or a static text
    std::size_t bodySize = 0;
    const char* pContentType = "text/plain; charset=utf-8";
    bool gzip = false;     // the body is the ".gz" form of the file asked for
    std::string location;  // for a redirect
    std::string imageName; // the file of the image that was sent, "" when none was
};

// The answer to a request with this method, raw path and Accept-Encoding: 200 with the file, 301
// from a folder named without its "/" that has an index, 400 for a path that is refused, 404 for
// one that names nothing, 405 for any method but GET and HEAD.
ServeAnswer AnswerRequest(const tarnvik_image& image, const std::string& method,
                          const std::string& rawPath, const std::string& acceptEncoding);

} // namespace tarnvik_inspect

#endif
