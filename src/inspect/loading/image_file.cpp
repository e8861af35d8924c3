#include "image_file.hpp"

#include "printable_name.hpp"

#include "common/console.hpp"

#include <tarnvik/crc32.h>
#include <tarnvik/update_file.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace tarnvik_inspect {
namespace {

// Where the image is, for messages: the file alone, or the file and the offset inside it.
std::string Location(const std::string& path, std::uint64_t offset) {
    if (offset == 0) {
        return path;
    }
    return path + " (image at offset " + std::to_string(offset) + ")";
}

std::string Location(const LoadedImage& image) {
    return Location(image.path, image.offset);
}

void ReportTrailingBytes(const LoadedImage& image) {
    const std::size_t end = image.reader.Verify(tarnvik::ImageEnd::kWithinBound).imageSize;
    const std::size_t trailing = image.size - end;
    if (trailing == 1) {
        tarnvik::ReportError("%s: the image ends after %zu bytes, but 1 more byte follows it",
                             Location(image).c_str(), end);
        return;
    }
    tarnvik::ReportError("%s: the image ends after %zu bytes, but %zu more bytes follow it",
                         Location(image).c_str(), end, trailing);
}

// A file that does not begin with the magic most often holds the image after a firmware, where
// only the search finds it; an offset the user chose is taken as meant and gets no hint.
const char* HintFor(const tarnvik::ImageStatus& status, const ImageOffset& offset) {
    if (status.fault == tarnvik::ImageFault::kBadMagic && !offset.given) {
        return " (if the image is appended to a firmware, try --offset auto)";
    }
    return "";
}

void ReportFault(const LoadedImage& image, const tarnvik::ImageStatus& status,
                 const ImageOffset& offset) {
    if (status.fault == tarnvik::ImageFault::kTrailingBytes) {
        ReportTrailingBytes(image);
        return;
    }
    const std::string where = Location(image);
    const char* pWhat = tarnvik::DescribeFault(status.fault);
    if (status.entry == tarnvik::ImageStatus::kNoEntry) {
        tarnvik::ReportError("%s: %s%s", where.c_str(), pWhat, HintFor(status, offset));
        return;
    }
    const char* pName = nullptr;
    std::size_t nameLength = 0;
    if (tarnvik::EntryName(image.pImage, image.size, status.entry, &pName, &nameLength)) {
        tarnvik::ReportError("%s: entry %" PRIu32 " (%s): %s", where.c_str(), status.entry,
                             PrintableName(pName, nameLength).c_str(), pWhat);
        return;
    }
    tarnvik::ReportError("%s: entry %" PRIu32 ": %s", where.c_str(), status.entry, pWhat);
}

// The part of the file the image may lie in: from the offset given, or for the search the last
// kMaxImageSize bytes, since an image that ends the file cannot begin earlier. False, with one
// error line, for an offset past the end or more bytes after it than an image can span.
bool ChooseWindow(const std::string& path, std::uint64_t fileSize, const ImageOffset& offset,
                  std::uint64_t* pStart) {
    // A host with a 32-bit size_t cannot hold so much in memory.
    const std::uint64_t mostBytes = std::min<std::uint64_t>(kMaxImageSize, SIZE_MAX);
    if (offset.automatic) {
        *pStart = fileSize > mostBytes ? fileSize - mostBytes : 0;
        return true;
    }
    if (offset.bytes > fileSize) {
        tarnvik::ReportError("%s: offset %" PRIu64 " lies past the end of the file (%" PRIu64
                             " bytes)",
                             path.c_str(), offset.bytes, fileSize);
        return false;
    }
    const std::uint64_t rest = fileSize - offset.bytes;
    if (rest > mostBytes) {
        tarnvik::ReportError("%s: %" PRIu64 " bytes, more than the %" PRIu64
                             " bytes (4 GiB) an image can span",
                             Location(path, offset.bytes).c_str(), rest, mostBytes);
        return false;
    }
    *pStart = offset.bytes;
    return true;
}

// Where the search finds the image in the mapped window; false, with one error line, when it
// finds none or gives up.
bool SearchWindow(const LoadedImage& image, std::uint64_t windowStart, const ImageOffset& offset,
                  std::uint64_t* pImageOffset) {
    const std::size_t size = image.file.Size();
    const AppendedImageSearch search = FindAppendedImage(
        image.file.Data(), size, std::uint64_t{size} * offset.searchBytesPerFileByte);
    if (search.gaveUp) {
        tarnvik::ReportError("%s: --offset auto gave up after %" PRIu64
                             " bytes of search; give the offset with --offset N",
                             image.path.c_str(), search.bytesExamined);
        return false;
    }
    if (!search.found) {
        tarnvik::ReportError("%s: no image that verifies ends at the end of the file",
                             image.path.c_str());
        return false;
    }
    *pImageOffset = windowStart + search.offset;
    return true;
}

// For a file that begins as an update file: checks the header and the image's length and CRC-32
// against it, and places the image after the header. False, with one error line, when they do not
// hold.
bool ReadUpdateHeader(LoadedImage* pImage) {
    LoadedImage& image = *pImage;
    tarnvik_update_header header{};
    const enum tarnvik_update_fault fault =
        tarnvik_read_update_header(image.file.Data(), image.file.Size(), &header);
    if (fault != TARNVIK_UPDATE_OK) {
        tarnvik::ReportError("%s: update file: %s", image.path.c_str(),
                             tarnvik_update_fault_text(fault));
        return false;
    }
    const std::size_t imageBytes = image.file.Size() - TARNVIK_UPDATE_HEADER_SIZE;
    if (header.image_length != imageBytes) {
        tarnvik::ReportError("%s: update file: the header gives an image of %" PRIu32
                             " bytes, but %zu bytes follow it",
                             image.path.c_str(), header.image_length, imageBytes);
        return false;
    }
    const std::uint8_t* pStart = image.file.Data() + TARNVIK_UPDATE_HEADER_SIZE;
    const std::uint32_t crc = tarnvik_crc32(0, pStart, imageBytes);
    if (crc != header.image_crc) {
        tarnvik::ReportError("%s: update file: the image's CRC-32 is %08" PRIx32
                             ", but the header gives %08" PRIx32,
                             image.path.c_str(), crc, header.image_crc);
        return false;
    }
    image.updateFile = true;
    image.updateCrc = crc;
    image.offset = TARNVIK_UPDATE_HEADER_SIZE;
    return true;
}

bool BeginsAsUpdateFile(const MappedFile& file) {
    return file.Size() >= TARNVIK_UPDATE_MAGIC_SIZE &&
           std::memcmp(file.Data(), TARNVIK_UPDATE_MAGIC, TARNVIK_UPDATE_MAGIC_SIZE) == 0;
}

} // namespace

