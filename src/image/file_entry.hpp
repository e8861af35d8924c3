// The image's header and entry records, identical in memory and in the image.
#ifndef TARNVIK_IMAGE_FILE_ENTRY_HPP
#define TARNVIK_IMAGE_FILE_ENTRY_HPP

#include <tarnvik/image_format.hpp>

#include <cstdint>

// The builder writes its records as they lie in memory, which is the image's byte order only on a
// little-endian host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the image writer stores records unconverted and needs a little-endian host");

struct FileSystemHeader {
    char Magic[8];
    std::uint32_t FileCount;
};

struct FileEntry {
    std::uint32_t FilenameOffset;
    std::uint32_t FileBinaryOffset;
    std::uint32_t FileBinarySize;
};

static_assert(sizeof(FileSystemHeader) == tarnvik::format::kHeaderSize, "header is 12 bytes");
static_assert(sizeof(FileEntry) == tarnvik::format::kEntrySize, "an entry is 12 bytes");
static_assert(offsetof(FileSystemHeader, FileCount) == tarnvik::format::kHeaderFileCountOffset,
              "header field order");
static_assert(offsetof(FileEntry, FilenameOffset) == tarnvik::format::kEntryFilenameOffset &&
                  offsetof(FileEntry, FileBinaryOffset) == tarnvik::format::kEntryBinaryOffset &&
                  offsetof(FileEntry, FileBinarySize) == tarnvik::format::kEntryBinarySize,
              "entry field order");

#endif
