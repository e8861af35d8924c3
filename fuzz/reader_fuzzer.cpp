// libFuzzer target for the reader: any bytes at all, opened, read through every accessor and
// verified. Out-of-bound reads are the sanitizers' to find; this target checks that whatever
// verifies really has the properties the reader promises, and that looking for an appended image
// in a larger file only ever yields one that verifies.
#include "image_file.hpp"

#include <tarnvik/image_reader.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #condition, __LINE__);            \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)

// ceil(log2(n + 1)): the number of bits in n.
std::uint32_t MaxProbes(std::uint32_t count) {
    std::uint32_t bits = 0;
    while (count != 0) {
        bits++;
        count >>= 1;
    }
    return bits;
}

bool Inside(const void* pStart, std::size_t size, const void* pFirst, std::size_t length) {
    const auto start = reinterpret_cast<std::uintptr_t>(pStart);
    const auto first = reinterpret_cast<std::uintptr_t>(pFirst);
    return first >= start && first - start <= size && length <= size - (first - start);
}

// Reads every entry the reader hands out, so that the sanitizers see each byte touched.
unsigned TouchEverything(const tarnvik::ImageReader& reader, const std::uint8_t* pData,
                         std::size_t size) {
    unsigned sum = 0;
    const std::uint32_t limit = reader.FileCount() < 4096 ? reader.FileCount() + 1 : 4096;
    for (std::uint32_t i = 0; i < limit; i++) {
        tarnvik::FileView view;
        if (!reader.File(i, &view)) {
            continue;
        }
        FUZZ_CHECK(Inside(pData, size, view.name, view.nameLength + 1));
        FUZZ_CHECK(view.name[view.nameLength] == '\0');
        FUZZ_CHECK(Inside(pData, size, view.data, view.size));
        for (std::uint32_t at = 0; at < view.size; at++) {
            sum += view.data[at];
        }
        const tarnvik::Lookup lookup = reader.Find(view.name, view.nameLength);
        if (lookup.found) {
            FUZZ_CHECK(std::strcmp(lookup.file.name, view.name) == 0);
        }
    }
    return sum;
}

// What a verified image promises: every entry readable, names strictly ascending, contents back to
// back up to the image's size, and every name found at its own index within the probe limit.
void CheckVerifiedImage(const tarnvik::ImageReader& reader, const std::uint8_t* pData,
                        std::size_t size, std::size_t imageSize) {
    FUZZ_CHECK(reader.FileCount() > 0);
    FUZZ_CHECK(imageSize <= size);
    tarnvik::FileView previous;
    std::size_t contentsEnd = 0;
    for (std::uint32_t i = 0; i < reader.FileCount(); i++) {
        tarnvik::FileView view;
        FUZZ_CHECK(reader.File(i, &view));
        FUZZ_CHECK(tarnvik::IsWellFormedImageName(view.name, view.nameLength));
        FUZZ_CHECK(std::memchr(view.name, '\0', view.nameLength) == nullptr);
        if (i > 0) {
            FUZZ_CHECK(tarnvik::CompareImageNames(previous.name, previous.nameLength, view.name,
                                                  view.nameLength) < 0);
            FUZZ_CHECK(view.offset == contentsEnd);
        }
        FUZZ_CHECK(Inside(pData, imageSize, view.data, view.size));
        contentsEnd = static_cast<std::size_t>(view.offset) + view.size;
        const tarnvik::Lookup lookup = reader.Find(view.name, view.nameLength);
        FUZZ_CHECK(lookup.found && lookup.index == i);
        FUZZ_CHECK(lookup.probes <= MaxProbes(reader.FileCount()));
        previous = view;
    }
    FUZZ_CHECK(contentsEnd == imageSize);
    const tarnvik::ImageStatus atBound = reader.Verify(tarnvik::ImageEnd::kAtBound);
    FUZZ_CHECK((atBound.fault == tarnvik::ImageFault::kNone) == (imageSize == size));
}

// A query taken from the input's tail; a hit must be the name asked for.
void CheckLookupOfTail(const tarnvik::ImageReader& reader, const std::uint8_t* pData,
                       std::size_t size) {
    if (size == 0) {
        return;
    }
    const std::size_t length = pData[0] % 32 < size ? pData[0] % 32 : size;
    const char* pQuery = reinterpret_cast<const char*>(pData + size - length);
    const tarnvik::Lookup lookup = reader.Find(pQuery, length);
    FUZZ_CHECK(lookup.probes <= MaxProbes(reader.FileCount()));
    if (lookup.found) {
        FUZZ_CHECK(lookup.file.nameLength == length);
        FUZZ_CHECK(std::memcmp(lookup.file.name, pQuery, length) == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t size) {
    tarnvik::ImageReader reader;
    const tarnvik::ImageStatus opened = reader.Open(pData, size);
    if (opened.fault != tarnvik::ImageFault::kNone) {
        FUZZ_CHECK(reader.FileCount() == 0);
    }
    static_cast<void>(TouchEverything(reader, pData, size));
    CheckLookupOfTail(reader, pData, size);
    const tarnvik::ImageStatus verified = reader.Verify(tarnvik::ImageEnd::kWithinBound);
    if (verified.fault == tarnvik::ImageFault::kNone) {
        CheckVerifiedImage(reader, pData, size, verified.imageSize);
    }

    std::size_t offset = 0;
    if (tarnvik_inspect::FindAppendedImage(pData, size, &offset)) {
        tarnvik::ImageReader appended;
        FUZZ_CHECK(appended.Open(pData + offset, size - offset).fault ==
                   tarnvik::ImageFault::kNone);
        FUZZ_CHECK(appended.Verify(tarnvik::ImageEnd::kAtBound).fault ==
                   tarnvik::ImageFault::kNone);
    }
    return 0;
}
