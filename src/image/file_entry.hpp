// The image's header and entry records as the builder holds them in memory, in host byte order;
// the writer turns them into the image's little-endian order as it writes them
// (image/byte_order.hpp).
#ifndef TARNVIK_IMAGE_FILE_ENTRY_HPP
#define TARNVIK_IMAGE_FILE_ENTRY_HPP

#include <tarnvik/image_format.hpp>

#include <cstddef>
#include <cstdint>

struct FileSystemHeader {
    char Magic[8];
    std::uint32_t FileCount;
};

struct FileEntry {
    std::uint32_t FilenameOffset;
    std::uint32_t FileBinaryOffset;
    std::uint32_t FileBinarySize;
};

// The entry table is written from memory as one block, so an entry must lie in memory exactly as
// the image lays it out.
static_assert(sizeof(FileEntry) == tarnvik::format::kEntrySize, "an entry is 12 bytes");
static_assert(offsetof(FileEntry, FilenameOffset) == tarnvik::format::kEntryFilenameOffset &&
                  offsetof(FileEntry, FileBinaryOffset) == tarnvik::format::kEntryBinaryOffset &&
                  offsetof(FileEntry, FileBinarySize) == tarnvik::format::kEntryBinarySize,
              "entry field order");

#endif
