// The image's byte order, whatever the host's: every integer of the image is an unsigned 32-bit
// value stored least significant byte first. These are the writer's side, made of
// tarnvik_write_u32 of <tarnvik/image_layout.h>, which also writes a slot's trailer and an update
// file's header; an image is read back with tarnvik_read_u32 of the same header.
#ifndef TARNVIK_IMAGE_BYTE_ORDER_HPP
#define TARNVIK_IMAGE_BYTE_ORDER_HPP

#include "image/file_entry.hpp"

#include <tarnvik/image_format.hpp>

#include <cstdint>
#include <cstring>

namespace tarnvik {

inline void PutLittleEndian32(std::uint32_t value, unsigned char* pBytes) {
    tarnvik_write_u32(pBytes, value);
}

// The value whose bytes in memory are the little-endian bytes of `value`: `value` itself on a
// little-endian host, its bytes reversed on a big-endian one. Applied twice it gives `value` back,
// so one function turns a field into the image's order and back again.
inline std::uint32_t SwapToImageOrder(std::uint32_t value) {
    unsigned char bytes[4];
    PutLittleEndian32(value, bytes);
    std::uint32_t stored = 0;
    std::memcpy(&stored, bytes, sizeof(stored));
    return stored;
}

// The 12 bytes of the header as the image stores them.
inline void StoreHeader(const FileSystemHeader& header,
                        unsigned char (&bytes)[format::kHeaderSize]) {
    std::memcpy(bytes + format::kHeaderMagicOffset, header.Magic, sizeof(header.Magic));
    PutLittleEndian32(header.FileCount, bytes + format::kHeaderFileCountOffset);
}

// Turns every field of the entry table between host order and the image's order, in place, so
// that the table is written as one block; a second call turns it back.
inline void SwapEntryTableToImageOrder(FileEntry* pFileEntries, std::uint32_t FileEntryCount) {
    for (std::uint32_t index = 0; index < FileEntryCount; index++) {
        FileEntry& entry = pFileEntries[index];
        entry.FilenameOffset = SwapToImageOrder(entry.FilenameOffset);
        entry.FileBinaryOffset = SwapToImageOrder(entry.FileBinaryOffset);
        entry.FileBinarySize = SwapToImageOrder(entry.FileBinarySize);
    }
}

} // namespace tarnvik

#endif
