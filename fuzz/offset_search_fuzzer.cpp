// libFuzzer target for the search behind --offset auto: any bytes taken as a FLASH binary. The
// search rules places out by a pre-filter of its own before the verifier sees them, so this
// target checks the pre-filter against the plain way: the verifier run at every place where the
// magic occurs. Unless the search gave up, both must find the same image at the same offset, or
// both none; and whatever happens, the search never reads more than its allowance of 8 bytes per
// byte of input.
#include "fuzz_check.hpp"
#include "image_search.hpp"

#include <tarnvik/image_reader.hpp>

#include <cstdint>
#include <cstring>

namespace {

// The lowest offset at which an image begins that verifies and fills the rest of the bytes, found
// by the verifier alone; the size when there is none. Quadratic, and fine for a fuzzer's inputs.
std::size_t FirstImageByTheVerifierAlone(const std::uint8_t* pData, std::size_t size) {
    for (std::size_t at = 0; size - at >= tarnvik::format::kHeaderSize; at++) {
        if (std::memcmp(pData + at, tarnvik::format::kMagic, tarnvik::format::kMagicSize) != 0) {
            continue;
        }
        tarnvik::ImageReader reader;
        if (reader.Open(pData + at, size - at).fault == tarnvik::ImageFault::kNone &&
            reader.Verify(tarnvik::ImageEnd::kAtBound).fault == tarnvik::ImageFault::kNone) {
            return at;
        }
    }
    return size;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t size) {
    const std::uint64_t allowance = size * tarnvik_inspect::kSearchBytesPerFileByte;
    const tarnvik_inspect::AppendedImageSearch search =
        tarnvik_inspect::FindAppendedImage(pData, size, allowance);
    FUZZ_CHECK(search.bytesExamined <= allowance);
    FUZZ_CHECK(!(search.found && search.gaveUp));
    if (search.gaveUp) {
        return 0;
    }
    const std::size_t expected = FirstImageByTheVerifierAlone(pData, size);
    FUZZ_CHECK(search.found == (expected != size));
    if (search.found) {
        FUZZ_CHECK(search.offset == expected);
    }
    return 0;
}
