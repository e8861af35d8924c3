// An image file mapped into memory, and where in it the image begins.
#ifndef TARNVIK_INSPECT_IMAGE_FILE_HPP
#define TARNVIK_INSPECT_IMAGE_FILE_HPP

#include "image_search.hpp"
#include "mapped_file.hpp"

#include <tarnvik/image_reader.hpp>

#include <cstdint>
#include <string>

namespace tarnvik_inspect {

// The most bytes an image can span: every offset in it is a 32-bit number.
constexpr std::uint64_t kMaxImageSize = std::uint64_t{1} << 32;

// Where the image starts in the file: a given byte offset, or wherever an image appended to the
// end of a larger binary begins. `given` tells whether the user chose the offset; only for a
// file read from its start by default is a missing magic worth a hint to search for the image.
struct ImageOffset {
    bool given = false;
    bool automatic = false;
    std::uint64_t bytes = 0;
    // How much the search may read per byte it searches (tests lower it to see it give up).
    std::uint64_t searchBytesPerFileByte = kSearchBytesPerFileByte;
};

// An opened and verified image inside a file mapped into memory. The reader points into `file`,
// so the record is never copied.
struct LoadedImage {
    LoadedImage() = default;
    LoadedImage(const LoadedImage&) = delete;
    LoadedImage& operator=(const LoadedImage&) = delete;

    std::string path;
    MappedFile file;                      // the file from where the image may begin to its end
    const std::uint8_t* pImage = nullptr; // the image's first byte, inside `file`
    std::uint64_t offset = 0;             // where the image begins in the file
    std::size_t size = 0;                 // the bytes from there to the end of the file
    tarnvik::ImageReader reader;
    // Set before LoadImage: the bytes are read into memory of their own instead of mapped.
    bool privateCopy = false;
    // An update file (<tarnvik/update_file.h>) whose header checked: the image follows the header,
    // with the CRC-32 the header gives.
    bool updateFile = false;
    std::uint32_t updateCrc = 0;
};

// Maps the file, finds the image in it and verifies that it fills the rest of the file. A file read
// from its start that begins as an update file is one: its header must check, and the image after
// it must have the header's length and CRC-32. On failure prints one error line saying what is
// wrong and where, and returns false.
bool LoadImage(const std::string& path, const ImageOffset& offset, LoadedImage* pImage);

} // namespace tarnvik_inspect

#endif
