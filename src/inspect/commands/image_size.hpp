// `tarnvik-inspect size`: what takes the space of an image. Every byte of an image is the header,
// the entry table, the filename area or one file's contents, so the figures add up exactly to the
// image's length.
#ifndef TARNVIK_INSPECT_IMAGE_SIZE_HPP
#define TARNVIK_INSPECT_IMAGE_SIZE_HPP

#include "image_file.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvik_inspect {

// How many of the largest files the table names.
constexpr std::size_t kLargestFilesShown = 10;

// How deep the table and the treemap show folders, the top folder being at depth 0. A folder is
// named by its path, so a report of every folder of a deep tree would grow with the square of its
// depth; below this depth the folders are only counted, their bytes in the folders above them.
constexpr std::uint32_t kFolderDepthShown = 8;

constexpr std::uint32_t kNoFolder = 0xFFFFFFFF;

// A folder with every file below it, in folders below it too, given by its own name and the
// folder it lies in, so that a tree of any depth takes room in proportion to its names.
struct FolderTotal {
    std::string_view name; // the last component of its path, inside the image; "" for the top
    std::uint32_t parent = kNoFolder; // its index in ImageSizes::folders; kNoFolder for the top
    std::uint32_t depth = 0;          // 0 for the top, 1 for a folder in it, and so on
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
    // The top folder first, each folder right before those below it, folders of one parent in
    // byte order of their names (the order of their paths with "/" before every other byte).
    std::vector<FolderTotal> folders;
    std::vector<std::uint32_t> fileFolders; // by entry: the folder it lies in directly
    std::vector<std::uint32_t> largest;     // entries, the largest first, a tie in table order

    std::uint64_t Overhead() const { return header + entryTable + filenameArea; }
};

// The image's length and what it is made of, without the folders and the largest files.
ImageSizes MeasureTotals(const LoadedImage& image);

// Everything above, with every folder and the largest files; time and memory in proportion to
// the image's names and entries, however deep its folders.
ImageSizes MeasureImage(const LoadedImage& image);

// A folder's path in the image without a final "/" ("" for the top).
std::string FolderPath(const ImageSizes& sizes, std::uint32_t folder);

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
