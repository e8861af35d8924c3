#include "image_file.hpp"

#include "inspect_console.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvik_inspect {
namespace {

class FileDescriptor {
  public:
    explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
    ~FileDescriptor() {
        if (descriptor_ >= 0) {
            close(descriptor_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return descriptor_; }

  private:
    int descriptor_;
};

// Where the image is, for messages: the file alone, or the file and the offset inside it.
std::string Location(const LoadedImage& image) {
    if (image.offset == 0) {
        return image.path;
    }
    return image.path + " (image at offset " + std::to_string(image.offset) + ")";
}

void ReportFault(const LoadedImage& image, const tarnvik::ImageStatus& status) {
    const std::string where = Location(image);
    if (status.fault == tarnvik::ImageFault::kTrailingBytes) {
        const std::size_t end = image.reader.Verify(tarnvik::ImageEnd::kWithinBound).imageSize;
        ReportError("%s: the image ends after %zu bytes, but %zu more bytes follow it",
                    where.c_str(), end, image.size - end);
        return;
    }
    const char* pWhat = tarnvik::DescribeFault(status.fault);
    if (status.entry == tarnvik::ImageStatus::kNoEntry) {
        ReportError("%s: %s", where.c_str(), pWhat);
        return;
    }
    const char* pName = nullptr;
    std::size_t nameLength = 0;
    if (image.reader.Name(status.entry, &pName, &nameLength)) {
        ReportError("%s: entry %" PRIu32 " (%s): %s", where.c_str(), status.entry,
                    PrintableName(pName, nameLength).c_str(), pWhat);
        return;
    }
    ReportError("%s: entry %" PRIu32 ": %s", where.c_str(), status.entry, pWhat);
}

bool IsCompleteImageAt(const std::uint8_t* pBytes, std::size_t size, std::size_t offset) {
    tarnvik::ImageReader reader;
    return reader.Open(pBytes + offset, size - offset).fault == tarnvik::ImageFault::kNone &&
           reader.Verify(tarnvik::ImageEnd::kAtBound).fault == tarnvik::ImageFault::kNone;
}

} // namespace

bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>* pContents) {
    const FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) {
        ReportError("cannot open %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    struct stat status;
    if (fstat(file.Get(), &status) == 0 && S_ISDIR(status.st_mode)) {
        ReportError("cannot read %s: it is a directory", path.c_str());
        return false;
    }
    std::vector<std::uint8_t>& contents = *pContents;
    contents.clear();
    std::size_t filled = 0;
    for (;;) {
        if (filled == contents.size()) {
            contents.resize(contents.empty() ? 65536 : contents.size() * 2);
        }
        const ssize_t got = read(file.Get(), contents.data() + filled, contents.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            ReportError("cannot read %s: %s", path.c_str(), std::strerror(errno));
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

bool FindAppendedImage(const std::uint8_t* pBytes, std::size_t size, std::size_t* pOffset) {
    const std::size_t magicSize = tarnvik::format::kMagicSize;
    for (std::size_t at = 0; size - at >= tarnvik::format::kHeaderSize; at++) {
        const void* pFound = std::memchr(pBytes + at, tarnvik::format::kMagic[0], size - at);
        if (pFound == nullptr) {
            return false;
        }
        at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(pFound) - pBytes);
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
            ReportError("%s: no image that verifies ends at the end of the file", path.c_str());
            return false;
        }
    } else {
        if (offset.bytes > fileSize) {
            ReportError("%s: offset %" PRIu64 " lies past the end of the file (%zu bytes)",
                        path.c_str(), offset.bytes, fileSize);
            return false;
        }
        image.offset = static_cast<std::size_t>(offset.bytes);
    }
    image.size = fileSize - image.offset;

    const tarnvik::ImageStatus opened =
        image.reader.Open(image.bytes.data() + image.offset, image.size);
    const tarnvik::ImageStatus status = opened.fault != tarnvik::ImageFault::kNone
                                            ? opened
                                            : image.reader.Verify(tarnvik::ImageEnd::kAtBound);
    if (status.fault != tarnvik::ImageFault::kNone) {
        ReportFault(image, status);
        return false;
    }
    return true;
}

} // namespace tarnvik_inspect
