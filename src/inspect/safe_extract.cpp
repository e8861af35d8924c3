// Extraction treats every name in the image as outside input. Names must be relative paths without
// empty, "." or ".." components, and every component is opened relative to the directory above it
// with O_NOFOLLOW, so nothing is ever created outside the target directory, not even through a
// symbolic link that is already there. Files are created with O_EXCL: an existing file is never
// overwritten, nor a hard link to somewhere else written through.
#include "inspect_commands.hpp"
#include "printable_name.hpp"

#include "common/console.hpp"
#include "common/file_descriptor.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvik_inspect {
namespace {

bool WriteAll(int descriptor, const std::uint8_t* pData, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(descriptor, pData, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        pData += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Opens (creating it when missing) the directory `component` inside `parent`, never through a
// symbolic link.
int OpenChildDirectory(int parent, const std::string& component) {
    if (mkdirat(parent, component.c_str(), 0777) != 0 && errno != EEXIST) {
        return -1;
    }
    return openat(parent, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool ExtractFile(int root, const std::string& directory, const tarnvik::FileView& view) {
    const std::string name(view.name, view.nameLength);
    const std::string printable = PrintableName(name);
    if (!tarnvik::IsWellFormedImageName(view.name, view.nameLength)) {
        tarnvik::ReportError("refusing to extract %s: not a relative path of plain components",
                             printable.c_str());
        return false;
    }
    const std::string target = JoinPath(directory, printable);
    tarnvik::FileDescriptor parent;
    std::size_t componentStart = 0;
    for (std::size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', componentStart)) {
        const std::string component = name.substr(componentStart, slash - componentStart);
        const int child = OpenChildDirectory(parent.IsOpen() ? parent.Get() : root, component);
        if (child < 0) {
            const int error = errno;
            tarnvik::ReportError("cannot extract %s: %s is not a directory that can be entered "
                                 "(symbolic links are not followed): %s",
                                 printable.c_str(),
                                 JoinPath(directory, PrintableName(name.substr(0, slash))).c_str(),
                                 std::strerror(error));
            return false;
        }
        parent.Reset(child);
        componentStart = slash + 1;
    }
    const std::string leaf = name.substr(componentStart);
    tarnvik::FileDescriptor file(openat(parent.IsOpen() ? parent.Get() : root, leaf.c_str(),
                                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                        0666));
    if (!file.IsOpen()) {
        tarnvik::ReportError("cannot create %s: %s", target.c_str(), std::strerror(errno));
        return false;
    }
    if (!WriteAll(file.Get(), view.data, view.size) || !file.Close()) {
        tarnvik::ReportError("cannot write %s: %s", target.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace

int ExtractImage(const LoadedImage& image, const std::string& directory) {
    if (mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST) {
        tarnvik::ReportError("cannot create directory %s: %s", directory.c_str(),
                             std::strerror(errno));
        return 1;
    }
    const tarnvik::FileDescriptor root(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.IsOpen()) {
        tarnvik::ReportError("cannot open directory %s: %s", directory.c_str(),
                             std::strerror(errno));
        return 1;
    }
    for (std::uint32_t i = 0; i < image.reader.FileCount(); i++) {
        tarnvik::FileView view;
        image.reader.File(i, &view); // cannot fail: the image has verified
        if (!ExtractFile(root.Get(), directory, view)) {
            return 1;
        }
    }
    std::printf("%s: extracted %" PRIu32 " files into %s\n", image.path.c_str(),
                image.reader.FileCount(), directory.c_str());
    return FlushStandardOutput() ? 0 : 1;
}

} // namespace tarnvik_inspect
