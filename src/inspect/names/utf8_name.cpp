#include "utf8_name.hpp"

namespace tarnvik_inspect {
namespace {

constexpr char kReplacementCharacter[] = "\xef\xbf\xbd";

// How many bytes of a well-formed character begin at `at`: from 1 to 4, or 0 when none does. In
// `*pValidPrefix` the bytes that could still begin one (at least 1): an ill-formed part ends
// there, and its replacement stands for all of them.
std::size_t CharacterLength(const unsigned char* pBytes, std::size_t length, std::size_t at,
                            std::size_t* pValidPrefix) {
    const unsigned char lead = pBytes[at];
    *pValidPrefix = 1;
    if (lead < 0x80) {
        return 1;
    }
    std::size_t needed = 0;
    unsigned char low = 0x80; // the range the second byte must lie in
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong form
        high = lead == 0xED ? 0x9F : 0xBF; // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        low = lead == 0xF0 ? 0x90 : 0x80;  // no overlong form
        high = lead == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t i = 1; i <= needed; i++) {
        if (at + i >= length) {
            return 0;
        }
        const unsigned char byte = pBytes[at + i];
        const unsigned char least = i == 1 ? low : 0x80;
        const unsigned char most = i == 1 ? high : 0xBF;
        if (byte < least || byte > most) {
            return 0;
        }
        *pValidPrefix = i + 1;
    }
    return needed + 1;
}

} // namespace

bool IsValidUtf8(const char* pBytes, std::size_t length) {
    const unsigned char* pUnsigned = reinterpret_cast<const unsigned char*>(pBytes);
    std::size_t at = 0;
    while (at < length) {
        std::size_t prefix = 0;
        const std::size_t character = CharacterLength(pUnsigned, length, at, &prefix);
        if (character == 0) {
            return false;
        }
        at += character;
    }
    return true;
}

std::string ToUtf8Replacing(const char* pBytes, std::size_t length) {
    const unsigned char* pUnsigned = reinterpret_cast<const unsigned char*>(pBytes);
    std::string text;
    text.reserve(length);
    std::size_t at = 0;
    while (at < length) {
        std::size_t prefix = 0;
        const std::size_t character = CharacterLength(pUnsigned, length, at, &prefix);
        if (character == 0) {
            text += kReplacementCharacter;
            at += prefix;
            continue;
        }
        text.append(pBytes + at, character);
        at += character;
    }
    return text;
}

std::string ToUtf8Replacing(const std::string& bytes) {
    return ToUtf8Replacing(bytes.data(), bytes.size());
}

std::string HexBytes(const char* pBytes, std::size_t length) {
    static const char kHexDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (std::size_t i = 0; i < length; i++) {
        const unsigned char byte = static_cast<unsigned char>(pBytes[i]);
        hex += kHexDigits[byte >> 4];
        hex += kHexDigits[byte & 0xF];
    }
    return hex;
}

} // namespace tarnvik_inspect
