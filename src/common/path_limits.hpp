// The packer's limit on the paths its walks hand down, written once for the walks, the image
// writer, and tarnvik-stage, which keeps the limit in the tree it stages so that the packer reports
// a folder past it as it would in the folder itself.
#ifndef TARNVIK_COMMON_PATH_LIMITS_HPP
#define TARNVIK_COMMON_PATH_LIMITS_HPP

#include <cstdint>

namespace tarnvik {

// The longest folder path, and the longest image directory name, that the walks hand down to a
// subdirectory; each must fit with its NUL in the walks' 512-byte buffers. A name of this length
// has at most 1 + 511 / 2 levels, since each level below the root takes at least two characters
// ("x/").
constexpr std::uint32_t kMaxFolderPathLength = 511;

} // namespace tarnvik

#endif