bool LoadImage(const std::string& path, const ImageOffset& offset, LoadedImage* pImage) {
    LoadedImage& image = *pImage;
    image.path = path;
    tarnvik::FileDescriptor file;
    std::uint64_t fileSize = 0;
    std::uint64_t windowStart = 0;
    if (!OpenRegularFile(path, &file, &fileSize) ||
        !ChooseWindow(path, fileSize, offset, &windowStart) ||
        !image.file.Load(file, path, windowStart, static_cast<std::size_t>(fileSize - windowStart),
                         image.privateCopy)) {
        return false;
    }
    image.offset = windowStart;
    if (offset.automatic && !SearchWindow(image, windowStart, offset, &image.offset)) {
        return false;
    }
    if (!offset.automatic && !offset.given && BeginsAsUpdateFile(image.file) &&
        !ReadUpdateHeader(&image)) {
        return false;
    }
    image.pImage = image.file.Data() + (image.offset - windowStart);
    image.size = static_cast<std::size_t>(fileSize - image.offset);

    const tarnvik::ImageStatus opened = image.reader.Open(image.pImage, image.size);
    const tarnvik::ImageStatus status = opened.fault != tarnvik::ImageFault::kNone
                                            ? opened
                                            : image.reader.Verify(tarnvik::ImageEnd::kAtBound);
    if (status.fault != tarnvik::ImageFault::kNone) {
        ReportFault(image, status, offset);
        return false;
    }
    return true;
}

} // namespace tarnvik_inspect
