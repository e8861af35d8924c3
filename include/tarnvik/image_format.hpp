// SPDX-License-Identifier: MIT
//
// The byte layout of a tarnvik file system image for the builder and the tools, in C++ names and
// types: the values themselves are those of <tarnvik/image_layout.h>, where the regions of an image
// are described, so that the builder and the C reader cannot disagree on them.
//
// Every integer is an unsigned 32-bit little-endian value. This header is freestanding, so that
// firmware can include it.
#ifndef TARNVIK_IMAGE_FORMAT_HPP
#define TARNVIK_IMAGE_FORMAT_HPP

#include <tarnvik/image_layout.h>

#include <cstddef>
#include <cstdint>

namespace tarnvik {
namespace format {

// The eight ASCII bytes at offset 0, in reading order, with no terminating NUL.
constexpr char kMagic[TARNVIK_MAGIC_SIZE] = {TARNVIK_MAGIC[0], TARNVIK_MAGIC[1], TARNVIK_MAGIC[2],
                                             TARNVIK_MAGIC[3], TARNVIK_MAGIC[4], TARNVIK_MAGIC[5],
                                             TARNVIK_MAGIC[6], TARNVIK_MAGIC[7]};
constexpr std::size_t kMagicSize = sizeof(kMagic);
static_assert(sizeof(TARNVIK_MAGIC) == TARNVIK_MAGIC_SIZE + 1, "the magic is eight bytes");

constexpr std::uint32_t kHeaderSize = TARNVIK_HEADER_SIZE;
constexpr std::uint32_t kHeaderMagicOffset = TARNVIK_HEADER_MAGIC_OFFSET;
constexpr std::uint32_t kHeaderFileCountOffset = TARNVIK_HEADER_FILE_COUNT_OFFSET;

constexpr std::uint32_t kEntrySize = TARNVIK_ENTRY_SIZE;
constexpr std::uint32_t kEntryTableOffset = TARNVIK_ENTRY_TABLE_OFFSET;
constexpr std::uint32_t kEntryFilenameOffset = TARNVIK_ENTRY_NAME_OFFSET;
constexpr std::uint32_t kEntryBinaryOffset = TARNVIK_ENTRY_CONTENTS_OFFSET;
constexpr std::uint32_t kEntryBinarySize = TARNVIK_ENTRY_CONTENTS_SIZE;

// What an entry's contents offset holds until the writer has copied that entry's file; a finished
// image never holds it.
constexpr std::uint32_t kPlaceholderBinaryOffset = TARNVIK_PLACEHOLDER_OFFSET;
// The largest image, and so the largest position, offset or size the builder records: 2^31 - 1.
constexpr std::uint32_t kMaxImageSize = TARNVIK_MAX_IMAGE_SIZE;

// Image offset of the filename area, the first byte after the entry table.
constexpr std::uint64_t FilenameAreaOffset(std::uint64_t fileCount) {
    return kEntryTableOffset + kEntrySize * fileCount;
}

// Image offset of entry `index`.
constexpr std::uint64_t EntryOffset(std::uint64_t index) {
    return kEntryTableOffset + kEntrySize * index;
}

} // namespace format
} // namespace tarnvik

#endif
