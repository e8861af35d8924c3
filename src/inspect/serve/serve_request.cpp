/*
 * Turns a method, a raw target and two headers into a complete answer, with no input or output and
 * no state kept between calls. AnswerRequest refuses bad requests first, then decodes the path,
 * picks the lookup flags from Accept-Encoding and lets the lookup's result choose between a file,
 * a redirect and an error text. A found file passes through FoundAnswer, which adds its tag and
 * may reduce it to a 304. Bodies are borrowed pointers, into the image or into the static texts
 * here, so the image must outlive the answer made from it.
 */
#include "serve_request.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tarnvik_inspect {
namespace {

const char kNotFound[] = "404 Not Found\n";
const char kBadRequest[] = "400 Bad Request\n";
const char kNotAllowed[] = "405 Method Not Allowed: this preview answers GET and HEAD\n";
const char kMoved[] = "301 Moved Permanently\n";
const char kNotAcceptable[] = "406 Not Acceptable: this file is held only in its gzip form\n";
const char kTooLong[] = "414 URI Too Long\n";
const char kUnavailable[] =
    "503 Service Unavailable: the image changed on disk and does not verify; see the server's "
    "error line\n";

// The body points at pText without copying it, so pText must have static lifetime, as the
// constants above do. The size leaves out the terminating NUL. Etag and fromImage keep their
// defaults, which marks the answer as not coming from the image.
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

// Changes only A to Z, whatever the locale, so header tokens compare the same on every host.
char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsOptionalWhitespace(char c) {
    return c == ' ' || c == '\t';
}

// Text made only of blanks gives "": begin reaches end in the first loop and the second has
// nothing left to do.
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

// A quality value as HTTP writes one: "0" or "1", then optionally "." and up to three digits,
// which for "1" must be zeros. Whether it is above 0; anything else is malformed and refuses.
bool IsPositiveQuality(const std::string& value) {
    if (value.empty() || (value[0] != '0' && value[0] != '1')) {
        return false;
    }
    if (value.size() == 1) {
        return value[0] == '1';
    }
    // Five characters are the longest form, as in "0.125"; "0.0001" has six and is refused.
    if (value[1] != '.' || value.size() > 5) {
        return false;
    }
    const std::string decimals = value.substr(2);
    if (decimals.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    // "1." and "1.000" pass, "1.001" does not, since a quality cannot exceed 1. For "0" the same
    // search is read the other way: "0.001" is positive, "0." and "0.000" are not.
    if (value[0] == '1') {
        return decimals.find_first_not_of('0') == std::string::npos;
    }
    return decimals.find_first_not_of('0') != std::string::npos;
}

// The parameters of one Accept-Encoding element ("gzip;q=0.5"): whether its quality is above 0.
// Without a q parameter it is 1.
bool HasPositiveQuality(const std::string& parameters) {
    std::size_t at = 0;
    // The bound is inclusive so that an empty string is still read as one empty parameter; the
    // step to end + 1 after the last one passes size and ends the loop.
    while (at <= parameters.size()) {
        std::size_t end = parameters.find(';', at);
        if (end == std::string::npos) {
            end = parameters.size();
        }
        const std::string parameter = Trimmed(parameters.substr(at, end - at));
        if (parameter.size() >= 2 && LowerAscii(parameter[0]) == 'q' && parameter[1] == '=') {
            // The first q parameter decides, and later ones are not read.
            return IsPositiveQuality(parameter.substr(2));
        }
        at = end + 1;
    }
    return true;
}

// The comparison is case-sensitive, as HTTP methods are, so "get" is answered with 405.
bool IsMethodServed(const std::string& method) {
    return method == "GET" || method == "HEAD";
}

// "CCCCCCCC-N": the image's CRC and the index of the entry sent, so that the two forms of a file
// differ and any change of the image changes every tag.
std::string EntityTag(std::uint32_t crc32, std::uint32_t index) {
    char tag[32];
    // The double quotes are part of the tag, because MatchesEntityTag compares with them included.
    // CRC 0x1a2b and index 3 give "00001a2b-3" in quotes, and the longest result, 22 bytes with
    // its NUL, fits the buffer.
    std::snprintf(tag, sizeof tag, "\"%08x-%u\"", static_cast<unsigned>(crc32),
                  static_cast<unsigned>(index));
    return tag;
}

ServeAnswer FoundAnswer(const ServedBytes& image, const tarnvik_url_match& match, bool vary,
                        const RequestHeaders& headers) {
    ServeAnswer answer;
    answer.status = 200;
    answer.pBody = match.file.data;
    answer.bodySize = match.file.size;
    answer.pContentType = match.mime_type;
    answer.gzip = match.gzip != 0;
    answer.vary = vary;
    answer.fromImage = true;
    answer.etag = EntityTag(image.crc32, match.file.index);
    answer.imageName.assign(match.file.name, match.file.name_length);
    // A 304 drops the body but keeps the tag, vary and the image name, so the headers and the log
    // can still describe the file.
    if (headers.hasIfNoneMatch && MatchesEntityTag(headers.ifNoneMatch, answer.etag)) {
        answer.status = 304;
        answer.pBody = nullptr;
        answer.bodySize = 0;
    }
    return answer;
}

int Find(const ServedBytes& image, const std::string& path, unsigned flags,
         tarnvik_url_match* pMatch) {
    return tarnvik_find_url(image.pImage, path.data(), path.size(), flags, pMatch);
}

// Whether the name looked up has a ".gz" form: then the answer depends on Accept-Encoding, on
// the plain form as on the gzip one.
bool HasGzipForm(const ServedBytes& image, const std::string& path, const tarnvik_url_match& sent) {
    if (sent.gzip != 0) {
        return true;
    }
    // The plain form was sent, so a second lookup that allows gzip tells whether another client
    // would have received the other form.
    tarnvik_url_match withGzip;
    return Find(image, path, TARNVIK_ACCEPT_GZIP, &withGzip) == 1 && withGzip.gzip != 0;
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
        // Both digits must lie inside the length: "%41" at the very end passes with i + 2 equal to
        // length - 1, while "%4" leaves -1 and is refused.
        const int high = i + 2 < length ? HexValue(pRawPath[i + 1]) : -1;
        const int low = i + 2 < length ? HexValue(pRawPath[i + 2]) : -1;
        if (high < 0 || low < 0) {
            return false;
        }
        const char c = static_cast<char>(high * 16 + low);
        // Tested after decoding, so only escaped characters are caught here: "%2F" gives 2 * 16 +
        // 15 = 47, a "/", and is refused, while a literal "/" was copied above.
        if (c == '\0' || c == '/' || c == '?' || c == '#') {
            return false;
        }
        decoded.push_back(c);
        // Skips the two digits, and the loop steps over the "%". Decoded output is not scanned
        // again, so "%2541" becomes "%41" and stays so.
        i += 2;
    }
    *pDecoded = decoded;
    return true;
}

// Gzip's own entry outranks "*" wherever it stands, so the two are tallied apart and weighed only
// at the end: "gzip;q=0, *" refuses gzip although "*" accepts it. An empty value names nothing and
// gives false.
bool AcceptsGzip(const std::string& acceptEncoding) {
    bool named = false;
    bool namedAccepted = false;
    bool anyAccepted = false;
    std::size_t at = 0;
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
    return named ? namedAccepted : anyAccepted;
}

bool MatchesEntityTag(const std::string& ifNoneMatch, const std::string& etag) {
    std::size_t at = 0;
    const std::size_t size = ifNoneMatch.size();
    while (at < size) {
        if (IsOptionalWhitespace(ifNoneMatch[at]) || ifNoneMatch[at] == ',') {
            at++;
            continue;
        }
        if (ifNoneMatch[at] == '*') {
            return true;
        }
        // Dropping the weak prefix before comparing is what makes the comparison weak: W/"a-1"
        // matches "a-1". At the end of the string compare sees fewer characters and simply
        // differs.
        if (ifNoneMatch.compare(at, 2, "W/") == 0) {
            at += 2;
        }
        if (at >= size || ifNoneMatch[at] != '"') {
            return false; // malformed: nothing after it can be read reliably
        }
        const std::size_t close = ifNoneMatch.find('"', at + 1);
        if (close == std::string::npos) {
            return false;
        }
        // Compares the whole quoted tag, both quotes included, so a tag that is only a prefix of
        // the other does not match.
        if (ifNoneMatch.compare(at, close + 1 - at, etag) == 0) {
            return true;
        }
        at = close + 1;
    }
    return false;
}

std::string TargetPath(const std::string& rawTarget) {
    // With neither character present the search gives npos, and substr returns the whole target.
    return rawTarget.substr(0, rawTarget.find_first_of("?#"));
}

ServeAnswer AnswerRequest(const ServedBytes& image, const std::string& method,
                          const std::string& rawTarget, const RequestHeaders& headers) {
    // The method is not looked at again after this, so HEAD gets the same answer as GET, body and
    // size included.
    if (!IsMethodServed(method)) {
        ServeAnswer answer = TextAnswer(405, kNotAllowed);
        return answer;
    }
    if (rawTarget.size() > kMaxTargetBytes) {
        return TextAnswer(414, kTooLong);
    }
    // The query and the fragment are cut before decoding, so that an escaped "?" stays part of
    // the path. A target without a leading "/" (an absolute URL, "*") is none a browser sends for
    // a page.
    const bool hasBlankOrControl = std::any_of(rawTarget.begin(), rawTarget.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
    });
    if (hasBlankOrControl) {
        return TextAnswer(400, kBadRequest);
    }
    const std::string rawPath = TargetPath(rawTarget);
    std::string decoded;
    if (rawPath.empty() || rawPath[0] != '/' ||
        !DecodeRequestPath(rawPath.data(), rawPath.size(), &decoded)) {
        return TextAnswer(400, kBadRequest);
    }
    // Without Accept-Encoding any coding is acceptable, the plain form preferred.
    const unsigned flags =
        headers.hasAcceptEncoding && AcceptsGzip(headers.acceptEncoding) ? TARNVIK_ACCEPT_GZIP : 0u;
    tarnvik_url_match match;
    int found = Find(image, decoded, flags, &match);
    // Only a client that sent no Accept-Encoding gets this second try. One that sent the header
    // and does not accept gzip falls through to the 406 below.
    if (found == 0 && match.needs_gzip != 0 && !headers.hasAcceptEncoding) {
        found = Find(image, decoded, TARNVIK_ACCEPT_GZIP, &match);
    }
    if (found == 1) {
        return FoundAnswer(image, match, HasGzipForm(image, decoded, match), headers);
    }
    if (found < 0) {
        return TextAnswer(400, kBadRequest);
    }
    if (match.redirect != 0) {
        ServeAnswer answer = TextAnswer(301, kMoved);
        // Built from the raw path, not the decoded one, so its escapes stay valid in the new URL.
        answer.location = rawPath + "/";
        const std::size_t query = rawTarget.find('?');
        // The "?" starts a query only where the path ends; in "/docs#a?b" it belongs to the
        // fragment and is left out. "/docs?x=1#top" becomes "/docs/?x=1". Without a "#" the count
        // is still larger than what remains, and substr stops at the end.
        if (query != std::string::npos && query == rawPath.size()) {
            answer.location += rawTarget.substr(query, rawTarget.find('#', query) - query);
        }
        return answer;
    }
    if (match.needs_gzip != 0) {
        ServeAnswer answer = TextAnswer(406, kNotAcceptable);
        // Another Accept-Encoding would have received the file, so a cache must not reuse this
        // refusal for every client.
        answer.vary = true;
        return answer;
    }
    return TextAnswer(404, kNotFound);
}

ServeAnswer BadRequestAnswer() {
    return TextAnswer(400, kBadRequest);
}

ServeAnswer UnavailableAnswer() {
    return TextAnswer(503, kUnavailable);
}

} // namespace tarnvik_inspect
