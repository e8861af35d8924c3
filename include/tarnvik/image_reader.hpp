// Reads a tarnvik file system image where it lies, on the host or on a microcontroller.
//
// The reader is opened on the address of the image's first byte and a bound: the number of bytes
// from there that may be read. The image stores no total size, so on a device the bound may simply
// run to the end of FLASH. Nothing is copied and nothing is allocated: every view points into the
// image. Every integer is read byte by byte as little-endian, so the image may sit at any alignment
// on a host of either byte order.
//
// No accessor reads outside the bound, whatever the bytes are. `Open` checks only what the
// accessors rely on (header, entry table and where the filename area ends); `Verify` checks every
// property of a finished image and names the first one that fails, with the entry it was found at.
//
// Freestanding: <cstddef>, <cstdint> and <cstring> only; no heap, exceptions, RTTI or streams.
//
//     tarnvik::ImageReader reader;
//     if (reader.Open(pFlashImage, flashEnd - pFlashImage).fault == tarnvik::ImageFault::kNone &&
//         reader.Verify().fault == tarnvik::ImageFault::kNone) {
//         const tarnvik::Lookup hit = reader.Find("web/index.htm");
//         if (hit.found) { /* hit.file.data, hit.file.size */ }
//     }
#ifndef TARNVIK_IMAGE_READER_HPP
#define TARNVIK_IMAGE_READER_HPP

#include <tarnvik/image_format.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarnvik {

// What is wrong with an image. Verify reports the first fault it meets: those of the head first,
// then entry by entry, then those of the filename area as a whole and of the image's end.
enum class ImageFault : std::uint8_t {
    kNone = 0,
    kHeaderTruncated,       // the bound holds fewer bytes than a header
    kBadMagic,              // the first eight bytes are not the magic
    kTableTruncated,        // the entry table runs past the bound
    kNoFiles,               // the file count is 0, which no finished build leaves
    kPlaceholderLeft,       // entry: its contents were never recorded (an unfinished build)
    kContentsStartOutside,  // entry 0: contents begin inside the table or past the bound
    kNameOutsideArea,       // entry: its name offset lies outside the filename area
    kNameNotAtStart,        // entry: its name offset points into the middle of a name
    kNameUnterminated,      // entry: no NUL ends its name inside the filename area
    kNameMalformed,         // entry: name empty, absolute, or with an empty, "." or ".." part
    kNameReferencedTwice,   // entry: uses the same name bytes as the entry before it
    kNameRepeated,          // entry: holds the same name as the entry before it
    kOrderBroken,           // entry: its name sorts before the name of the entry before it
    kContentsNotBackToBack, // entry: contents do not begin where the previous ones end
    kContentsOutsideBound,  // entry: contents run past the bound
    kNameAreaUnterminated,  // the filename area ends with bytes that no NUL terminates
    kNameUnreferenced,      // the filename area holds a name that no entry uses
    kTrailingBytes,         // bytes follow the image's last byte inside the bound
};

// A short description of a fault, for messages.
inline const char* DescribeFault(ImageFault fault) {
    switch (fault) {
    case ImageFault::kNone:
        return "no fault";
    case ImageFault::kHeaderTruncated:
        return "too short to hold the 12-byte header";
    case ImageFault::kBadMagic:
        return "does not begin with the magic bytes \"Vantorin\"";
    case ImageFault::kTableTruncated:
        return "entry table runs past the end of the image";
    case ImageFault::kNoFiles:
        return "holds no files";
    case ImageFault::kPlaceholderLeft:
        return "contents were never recorded (the build did not finish)";
    case ImageFault::kContentsStartOutside:
        return "contents begin inside the entry table or past the end of the image";
    case ImageFault::kNameOutsideArea:
        return "name offset lies outside the filename area";
    case ImageFault::kNameNotAtStart:
        return "name offset does not point at the start of a name";
    case ImageFault::kNameUnterminated:
        return "name is not terminated inside the filename area";
    case ImageFault::kNameMalformed:
        return "name is empty, absolute, or has an empty, \".\" or \"..\" component";
    case ImageFault::kNameReferencedTwice:
        return "name offset is the same as the previous entry's";
    case ImageFault::kNameRepeated:
        return "name repeats the previous entry's name";
    case ImageFault::kOrderBroken:
        return "name sorts before the previous entry's name";
    case ImageFault::kContentsNotBackToBack:
        return "contents do not begin where the previous contents end";
    case ImageFault::kContentsOutsideBound:
        return "contents run past the end of the image";
    case ImageFault::kNameAreaUnterminated:
        return "filename area ends inside a name";
    case ImageFault::kNameUnreferenced:
        return "filename area holds a name that no entry uses";
    case ImageFault::kTrailingBytes:
        return "bytes follow the end of the image";
    }
    return "unknown fault";
}

