// The search behind --offset auto: where in a larger binary an appended image begins.
#ifndef TARNVIK_INSPECT_IMAGE_SEARCH_HPP
#define TARNVIK_INSPECT_IMAGE_SEARCH_HPP

#include <cstddef>
#include <cstdint>

namespace tarnvik_inspect {

// How many bytes the search may examine for each byte it searches, before it gives up.
constexpr std::uint64_t kSearchBytesPerFileByte = 8;

struct AppendedImageSearch {
    bool found = false;
    bool gaveUp = false;             // the allowance ran out before an image was found
    std::size_t offset = 0;          // where the image begins, when found
    std::uint64_t bytesExamined = 0; // never more than the allowance
};

// The lowest offset at which an image begins that verifies and ends exactly at the end of `bytes`.
// Firmware in front of the image may contain the magic bytes itself, so every occurrence is a
// candidate; the outermost image wins when one image holds another as its last file. Every byte
// the search reads is counted, and it gives up rather than take the count past `allowance`.
AppendedImageSearch FindAppendedImage(const std::uint8_t* pBytes, std::size_t size,
                                      std::uint64_t allowance);

} // namespace tarnvik_inspect

#endif
