// How the size of an open source file is measured, written once for the image writer and for the
// comparison of an image with a tree, so that a tree verifies against its image whatever kind of
// file it holds.
#ifndef TARNVIK_COMMON_SOURCE_SIZE_HPP
#define TARNVIK_COMMON_SOURCE_SIZE_HPP

#include <sys/stat.h>
#include <sys/types.h>

namespace tarnvik {

// What one status query of an open source said; `known` is false when the query failed.
struct SourceStatus {
    bool known = false;
    bool folder = false;
    off_t regularFileSize = 0; // 0 for anything but a regular file
};

// What a status query that succeeded says about a source.
SourceStatus SourceStatusOf(const struct stat& status);

// The status of the open file `descriptor`, from one fstat.
SourceStatus QuerySourceStatus(int descriptor);

// The size of an open source file; -1 when it cannot be measured or is above 2^31 - 1. A regular
// file that its status query reports as non-empty has that size, which is where a seek to its end
// would land. A folder has none: a listing that typed it as a file was wrong, and storing it empty
// would drop its files. Anything else is measured by seeking to its end and back: a device, a
// file whose status could not be queried, and a file reported empty, as some pseudo file systems
// report files that do have contents.
long MeasureSourceSize(int descriptor, const SourceStatus& status);

} // namespace tarnvik

#endif
