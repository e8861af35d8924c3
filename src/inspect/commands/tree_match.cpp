// Compares an image with a directory tree, walked by the builder's own rules (EntryClassifier):
// every entry that is not a folder (symbolic links followed) is a file, named by its path below the
// root with "/" between the components, and its contents are what the builder would read from it.
#include "inspect_commands.hpp"
#include "mapped_file.hpp"
#include "printable_name.hpp"

#include "common/console.hpp"
#include "common/file_descriptor.hpp"
#include "common/source_size.hpp"
#include "walk/entry_classifier.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace tarnvik_inspect {
namespace {

// Far beyond any tree the builder accepts; it only stops a symbolic link loop.
constexpr std::size_t kMaxPathLength = 4096;

struct TreeFile {
    std::string imageName;
    std::string path;
};

bool CollectFiles(const std::string& directory, const std::string& imageDirectoryName,
                  std::vector<TreeFile>* pFiles) {
    const tarnvik::DirectoryListing listing(opendir(directory.c_str()));
    if (!listing) {
        tarnvik::ReportError("cannot open directory %s: %s", directory.c_str(),
                             std::strerror(errno));
        return false;
    }
    tarnvik::EntryClassifier classifier(dirfd(listing.get()));
    bool failed = false;
    while (const dirent* pEntry = tarnvik::NextEntry(listing.get(), &failed)) {
        const tarnvik::EntryKind kind = classifier.Classify(pEntry->d_name, pEntry->d_type);
        if (kind == tarnvik::EntryKind::kSelfOrParent) {
            continue;
        }
        const std::string name = pEntry->d_name;
        const std::string path = JoinPath(directory, name);
        if (path.size() > kMaxPathLength) {
            tarnvik::ReportError("%s: path too long (a symbolic link loop?)", path.c_str());
            return false;
        }
        if (kind == tarnvik::EntryKind::kFolder) {
            if (!CollectFiles(path, imageDirectoryName + name + "/", pFiles)) {
                return false;
            }
            continue;
        }
        pFiles->push_back({imageDirectoryName + name, path});
    }
    if (failed) {
        tarnvik::ReportError("cannot read directory %s: %s", directory.c_str(),
                             std::strerror(errno));
        return false;
    }
    return true;
}

bool ReportNoImageCanHold(const TreeFile& file) {
    tarnvik::ReportError("%s is not a regular file, so no image can hold its contents",
                         file.path.c_str());
    return false;
}

// Opens a file of the tree as the builder does, and measures it by the builder's rule; false when
// the builder could not have sized it (nothing it points to, a named pipe), so that no image
// holds its contents.
bool OpenAsTheBuilderDoes(const TreeFile& file, tarnvik::FileDescriptor* pDescriptor,
                          std::uint64_t* pSize) {
    struct stat status;
    if (stat(file.path.c_str(), &status) != 0) {
        return ReportNoImageCanHold(file);
    }
    pDescriptor->Reset(open(file.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!pDescriptor->IsOpen()) {
        tarnvik::ReportError("cannot open %s: %s", file.path.c_str(), std::strerror(errno));
        return false;
    }
    const long size = tarnvik::MeasureSourceSize(pDescriptor->Get(),
                                                 tarnvik::QuerySourceStatus(pDescriptor->Get()));
    if (size < 0) {
        return ReportNoImageCanHold(file);
    }
    *pSize = static_cast<std::uint64_t>(size);
    return true;
}

bool SameContents(const tarnvik::FileView& view, const TreeFile& file) {
    tarnvik::FileDescriptor descriptor;
    std::uint64_t size = 0;
    if (!OpenAsTheBuilderDoes(file, &descriptor, &size)) {
        return false;
    }
    if (size != view.size) {
        tarnvik::ReportError("%s holds %u bytes, but %s holds %" PRIu64,
                             PrintableName(view.name, view.nameLength).c_str(), view.size,
                             file.path.c_str(), size);
        return false;
    }
    MappedFile contents;
    if (!contents.Load(descriptor, file.path, 0, view.size)) {
        return false;
    }
    const std::uint8_t* pEnd = contents.Data() + contents.Size();
    const auto difference = std::mismatch(contents.Data(), pEnd, view.data, view.data + view.size);
    if (difference.first != pEnd) {
        tarnvik::ReportError("%s differs from %s at byte %zu",
                             PrintableName(view.name, view.nameLength).c_str(), file.path.c_str(),
                             static_cast<std::size_t>(difference.first - contents.Data()));
        return false;
    }
    return true;
}

} // namespace

bool MatchesTree(const LoadedImage& image, const std::string& directory) {
    std::vector<TreeFile> files;
    if (!CollectFiles(directory, "", &files)) {
        return false;
    }
    // std::string compares as unsigned bytes, the entry order.
    std::sort(files.begin(), files.end(), [](const TreeFile& first, const TreeFile& second) {
        return first.imageName < second.imageName;
    });

    const std::uint32_t count = image.reader.FileCount();
    std::size_t next = 0;
    for (std::uint32_t i = 0; i < count; i++) {
        tarnvik::FileView view;
        image.reader.File(i, &view); // cannot fail: the image has verified
        const std::string name(view.name, view.nameLength);
        if (next < files.size() && files[next].imageName < name) {
            tarnvik::ReportError("%s is not in the image", files[next].path.c_str());
            return false;
        }
        if (next == files.size() || files[next].imageName != name) {
            tarnvik::ReportError("the image holds %s, which %s does not",
                                 PrintableName(name).c_str(), directory.c_str());
            return false;
        }
        if (!SameContents(view, files[next])) {
            return false;
        }
        next++;
    }
    if (next < files.size()) {
        tarnvik::ReportError("%s is not in the image", files[next].path.c_str());
        return false;
    }
    return true;
}

} // namespace tarnvik_inspect
