// SPDX-License-Identifier: MIT
//
// The byte layout of a tarnvik file system image, shared by the builder and by every reader.
//
// An image is four regions back to back, every offset counted from the image's first byte:
//
//   header        at 0               12 bytes      magic, then the entry count
//   entry table   at 12              12 * N bytes  N entries, strictly ascending by name
//   filename area at 12 + 12 * N     S bytes       every name with one NUL, in walk order
//   contents      after the names    sum of sizes  every file's bytes, in entry-table order
//
// Every integer is an unsigned 32-bit little-endian value. This header is freestanding: it uses
// nothing but <cstddef> and <cstdint>, so that firmware can include it.
#ifndef TARNVIK_IMAGE_FORMAT_HPP
#define TARNVIK_IMAGE_FORMAT_HPP

#include <cstddef>
#include <cstdint>

namespace tarnvik {
namespace format {

// The eight ASCII bytes at offset 0, in reading order, with no terminating NUL.
constexpr char kMagic[8] = {'V', 'a', 'n', 't', 'o', 'r', 'i', 'n'};
constexpr std::size_t kMagicSize = sizeof(kMagic);

constexpr std::uint32_t kHeaderSize = 12;
constexpr std::uint32_t kHeaderMagicOffset = 0;
constexpr std::uint32_t kHeaderFileCountOffset = 8;

constexpr std::uint32_t kEntrySize = 12;
constexpr std::uint32_t kEntryTableOffset = kHeaderSize;
constexpr std::uint32_t kEntryFilenameOffset = 0;
constexpr std::uint32_t kEntryBinaryOffset = 4;
constexpr std::uint32_t kEntryBinarySize = 8;

// What an entry's contents offset holds until the writer has copied that entry's file; a finished
// image never holds it.
constexpr std::uint32_t kPlaceholderBinaryOffset = 0xFFFFFFFFu;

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
