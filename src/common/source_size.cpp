/*
 * Reduces a file status to a small record, then derives from it a size within the image limit.
 * Folders and non-empty regular files are settled without a seek.
 */
#include "common/source_size.hpp"

#include <tarnvik/image_format.hpp>

#include <unistd.h>

namespace tarnvik {
namespace {

// Positions and sizes are recorded as signed 32-bit values.
constexpr off_t kMaxSourceSize = tarnvik::format::kMaxImageSize;

} // namespace

SourceStatus SourceStatusOf(const struct stat& status) {
    SourceStatus source;
    source.known = true;
    source.folder = S_ISDIR(status.st_mode);
    source.regularFileSize = S_ISREG(status.st_mode) ? status.st_size : 0;
    return source;
}

SourceStatus QuerySourceStatus(int descriptor) {
    struct stat status;
    // A failed query gives the default record, whose size of 0 sends MeasureSourceSize on to the
    // seek.
    return fstat(descriptor, &status) == 0 ? SourceStatusOf(status) : SourceStatus();
}

long MeasureSourceSize(int descriptor, const SourceStatus& status) {
    if (status.folder) {
        return -1;
    }
    if (status.regularFileSize > 0) {
        return status.regularFileSize <= kMaxSourceSize ? static_cast<long>(status.regularFileSize)
                                                        : -1;
    }
    const off_t end = lseek(descriptor, 0, SEEK_END);
    // A pipe cannot seek and ends here. The seek back lets the reader start at the first byte.
    if (end < 0 || end > kMaxSourceSize || lseek(descriptor, 0, SEEK_SET) != 0) {
        return -1;
    }
    return static_cast<long>(end);
}

} // namespace tarnvik
