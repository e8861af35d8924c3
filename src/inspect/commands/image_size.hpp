// `tarnvik-inspect size`: what takes the space of an image. Every byte of an image is the header,
// the entry table, the filename area or one file's contents, so the figures add up exactly to the
// image's length.
#ifndef TARNVIK_INSPECT_IMAGE_SIZE_HPP
#define TARNVIK_INSPECT_IMAGE_SIZE_HPP

#include "image_file.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tarnvik_inspect {

// How many of the largest files the table names.
constexpr std::size_t kLargestFilesShown = 10;

// A folder with every file below it, in folders below it too. The top folder's name is empty;
// any other's is its path in the image without a final "/".
struct FolderTotal {
    std::string name;
    std::uint64_t bytes = 0;
    std::uint32_t files = 0;
};

struct ImageSizes {
    std::uint64_t image = 0;
    std::uint64_t header = 0;
    std::uint64_t entryTable = 0;
    std::uint64_t filenameArea = 0;
    std::uint64_t contents = 0;
    std::uint32_t fileCount = 0;
    std::vector<FolderTotal> folders;   // the top folder first, each folder before those below it
    std::vector<std::uint32_t> largest; // entries, the largest first, a tie in table order

    std::uint64_t Overhead() const { return header + entryTable + filenameArea; }
};

ImageSizes MeasureImage(const LoadedImage& image);

// Whether `first` comes before `second` in the folders' order: byte by byte, "/" before every
// other byte, so that each folder stands right above those below it.
bool FolderPrecedes(const std::string& first, const std::string& second);

struct SizeRequest {
    bool json = false;
    bool budgetGiven = false;
    std::uint64_t budget = 0;
    std::string htmlPath; // empty: no treemap
};

// The table (or with `json`, the document) on standard output; with a budget, one more line that
// says how much room is left, or an error line and status 1 when the image takes more; with an
// HTML path, the treemap page written there too.
int SizeImage(const LoadedImage& image, const SizeRequest& request);

// The table as text, which the treemap page shows too.
std::string SizeTable(const LoadedImage& image, const ImageSizes& sizes);

} // namespace tarnvik_inspect

#endif
