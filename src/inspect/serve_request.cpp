/*
 * Turns one request's method, raw path and Accept-Encoding text into a ServeAnswer without doing
 * any input or output. AnswerRequest checks the method first, then decodes the path, derives the
 * lookup flags from AcceptsGzip and asks tarnvik_find_url; a miss gets a second lookup as a folder
 * before it becomes a 404. No state is kept between calls. Bodies are pointed to, not copied, so
 * the image behind a 200 answer must outlive that answer.
 */
#include "serve_request.hpp"

#include <algorithm>
#include <cstring>

namespace tarnvik_inspect {
namespace {

const char kNotFound[] = "404 Not Found\n";
const char kBadRequest[] = "400 Bad Request\n";
const char kNotAllowed[] = "405 Method Not Allowed: this preview answers GET and HEAD\n";
const char kMoved[] = "301 Moved Permanently\n";

// The answer keeps the pointer, so pText must be static text like the constants above. The content
// type stays at ServeAnswer's plain text default.
ServeAnswer TextAnswer(unsigned status, const char* pText) {
    ServeAnswer answer;
    answer.status = status;
    answer.pBody = reinterpret_cast<const std::uint8_t*>(pText);
    answer.bodySize = std::strlen(pText);
    return answer;
}

// The value of a hex digit, or -1.
int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Only A to Z change, whatever the locale, and other bytes pass through as they are.
char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsOptionalWhitespace(char c) {
    return c == ' ' || c == '\t';
}

std::string Trimmed(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsOptionalWhitespace(text[begin])) {
        begin++;
    }
    while (end > begin && IsOptionalWhitespace(text[end - 1])) {
        end--;
    }
    return text.substr(begin, end - begin);
}

std::string Lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), LowerAscii);
    return text;
}

// The quality of one Accept-Encoding element ("gzip;q=0.5"): whether it is above 0. A missing
// q parameter means 1; a malformed one is read as 0, so that nothing is sent that was not asked
// for.
bool HasPositiveQuality(const std::string& parameters) {
    std::size_t at = 0;
    while (at < parameters.size()) {
        std::size_t end = parameters.find(';', at);
        if (end == std::string::npos) {
            end = parameters.size();
        }
        const std::string parameter = Trimmed(parameters.substr(at, end - at));
        if (parameter.size() >= 2 && LowerAscii(parameter[0]) == 'q' && parameter[1] == '=') {
            // The first q parameter decides. One nonzero digit is enough, so the number is never
            // parsed: "q=0.05" passes by its 5, while "q=0.000" and "q=" hold none and give false.
            return parameter.find_first_of("123456789", 2) != std::string::npos;
        }
        at = end + 1;
    }
    return true;
}

bool IsMethodServed(const std::string& method) {
    return method == "GET" || method == "HEAD";
}

ServeAnswer FoundAnswer(const tarnvik_url_match& match) {
    ServeAnswer answer;
    answer.status = 200;
    answer.pBody = match.file.data;
    answer.bodySize = match.file.size;
    answer.pContentType = match.mime_type;
    answer.gzip = match.gzip != 0;
    // The name is copied by its length, without relying on a terminating NUL.
    answer.imageName.assign(match.file.name, match.file.name_length);
    return answer;
}

// A folder named without its "/" is absent to the lookup; the device's server redirects when
// the "/" form finds an index, so that the page's relative links resolve inside the folder.
bool IsFolderWithIndex(const tarnvik_image& image, const std::string& decoded) {
    // A path already ending in "/" was looked up in that form by the caller, so a second try could
    // find nothing new.
    if (decoded.empty() || decoded.back() == '/') {
        return false;
    }
    const std::string folder = decoded + "/";
    tarnvik_url_match match;
    return tarnvik_find_url(&image, folder.data(), folder.size(), 0, &match) == 1;
}

} // namespace

bool DecodeRequestPath(const char* pRawPath, std::size_t length, std::string* pDecoded) {
    std::string decoded;
    decoded.reserve(length);
    for (std::size_t i = 0; i < length; i++) {
        if (pRawPath[i] != '%') {
            decoded.push_back(pRawPath[i]);
            continue;
        }
        // Both digits must lie inside the length: "%41" has length 3 and passes at i = 0 (2 < 3),
        // while "%4" has length 2 and is refused without reading past its end.
        const int high = i + 2 < length ? HexValue(pRawPath[i + 1]) : -1;
        const int low = i + 2 < length ? HexValue(pRawPath[i + 2]) : -1;
        if (high < 0 || low < 0) {
            return false;
        }
        // For "%41" this is 4 * 16 + 1 = 65, "A". The result is not scanned again, so "%2541"
        // becomes the text "%41".
        const char c = static_cast<char>(high * 16 + low);
        // Only characters that came from an escape are tested here; a literal "/" was copied above
        // and still separates components.
        if (c == '\0' || c == '/' || c == '?' || c == '#') {
            return false;
        }
        decoded.push_back(c);
        i += 2;
    }
    *pDecoded = decoded;
    return true;
}

bool AcceptsGzip(const std::string& acceptEncoding) {
    bool named = false;
    bool namedAccepted = false;
    bool anyAccepted = false;
    std::size_t at = 0;
    // With <=, an empty value or a trailing comma yields one empty element, which matches no
    // coding. After the last element, at is size + 1 and the loop ends.
    while (at <= acceptEncoding.size()) {
        std::size_t end = acceptEncoding.find(',', at);
        if (end == std::string::npos) {
            end = acceptEncoding.size();
        }
        const std::string element = acceptEncoding.substr(at, end - at);
        const std::size_t semicolon = element.find(';');
        const std::string coding = Lowered(Trimmed(element.substr(0, semicolon)));
        const bool positive =
            semicolon == std::string::npos || HasPositiveQuality(element.substr(semicolon + 1));
        if (coding == "gzip" || coding == "x-gzip") {
            named = true;
            namedAccepted = namedAccepted || positive;
        } else if (coding == "*") {
            anyAccepted = anyAccepted || positive;
        }
        at = end + 1;
    }
    // An explicit name outweighs "*" wherever it stands: "gzip;q=0, *" gives false, and "*;q=0,
    // gzip" gives true.
    return named ? namedAccepted : anyAccepted;
}

ServeAnswer AnswerRequest(const tarnvik_image& image, const std::string& method,
                          const std::string& rawPath, const std::string& acceptEncoding) {
    if (!IsMethodServed(method)) {
        return TextAnswer(405, kNotAllowed);
    }
    // The lookup strips the leading "/" itself; a target without one (an absolute URL, "*") is
    // none a browser sends for a page.
    std::string decoded;
    if (rawPath.empty() || rawPath[0] != '/' ||
        !DecodeRequestPath(rawPath.data(), rawPath.size(), &decoded)) {
        return TextAnswer(400, kBadRequest);
    }
    const unsigned flags = AcceptsGzip(acceptEncoding) ? TARNVIK_ACCEPT_GZIP : 0u;
    tarnvik_url_match match;
    const int found = tarnvik_find_url(&image, decoded.data(), decoded.size(), flags, &match);
    if (found == 1) {
        return FoundAnswer(match);
    }
    if (found < 0) {
        return TextAnswer(400, kBadRequest);
    }
    if (IsFolderWithIndex(image, decoded)) {
        ServeAnswer answer = TextAnswer(301, kMoved);
        // Built from the raw path, so its escapes survive: "/a%20b" redirects to "/a%20b/", where
        // the decoded form would put a bare space into the header.
        answer.location = rawPath + "/";
        return answer;
    }
    return TextAnswer(404, kNotFound);
}

} // namespace tarnvik_inspect
