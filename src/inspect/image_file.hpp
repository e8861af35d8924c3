// An image file read into memory, and where in it the image begins.
#ifndef TARNVIK_INSPECT_IMAGE_FILE_HPP
#define TARNVIK_INSPECT_IMAGE_FILE_HPP

#include <tarnvik/image_reader.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace tarnvik_inspect {

// Where the image starts in the file: a given byte offset, or wherever an image appended to the
// end of a larger binary begins. `given` tells whether the user chose the offset; only for a
// file read from its start by default is a missing magic worth a hint to search for the image.
struct ImageOffset {
    bool given = false;
    bool automatic = false;
    std::uint64_t bytes = 0;
};

// Reads a whole file; on failure prints one error line and returns false.
bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>* pContents);

// The lowest offset at which an image begins that verifies and ends exactly at the end of `bytes`.
// Firmware in front of the image may contain the magic bytes itself, so every occurrence is a
// candidate; the outermost image wins when one image holds another as its last file.
bool FindAppendedImage(const std::uint8_t* pBytes, std::size_t size, std::size_t* pOffset);

// An opened and verified image inside a file held in memory. The reader points into `bytes`, so
// the record is never copied.
struct LoadedImage {
    LoadedImage() = default;
    LoadedImage(const LoadedImage&) = delete;
    LoadedImage& operator=(const LoadedImage&) = delete;

    std::string path;
    std::vector<std::uint8_t> bytes;
    std::size_t offset = 0;
    std::size_t size = 0;
    tarnvik::ImageReader reader;
};

// Reads the file, finds the image in it and verifies that it fills the rest of the file. On
// failure prints one error line saying what is wrong and where, and returns false.
bool LoadImage(const std::string& path, const ImageOffset& offset, LoadedImage* pImage);

} // namespace tarnvik_inspect

#endif
