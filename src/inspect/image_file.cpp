/*
 * Reads a file into memory, settles where the image begins, and opens and verifies it there.
 * LoadImage drives the rest: ReadWholeFile fills the buffer, FindAppendedImage picks the offset
 * when it is to be searched for, and ReportFault turns a failed status into an error line. The
 * buffer must be complete before the reader opens, because the reader points into it.
 */
#include "image_file.hpp"

#include "printable_name.hpp"

#include "common/console.hpp"
#include "common/file_descriptor.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvik_inspect {
namespace {

// Where the image is, for messages: the file alone, or the file and the offset inside it.
std::string Location(const LoadedImage& image) {
    if (image.offset == 0) {
        return image.path;
    }
    return image.path + " (image at offset " + std::to_string(image.offset) + ")";
}

void ReportTrailingBytes(const LoadedImage& image) {
    // Reached only when verification at the bound found trailing bytes; this second pass lets the
    // image end earlier and so yields its size. That size counts from the image's offset: with
    // 1000 bytes from there on and an image of 996, the message reports 4 more bytes.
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
    // The lookup works on the raw bytes of an image that has just failed, so it may find no name;
    // the message then gives the entry's number alone.
    if (tarnvik::EntryName(image.bytes.data() + image.offset, image.size, status.entry, &pName,
                           &nameLength)) {
        tarnvik::ReportError("%s: entry %" PRIu32 " (%s): %s", where.c_str(), status.entry,
                             PrintableName(pName, nameLength).c_str(), pWhat);
        return;
    }
    tarnvik::ReportError("%s: entry %" PRIu32 ": %s", where.c_str(), status.entry, pWhat);
}

// Uses a reader of its own, so a rejected candidate leaves no trace in the caller's image. The
// offset must not exceed the size, or the subtraction wraps.
bool IsCompleteImageAt(const std::uint8_t* pBytes, std::size_t size, std::size_t offset) {
    tarnvik::ImageReader reader;
    return reader.Open(pBytes + offset, size - offset).fault == tarnvik::ImageFault::kNone &&
           reader.Verify(tarnvik::ImageEnd::kAtBound).fault == tarnvik::ImageFault::kNone;
}

} // namespace

bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>* pContents) {
    const tarnvik::FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.IsOpen()) {
        tarnvik::ReportError("cannot open %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    struct stat status;
    // A directory can be opened read-only and would fail only at the read, so it gets its plainer
    // message here. If fstat itself fails, the read below decides.
    if (fstat(file.Get(), &status) == 0 && S_ISDIR(status.st_mode)) {
        tarnvik::ReportError("cannot read %s: it is a directory", path.c_str());
        return false;
    }
    std::vector<std::uint8_t>& contents = *pContents;
    contents.clear();
    std::size_t filled = 0;
    for (;;) {
        // Growing a full buffer means read is never asked for zero bytes, so a result of 0 marks
        // the end of the file. A file of 100000 bytes fills 65536, doubles the buffer to 131072,
        // and is cut back to 100000 after the loop.
        if (filled == contents.size()) {
            contents.resize(contents.empty() ? 65536 : contents.size() * 2);
        }
        const ssize_t got = read(file.Get(), contents.data() + filled, contents.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            tarnvik::ReportError("cannot read %s: %s", path.c_str(), std::strerror(errno));
            return false;
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    contents.resize(filled);
    return true;
}

// Moves upwards from one occurrence of the first magic byte to the next, so the first candidate
// that verifies is also the lowest.
bool FindAppendedImage(const std::uint8_t* pBytes, std::size_t size, std::size_t* pOffset) {
    const std::size_t magicSize = tarnvik::format::kMagicSize;
    for (std::size_t at = 0; size - at >= tarnvik::format::kHeaderSize; at++) {
        const void* pFound = std::memchr(pBytes + at, tarnvik::format::kMagic[0], size - at);
        if (pFound == nullptr) {
            return false;
        }
        at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(pFound) - pBytes);
        // The jump may have landed where no header fits any more; later matches would lie even
        // closer to the end, so the search stops.
        if (size - at < tarnvik::format::kHeaderSize) {
            return false;
        }
        if (std::memcmp(pBytes + at, tarnvik::format::kMagic, magicSize) == 0 &&
            IsCompleteImageAt(pBytes, size, at)) {
            *pOffset = at;
            return true;
        }
    }
    return false;
}

bool LoadImage(const std::string& path, const ImageOffset& offset, LoadedImage* pImage) {
    LoadedImage& image = *pImage;
    image.path = path;
    if (!ReadWholeFile(path, &image.bytes)) {
        return false;
    }
    const std::size_t fileSize = image.bytes.size();
    if (offset.automatic) {
        if (!FindAppendedImage(image.bytes.data(), fileSize, &image.offset)) {
            tarnvik::ReportError("%s: no image that verifies ends at the end of the file",
                                 path.c_str());
            return false;
        }
    } else {
        if (offset.bytes > fileSize) {
            tarnvik::ReportError("%s: offset %" PRIu64 " lies past the end of the file (%zu bytes)",
                                 path.c_str(), offset.bytes, fileSize);
            return false;
        }
        // The check above keeps the offset within the file, so this cast loses nothing and the
        // subtraction below cannot wrap. An offset equal to the file size passes and leaves size 0
        // for Open to judge.
        image.offset = static_cast<std::size_t>(offset.bytes);
    }
    image.size = fileSize - image.offset;

    const tarnvik::ImageStatus opened =
        image.reader.Open(image.bytes.data() + image.offset, image.size);
    // Verify runs only on a reader that opened; otherwise the fault from Open is the one reported.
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
