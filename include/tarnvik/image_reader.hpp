// SPDX-License-Identifier: MIT
//
// The C++ face of the in-place reader of <tarnvik/image_reader.h>: the same checks and lookups,
// with C++ names and types. Nothing is copied and nothing is allocated: every view points into the
// image.
//
// `Open` checks every property of a finished image once, and only an image that opened hands out
// files; `Verify` returns what `Open` found, and can also require that the image fills its bound
// exactly (an image file rather than the rest of FLASH).
//
//     tarnvik::ImageReader reader;
//     const auto bound = static_cast<std::size_t>(pFlashEnd - pFlashImage);
//     if (reader.Open(pFlashImage, bound).fault == tarnvik::ImageFault::kNone) {
//         const tarnvik::Lookup hit = reader.Find("web/index.htm");
//         if (hit.found) { /* hit.file.data, hit.file.size */ }
//     }
#ifndef TARNVIK_IMAGE_READER_HPP
#define TARNVIK_IMAGE_READER_HPP

#include <tarnvik/image_format.hpp>
#include <tarnvik/image_reader.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarnvik {

// What is wrong with an image, one value per fault of the C reader, in its order.
enum class ImageFault : std::uint8_t {
    kNone = TARNVIK_FAULT_NONE,
    kHeaderTruncated = TARNVIK_FAULT_HEADER_TRUNCATED,
    kBadMagic = TARNVIK_FAULT_BAD_MAGIC,
    kTableTruncated = TARNVIK_FAULT_TABLE_TRUNCATED,
    kNoFiles = TARNVIK_FAULT_NO_FILES,
    kPlaceholderLeft = TARNVIK_FAULT_PLACEHOLDER_LEFT,
    kContentsStartOutside = TARNVIK_FAULT_CONTENTS_START_OUTSIDE,
    kNameOutsideArea = TARNVIK_FAULT_NAME_OUTSIDE_AREA,
    kNameNotAtStart = TARNVIK_FAULT_NAME_NOT_AT_START,
    kNameUnterminated = TARNVIK_FAULT_NAME_UNTERMINATED,
    kNameMalformed = TARNVIK_FAULT_NAME_MALFORMED,
    kNameReferencedTwice = TARNVIK_FAULT_NAME_REFERENCED_TWICE,
    kNameRepeated = TARNVIK_FAULT_NAME_REPEATED,
    kOrderBroken = TARNVIK_FAULT_ORDER_BROKEN,
    kContentsNotBackToBack = TARNVIK_FAULT_CONTENTS_NOT_BACK_TO_BACK,
    kContentsOutsideBound = TARNVIK_FAULT_CONTENTS_OUTSIDE_BOUND,
    kNameAreaUnterminated = TARNVIK_FAULT_NAME_AREA_UNTERMINATED,
    kNameUnreferenced = TARNVIK_FAULT_NAME_UNREFERENCED,
    kTrailingBytes = TARNVIK_FAULT_TRAILING_BYTES,
    kNameIsFolder = TARNVIK_FAULT_NAME_IS_FOLDER,
    kSizeTooLarge = TARNVIK_FAULT_SIZE_TOO_LARGE,
    kNoImage = TARNVIK_FAULT_NO_IMAGE,
    kImageTooLarge = TARNVIK_FAULT_IMAGE_TOO_LARGE,
};

// A short description of a fault, for messages.
inline const char* DescribeFault(ImageFault fault) {
    return tarnvik_fault_text(static_cast<tarnvik_fault>(fault));
}

// The result of `Open` and `Verify`.
struct ImageStatus {
    static constexpr std::uint32_t kNoEntry = TARNVIK_NO_ENTRY;

    ImageFault fault = ImageFault::kNone;
    std::uint32_t entry = kNoEntry; // the entry the fault was found at, or kNoEntry
    std::size_t imageSize = 0;      // when the image opened: its length in bytes
};

// Whether the image must fill its bound exactly (an image file) or may be followed by other bytes
// (the rest of FLASH).
enum class ImageEnd : std::uint8_t { kWithinBound, kAtBound };