// The result of `Open` and `Verify`.
struct ImageStatus {
    static constexpr std::uint32_t kNoEntry = 0xFFFFFFFFu;

    ImageFault fault = ImageFault::kNone;
    std::uint32_t entry = kNoEntry; // the entry the fault was found at, or kNoEntry
    std::size_t imageSize = 0;      // after a successful Verify: the image's length in bytes
};

// Whether the image must fill its bound exactly (an image file) or may be followed by other bytes
// (the rest of FLASH).
enum class ImageEnd : std::uint8_t { kWithinBound, kAtBound };

// One file of the image, pointing into it.
struct FileView {
    const char* name = nullptr; // NUL-terminated, inside the filename area
    std::size_t nameLength = 0;
    const std::uint8_t* data = nullptr; // `size` bytes inside the bound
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
    const std::size_t common = firstLength < secondLength ? firstLength : secondLength;
    const int bytes = std::memcmp(pFirst, pSecond, common);
    if (bytes != 0) {
        return bytes;
    }
    if (firstLength == secondLength) {
        return 0;
    }
    return firstLength < secondLength ? -1 : 1;
}

// Whether a name is a relative path whose components are neither empty nor "." or "..".
inline bool IsWellFormedImageName(const char* pName, std::size_t length) {
    std::size_t componentStart = 0;
    for (std::size_t i = 0; i <= length; i++) {
        if (i < length && pName[i] != '/') {
            continue;
        }
        const std::size_t componentLength = i - componentStart;
        const char* pComponent = pName + componentStart;
        if (componentLength == 0 || (componentLength == 1 && pComponent[0] == '.') ||
            (componentLength == 2 && pComponent[0] == '.' && pComponent[1] == '.')) {
            return false;
        }
        componentStart = i + 1;
    }
    return true;
}

class ImageReader {
  public:
    // Checks the header, that the entry table lies inside the bound and where the filename area
    // ends; on a fault the reader holds no files.
    ImageStatus Open(const void* pImage, std::size_t bound) {
        *this = ImageReader();
        const ImageStatus status = CheckHead(static_cast<const std::uint8_t*>(pImage), bound);
        if (status.fault == ImageFault::kNone) {
            pImage_ = static_cast<const std::uint8_t*>(pImage);
            bound_ = bound;
            fileCount_ = ReadU32(pImage_ + format::kHeaderFileCountOffset);
            nameAreaStart_ = EntryAt(fileCount_);
            nameAreaEnd_ =
                fileCount_ == 0 ? nameAreaStart_ : EntryField(0, format::kEntryBinaryOffset);
        }
        return status;
    }

    std::uint32_t FileCount() const { return fileCount_; }

    // Entry `index` in table order. False when there is no such entry or its name or contents do
    // not lie where they must (only possible in an image that does not verify).
    bool File(std::uint32_t index, FileView* pView) const {
        if (index >= fileCount_) {
            return false;
        }
        FileView view;
        if (!NameOf(index, &view.name, &view.nameLength)) {
            return false;
        }
        const std::uint32_t offset = EntryField(index, format::kEntryBinaryOffset);
        const std::uint32_t size = EntryField(index, format::kEntryBinarySize);
        if (!FitsInBound(offset, size)) {
            return false;
        }
        view.data = pImage_ + offset;
        view.size = size;
        view.offset = offset;
        *pView = view;
        return true;
    }

    // The name of entry `index` alone, for an entry whose contents may be broken. False when
    // there is no such entry or its name does not start and end inside the filename area.
    bool Name(std::uint32_t index, const char** ppName, std::size_t* pLength) const {
        return index < fileCount_ && NameOf(index, ppName, pLength);
    }

