#include "image_file.hpp"

#include "printable_name.hpp"

#include "common/console.hpp"

#include <algorithm>
#include <cinttypes>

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