// One file of the image, pointing into it.
struct FileView {
    const char* name = nullptr; // NUL-terminated, inside the filename area
    std::size_t nameLength = 0;
    const std::uint8_t* data = nullptr; // `size` bytes inside the image
    std::uint32_t size = 0;
    std::uint32_t offset = 0; // image offset of the contents
};

// The result of a lookup by name.
struct Lookup {
    bool found = false;
    std::uint32_t index = 0;  // the entry, when found
    std::uint32_t probes = 0; // names compared; at most ceil(log2(N + 1))
    FileView file;            // the file, when found
};

// Compares two names byte by byte as unsigned values, a proper prefix first: the entry order.
inline int CompareImageNames(const char* pFirst, std::size_t firstLength, const char* pSecond,
                             std::size_t secondLength) {
    return tarnvik_compare_names(pFirst, firstLength, pSecond, secondLength);
}

// Whether a name is a relative path whose components are neither empty nor "." or "..".
inline bool IsWellFormedImageName(const char* pName, std::size_t length) {
    return tarnvik_is_well_formed_name(pName, length) != 0;
}

// The name of entry `index` of an image that may not open, for messages that name a broken entry:
// false unless its head is sound and the name starts and ends inside the filename area.
inline bool EntryName(const void* pImage, std::size_t bound, std::uint32_t index,
                      const char** ppName, std::size_t* pLength) {
    return tarnvik_entry_name(pImage, bound, index, ppName, pLength) != 0;
}

class ImageReader {
  public:
    // Checks every property of a finished image; on a fault the reader holds no files.
    ImageStatus Open(const void* pImage, std::size_t bound) {
        std::uint32_t entry = TARNVIK_NO_ENTRY;
        opened_.fault = static_cast<ImageFault>(tarnvik_open(&image_, pImage, bound, &entry));
        opened_.entry = entry;
        opened_.imageSize = image_.size;
        bound_ = bound;
        return opened_;
    }

    std::uint32_t FileCount() const { return image_.file_count; }

    // What `Open` found; with kAtBound, also a fault when bytes follow the image in its bound.
    ImageStatus Verify(ImageEnd end = ImageEnd::kWithinBound) const {
        if (opened_.fault == ImageFault::kNone && end == ImageEnd::kAtBound &&
            image_.size != bound_) {
            ImageStatus trailing;
            trailing.fault = ImageFault::kTrailingBytes;
            return trailing;
        }
        return opened_;
    }

    // Entry `index` in table order; false when there is no such entry.
    bool File(std::uint32_t index, FileView* pView) const {
        tarnvik_file file;
        if (tarnvik_file_at(&image_, index, &file) == 0) {
            return false;
        }
        *pView = ViewOf(file);
        return true;
    }

    // The name of entry `index` alone; false when there is no such entry.
    bool Name(std::uint32_t index, const char** ppName, std::size_t* pLength) const {
        tarnvik_file file;
        if (tarnvik_file_at(&image_, index, &file) == 0) {
            return false;
        }
        *ppName = file.name;
        *pLength = file.name_length;
        return true;
    }

    // Binary search for a name, in at most ceil(log2(N + 1)) probes.
    Lookup Find(const char* pName, std::size_t nameLength) const {
        Lookup lookup;
        tarnvik_file file;
        lookup.found = tarnvik_find_counted(&image_, pName, nameLength, &file, &lookup.probes) != 0;
        if (lookup.found) {
            lookup.index = file.index;
            lookup.file = ViewOf(file);
        }
        return lookup;
    }

    Lookup Find(const char* pName) const { return Find(pName, std::strlen(pName)); }

  private:
    FileView ViewOf(const tarnvik_file& file) const {
        FileView view;
        view.name = file.name;
        view.nameLength = file.name_length;
        view.data = file.data;
        view.size = file.size;
        view.offset = static_cast<std::uint32_t>(file.data - image_.base);
        return view;
    }

    tarnvik_image image_ = {nullptr, 0, 0};
    ImageStatus opened_ = {ImageFault::kHeaderTruncated, TARNVIK_NO_ENTRY, 0};
    std::size_t bound_ = 0;
};

} // namespace tarnvik

#endif
