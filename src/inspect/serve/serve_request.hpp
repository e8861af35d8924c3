// What `tarnvik-inspect serve` answers to one request, decided apart from the HTTP library: the
// target cut and percent-decoded as a device's server decodes it, the client's Accept-Encoding
// and If-None-Match read, and the file found by tarnvik_find_url, the lookup the firmware calls.
#ifndef TARNVIK_INSPECT_SERVE_SERVE_REQUEST_HPP
#define TARNVIK_INSPECT_SERVE_SERVE_REQUEST_HPP

#include <tarnvik/url_lookup.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnvik_inspect {

// The longest request target answered; a longer one gets 414.
constexpr std::size_t kMaxTargetBytes = 8192;

// Percent-decodes the path of a request target (the part before any "?" or "#"). False, and the
// request is refused, for a "%" not followed by two hex digits and for anything the lookup could
// misread once decoded: a NUL, a "/" inside a component (from "%2F"), and a "?" or "#", at which
// the lookup would end the path early.
bool DecodeRequestPath(const char* pRawPath, std::size_t length, std::string* pDecoded);

// Whether an Accept-Encoding value (every header of that name, joined with ",") allows gzip:
// named as "gzip" or "x-gzip" with a quality above 0, or covered by "*" with a quality above 0
// when not named. A quality is "0" or "1" with up to three decimals; any other reads as 0.
bool AcceptsGzip(const std::string& acceptEncoding);

// Whether an If-None-Match value (every header of that name, joined with ",") holds `etag` by
// the weak comparison, or is "*".
bool MatchesEntityTag(const std::string& ifNoneMatch, const std::string& etag);

// The headers of a request that change its answer; `has...` false when the request had none.
struct RequestHeaders {
    bool hasAcceptEncoding = false;
    std::string acceptEncoding;
    bool hasIfNoneMatch = false;
    std::string ifNoneMatch;
};

// An image as the requests see it: the lookup's record and the CRC-32 of all its bytes.
struct ServedBytes {
    const tarnvik_image* pImage = nullptr;
    std::uint32_t crc32 = 0;
};

struct ServeAnswer {
    unsigned status = 500;
    const std::uint8_t* pBody = nullptr; // inside the image, or a static text
    std::size_t bodySize = 0;
    const char* pContentType = "text/plain";
    bool gzip = false;      // the body is the ".gz" form of the name asked for
    bool vary = false;      // the answer depends on Accept-Encoding
    bool fromImage = false; // 200 or 304 for a file of the image: Cache-Control and ETag
    std::string etag;
    std::string location;  // for a redirect
    std::string imageName; // the file of the image that was sent, "" when none was
};

// The answer to a request with this method, raw target and headers: 200 with the file, 304 when
// the client holds it, 301 from a folder named without its "/" that has an index, 400 for a
// target that is refused, 404 for one that names nothing, 405 for any method but GET and HEAD,
// 406 for a file held only as ".gz" when gzip is refused, 414 for a target over the limit.
ServeAnswer AnswerRequest(const ServedBytes& image, const std::string& method,
                          const std::string& rawTarget, const RequestHeaders& headers);

// 400 for a request whose framing is ambiguous, and 503 while the image does not verify.
ServeAnswer BadRequestAnswer();
ServeAnswer UnavailableAnswer();

// The path of a raw target as the log shows it: before any "?" or "#".
std::string TargetPath(const std::string& rawTarget);

} // namespace tarnvik_inspect

#endif
