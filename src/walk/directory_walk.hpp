// The two walks over the source tree. Both take entries in listing order, depth first, walk into
// directories only, skip "." and "..", and treat every other entry, including one whose status
// cannot be queried, as a file.
#ifndef TARNVIK_WALK_DIRECTORY_WALK_HPP
#define TARNVIK_WALK_DIRECTORY_WALK_HPP

#include "common/path_limits.hpp"
#include "driver/file_system_build.hpp"

#include <tarnvik/image_format.hpp>

#include <cstdint>

// The longest directory path, and the longest image directory name, that the walks hand down to a
// subdirectory; each must fit with its NUL in a buffer of this size plus one.
constexpr std::uint32_t kMaxChildPathLength = tarnvik::kMaxFolderPathLength;

// The largest head (header, entry table and filename area) an image may have: every position in
// the image must be a non-negative signed 32-bit value.
constexpr std::uint64_t kMaxImageHeadSize = tarnvik::format::kMaxImageSize;

// Whether an image of `fileCount` files whose names take `filenameBytes` bytes has a head that
// fits.
bool ImageHeadFits(std::uint64_t fileCount, std::uint64_t filenameBytes);

// Sizing pass: counts the files below pDirectoryName and the filename-area bytes their names need,
// where ImageDirectoryNameLength is the length of the prefix their names carry. On failure prints
// one message and leaves both outputs unwritten.
int _CountFilesInDirectoryTree(const char* pDirectoryName, std::uint32_t ImageDirectoryNameLength,
                               std::uint32_t* pFileCount, std::uint32_t* pFilenameSize);

// Population pass: appends every file's name to the filename area and fills one entry per file,
// advancing the record's cursors. Fails with the changed-tree message when the tree has grown since
// it was sized.
int _PopulateEntriesFromDirectoryTree(FileSystemBuild* pFileSystemBuild, const char* pDirectoryName,
                                      const char* pImageDirectoryName);

#endif
