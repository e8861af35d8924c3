// Names from an image as text for JSON and HTML. An image stores names as bytes, which need not be
// UTF-8; these say whether a name is, and give it as UTF-8 with every ill-formed part replaced.
#ifndef TARNVIK_INSPECT_UTF8_NAME_HPP
#define TARNVIK_INSPECT_UTF8_NAME_HPP

#include <cstddef>
#include <string>

namespace tarnvik_inspect {

// Whether the bytes are well-formed UTF-8 (no overlong form, no surrogate, nothing above
// U+10FFFF).
bool IsValidUtf8(const char* pBytes, std::size_t length);

// The bytes with each maximal ill-formed part replaced by one U+FFFD, as Unicode recommends (and
// as Python's "replace" and the web's decoders do): a valid character's bytes stay as they are.
std::string ToUtf8Replacing(const char* pBytes, std::size_t length);
std::string ToUtf8Replacing(const std::string& bytes);

// The bytes as lowercase hexadecimal, two digits each.
std::string HexBytes(const char* pBytes, std::size_t length);

} // namespace tarnvik_inspect

#endif
