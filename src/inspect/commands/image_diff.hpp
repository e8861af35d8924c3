// `tarnvik-inspect diff`: what changed from one image to another. Two images hold the same files
// when they hold the same names with the same bytes, whatever order their filename areas have.
#ifndef TARNVIK_INSPECT_IMAGE_DIFF_HPP
#define TARNVIK_INSPECT_IMAGE_DIFF_HPP

#include "image_file.hpp"

namespace tarnvik_inspect {

// The exit statuses of diff, which are those of diff(1) and not those of the other commands.
constexpr int kDiffSame = 0;
constexpr int kDiffDifferent = 1;
constexpr int kDiffTrouble = 2;

// The files added, removed and changed, in name order, then the change in total size and in
// overhead; nothing at all for images that hold the same files.
int DiffImages(const LoadedImage& oldImage, const LoadedImage& newImage);

} // namespace tarnvik_inspect

#endif
