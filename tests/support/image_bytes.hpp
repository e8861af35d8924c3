// Images read back by the tests: the header and entry table parsed byte by byte, independent of the
// reader, and the reader's own view of a finished image.
#ifndef TARNVIK_TESTS_SUPPORT_IMAGE_BYTES_HPP
#define TARNVIK_TESTS_SUPPORT_IMAGE_BYTES_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnvik_test {

std::uint32_t LittleEndian32(const std::string& bytes, std::size_t offset);

// One entry of an image as stored, with its name read from the filename area.
struct StoredEntry {
    std::string name;
    std::uint32_t filenameOffset;
    std::uint32_t binaryOffset;
    std::uint32_t binarySize;
};

// Reads the header and the entry table of an image held in memory; fails the calling test (with
// ADD_FAILURE) and returns no entries when they do not lie inside the bytes. Contents offsets are
// not checked, so an unfinished image's placeholders can be read too.
std::vector<StoredEntry> ReadEntryTable(const std::string& image);

// One file of an image as the reader finds it.
struct ImageFile {
    std::string name;
    std::string contents;
    std::uint32_t filenameOffset = 0;
    std::uint32_t binaryOffset = 0;
};

// Checks through the reader every property of a finished image that fills `bytes` exactly; "" when
// it holds, else what is wrong.
std::string CheckFinishedImage(const std::string& bytes);

// The files of an image that passes CheckFinishedImage, in table order, as the reader yields them.
std::vector<ImageFile> FilesOfImage(const std::string& bytes);

// Shows bytes that may not be printable (names of random bytes, messages), for failure reports.
std::string Printable(const std::string& bytes);

} // namespace tarnvik_test

#endif