    // Binary search for a name, in at most ceil(log2(N + 1)) probes.
    Lookup Find(const char* pName, std::size_t nameLength) const {
        Lookup lookup;
        std::uint32_t low = 0;
        std::uint32_t high = fileCount_;
        while (low < high) {
            const std::uint32_t middle = low + (high - low) / 2;
            const char* pProbe = nullptr;
            std::size_t probeLength = 0;
            lookup.probes++;
            if (!NameOf(middle, &pProbe, &probeLength)) {
                return lookup;
            }
            const int order = CompareImageNames(pName, nameLength, pProbe, probeLength);
            if (order == 0) {
                lookup.index = middle;
                lookup.found = File(middle, &lookup.file);
                return lookup;
            }
            if (order < 0) {
                high = middle;
            } else {
                low = middle + 1;
            }
        }
        return lookup;
    }

    Lookup Find(const char* pName) const { return Find(pName, std::strlen(pName)); }

    // Checks every property of a finished image. On success `imageSize` is the image's length.
    ImageStatus Verify(ImageEnd end = ImageEnd::kWithinBound) const {
        const ImageStatus head = CheckHead(pImage_, bound_);
        if (head.fault != ImageFault::kNone) {
            return head;
        }
        if (fileCount_ == 0) {
            return Fault(ImageFault::kNoFiles);
        }
        std::size_t contentsEnd = nameAreaEnd_;
        const char* pPreviousName = nullptr;
        std::size_t previousLength = 0;
        for (std::uint32_t i = 0; i < fileCount_; i++) {
            const char* pName = nullptr;
            std::size_t nameLength = 0;
            const ImageFault nameFault = CheckName(i, &pName, &nameLength);
            if (nameFault != ImageFault::kNone) {
                return Fault(nameFault, i);
            }
            if (pPreviousName != nullptr) {
                const ImageFault orderFault =
                    CheckOrder(pPreviousName, previousLength, pName, nameLength);
                if (orderFault != ImageFault::kNone) {
                    return Fault(orderFault, i);
                }
            }
            const ImageFault contentsFault = CheckContents(i, &contentsEnd);
            if (contentsFault != ImageFault::kNone) {
                return Fault(contentsFault, i);
            }
            pPreviousName = pName;
            previousLength = nameLength;
        }
        const ImageFault areaFault = CheckNameArea();
        if (areaFault != ImageFault::kNone) {
            return Fault(areaFault);
        }
        if (end == ImageEnd::kAtBound && contentsEnd != bound_) {
            return Fault(ImageFault::kTrailingBytes);
        }
        ImageStatus status;
        status.imageSize = contentsEnd;
        return status;
    }

  private:
    static std::uint32_t ReadU32(const std::uint8_t* pBytes) {
        return static_cast<std::uint32_t>(pBytes[0]) | static_cast<std::uint32_t>(pBytes[1]) << 8 |
               static_cast<std::uint32_t>(pBytes[2]) << 16 |
               static_cast<std::uint32_t>(pBytes[3]) << 24;
    }

    static ImageStatus Fault(ImageFault fault, std::uint32_t entry = ImageStatus::kNoEntry) {
        ImageStatus status;
        status.fault = fault;
        status.entry = entry;
        return status;
    }

    // Image offset of entry `index`, which is also where a table of `index` entries ends. Only
    // called once the table is known to fit, so the product cannot wrap.
    static std::size_t EntryAt(std::uint32_t index) {
        return format::kEntryTableOffset + static_cast<std::size_t>(index) * format::kEntrySize;
    }

    // Divides rather than multiplies, so that no count can wrap the table's size.
    static bool TableFits(std::uint32_t fileCount, std::size_t bound) {
        return fileCount <= (bound - format::kEntryTableOffset) / format::kEntrySize;
    }

    static ImageStatus CheckHead(const std::uint8_t* pImage, std::size_t bound) {
        if (pImage == nullptr || bound < format::kHeaderSize) {
            return Fault(ImageFault::kHeaderTruncated);
        }
        if (std::memcmp(pImage + format::kHeaderMagicOffset, format::kMagic, format::kMagicSize) !=
            0) {
            return Fault(ImageFault::kBadMagic);
        }
        const std::uint32_t fileCount = ReadU32(pImage + format::kHeaderFileCountOffset);
        if (!TableFits(fileCount, bound)) {
            return Fault(ImageFault::kTableTruncated);
        }
        if (fileCount == 0) {
            return ImageStatus();
        }
        // Entry 0's contents begin where the filename area ends.
        const std::uint32_t contentsStart =
            ReadU32(pImage + EntryAt(0) + format::kEntryBinaryOffset);
        if (contentsStart == format::kPlaceholderBinaryOffset) {
            return Fault(ImageFault::kPlaceholderLeft, 0);
        }
        if (contentsStart < EntryAt(fileCount) || contentsStart > bound) {
            return Fault(ImageFault::kContentsStartOutside, 0);
        }
        return ImageStatus();
    }

