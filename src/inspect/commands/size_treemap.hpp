// The treemap of `tarnvik-inspect size --html`: one self-contained HTML page (nothing is fetched
// from anywhere) in which every non-empty file is a rectangle whose area is its share of the
// image, inside the rectangle of its folder, with the overhead as a rectangle of its own.
#ifndef TARNVIK_INSPECT_SIZE_TREEMAP_HPP
#define TARNVIK_INSPECT_SIZE_TREEMAP_HPP

#include "image_file.hpp"
#include "image_size.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tarnvik_inspect {

struct TreemapRectangle {
    enum class Kind { kFile, kFolder, kOverhead };
    Kind kind = Kind::kFile;
    std::string name; // the file's or folder's name in the image, as bytes
    std::uint64_t bytes = 0;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    std::size_t group = 0; // the top folder's entry it lies in, which gives its colour
};

// The rectangles of every non-empty file, of every folder that holds one, and of the overhead,
// laid out in `width` by `height` so that each area is `bytes` in proportion to the image
// (squarified, so that they stay near squares): folders first, each before what lies in it.
std::vector<TreemapRectangle> LayOutTreemap(const LoadedImage& image, const ImageSizes& sizes,
                                            double width, double height);

// Writes the page to `path`, the table below the picture; false, with one error line, when it
// cannot be written, and it never writes over the image itself.
bool WriteTreemapPage(const LoadedImage& image, const ImageSizes& sizes, const std::string& table,
                      const std::string& path);

} // namespace tarnvik_inspect

#endif