    std::uint32_t EntryField(std::uint32_t index, std::uint32_t field) const {
        return ReadU32(pImage_ + EntryAt(index) + field);
    }

    bool FitsInBound(std::size_t offset, std::size_t size) const {
        return offset <= bound_ && size <= bound_ - offset;
    }

    // The name of entry `index` if it starts inside the filename area and a NUL ends it there.
    bool NameOf(std::uint32_t index, const char** ppName, std::size_t* pLength) const {
        const std::uint32_t offset = EntryField(index, format::kEntryFilenameOffset);
        if (offset < nameAreaStart_ || offset >= nameAreaEnd_) {
            return false;
        }
        const void* pEnd = std::memchr(pImage_ + offset, 0, nameAreaEnd_ - offset);
        if (pEnd == nullptr) {
            return false;
        }
        *ppName = reinterpret_cast<const char*>(pImage_ + offset);
        *pLength =
            static_cast<std::size_t>(static_cast<const std::uint8_t*>(pEnd) - (pImage_ + offset));
        return true;
    }

    ImageFault CheckName(std::uint32_t index, const char** ppName, std::size_t* pLength) const {
        if (EntryField(index, format::kEntryBinaryOffset) == format::kPlaceholderBinaryOffset) {
            return ImageFault::kPlaceholderLeft;
        }
        const std::uint32_t offset = EntryField(index, format::kEntryFilenameOffset);
        if (offset < nameAreaStart_ || offset >= nameAreaEnd_) {
            return ImageFault::kNameOutsideArea;
        }
        if (offset != nameAreaStart_ && pImage_[offset - 1] != 0) {
            return ImageFault::kNameNotAtStart;
        }
        if (!NameOf(index, ppName, pLength)) {
            return ImageFault::kNameUnterminated;
        }
        if (!IsWellFormedImageName(*ppName, *pLength)) {
            return ImageFault::kNameMalformed;
        }
        return ImageFault::kNone;
    }

    static ImageFault CheckOrder(const char* pPrevious, std::size_t previousLength,
                                 const char* pName, std::size_t nameLength) {
        const int order = CompareImageNames(pPrevious, previousLength, pName, nameLength);
        if (order < 0) {
            return ImageFault::kNone;
        }
        if (order > 0) {
            return ImageFault::kOrderBroken;
        }
        return pPrevious == pName ? ImageFault::kNameReferencedTwice : ImageFault::kNameRepeated;
    }

    // Contents lie back to back from the end of the filename area; `pContentsEnd` moves past them.
    ImageFault CheckContents(std::uint32_t index, std::size_t* pContentsEnd) const {
        const std::uint32_t offset = EntryField(index, format::kEntryBinaryOffset);
        const std::uint32_t size = EntryField(index, format::kEntryBinarySize);
        if (offset != *pContentsEnd) {
            return ImageFault::kContentsNotBackToBack;
        }
        if (!FitsInBound(offset, size)) {
            return ImageFault::kContentsOutsideBound;
        }
        *pContentsEnd = static_cast<std::size_t>(offset) + size;
        return ImageFault::kNone;
    }

    // With every entry at the start of its own distinct, terminated name, the area holds nothing
    // else exactly when it ends with a NUL and holds as many NULs as there are entries.
    ImageFault CheckNameArea() const {
        if (pImage_[nameAreaEnd_ - 1] != 0) {
            return ImageFault::kNameAreaUnterminated;
        }
        std::size_t names = 0;
        for (std::size_t at = nameAreaStart_; at < nameAreaEnd_; at++) {
            names += pImage_[at] == 0 ? 1 : 0;
        }
        return names == fileCount_ ? ImageFault::kNone : ImageFault::kNameUnreferenced;
    }

    const std::uint8_t* pImage_ = nullptr;
    std::size_t bound_ = 0;
    std::uint32_t fileCount_ = 0;
    std::size_t nameAreaStart_ = 0;
    std::size_t nameAreaEnd_ = 0;
};

} // namespace tarnvik

#endif
