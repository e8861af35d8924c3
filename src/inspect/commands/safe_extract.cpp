// Extraction treats every name in the image as outside input. Names must be relative paths without
// empty, "." or ".." components, and every component is opened relative to the directory above it
// with O_NOFOLLOW, so nothing is ever created outside the target directory, not even through a
// symbolic link that is already there. Files are created with O_EXCL: an existing file is never
// overwritten, nor a hard link to somewhere else written through.
//
// Before the first file is written, the place of every file in the target is checked, so that a
// file or link already in the way stops the extraction with nothing written. A failure after
// that (a full disk, say) removes the file that was being written, which extraction itself
// created, and the error line says how many files were written; their paths are on standard
// output, one per line.
#include "counted_noun.hpp"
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

// The folders on the way to one file of the image, opened below the target.
struct FolderWalk {
    tarnvik::FileDescriptor innermost; // not open when the file lies in the target itself
    std::size_t leafStart = 0;         // where the file's own name begins in the image's name
    bool missing = false;              // a folder on the way is not there yet (nothing is below)
    std::string error;                 // why a folder cannot be entered; "" when all can
};

// Opens the folders of `name` one by one, each inside the one above it and never through a
// symbolic link; with `create`, makes those that are missing.
FolderWalk WalkFolders(int root, const std::string& directory, const std::string& name,
                       bool create) {
    FolderWalk walk;
    for (std::size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', walk.leafStart)) {
        const std::string component = name.substr(walk.leafStart, slash - walk.leafStart);
        const int parent = walk.innermost.IsOpen() ? walk.innermost.Get() : root;
        if (create && mkdirat(parent, component.c_str(), 0777) != 0 && errno != EEXIST) {
            walk.error = std::strerror(errno);
        }
        const int child =
            walk.error.empty()
                ? openat(parent, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                : -1;
        if (child < 0 && !create && errno == ENOENT) {
            walk.missing = true;
            return walk;
        }
        if (child < 0) {
            const std::string why = walk.error.empty() ? std::strerror(errno) : walk.error;
            walk.error = "cannot extract " + PrintableName(name) + ": " +
                         JoinPath(directory, PrintableName(name.substr(0, slash))) +
                         " is not a directory that can be entered (symbolic links are not "
                         "followed): " +
                         why;
            return walk;
        }
        walk.innermost.Reset(child);
        walk.leafStart = slash + 1;
    }
    return walk;
}

std::string NameOf(const tarnvik::FileView& view) {
    return std::string(view.name, view.nameLength);
}

// The image has verified, so no such name reaches this point; it is refused all the same, as the
// last guard of the target.
std::string RefusedName(const tarnvik::FileView& view) {
    if (tarnvik::IsWellFormedImageName(view.name, view.nameLength)) {
        return "";
    }
    return "refusing to extract " + PrintableName(NameOf(view)) +
           ": not a relative path of plain components";
}

// What is already in the place of one file of the image, as its error line; "" when nothing is.
std::string ClashWith(int root, const std::string& directory, const tarnvik::FileView& view) {
    std::string refused = RefusedName(view);
    if (!refused.empty()) {
        return refused;
    }
    const std::string name = NameOf(view);
    const FolderWalk walk = WalkFolders(root, directory, name, false);
    if (walk.missing || !walk.error.empty()) {
        return walk.error;
    }
    const std::string leaf = name.substr(walk.leafStart);
    struct stat status;
    if (fstatat(walk.innermost.IsOpen() ? walk.innermost.Get() : root, leaf.c_str(), &status,
                AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
    } else if (errno == ENOENT) {
        return "";
    }
    return "cannot create " + JoinPath(directory, PrintableName(name)) + ": " +
           std::strerror(errno);
}

// Writes one file; its error line when that fails, "" when it is written. A file that was
// created but not written whole is removed again.
std::string ExtractFile(int root, const std::string& directory, const tarnvik::FileView& view) {
    std::string refused = RefusedName(view);
    if (!refused.empty()) {
        return refused;
    }
    const std::string name = NameOf(view);
    const std::string target = JoinPath(directory, PrintableName(name));
    const FolderWalk walk = WalkFolders(root, directory, name, true);
    if (!walk.error.empty()) {
        return walk.error;
    }
    const int parent = walk.innermost.IsOpen() ? walk.innermost.Get() : root;
    const std::string leaf = name.substr(walk.leafStart);
    tarnvik::FileDescriptor file(
        openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.IsOpen()) {
        return "cannot create " + target + ": " + std::strerror(errno);
    }
    if (WriteAll(file.Get(), view.data, view.size) && file.Close()) {
        return "";
    }
    const std::string why = std::strerror(errno);
    file.Reset(-1);
    if (unlinkat(parent, leaf.c_str(), 0) != 0) {
        return "cannot write " + target + ": " + why +
               " (the incomplete file could not be removed: " + std::strerror(errno) + ")";
    }
    return "cannot write " + target + ": " + why + " (the incomplete file was removed)";
}

std::string ExtractedBefore(std::uint32_t written) {
    if (written == 0) {
        return "no file was extracted";
    }
    if (written == 1) {
        return "1 file was extracted before it";
    }
    return std::to_string(written) + " files were extracted before it";
}

// The paths of the first `count` files, which have been written, one per line.
void PrintExtracted(const LoadedImage& image, const std::string& directory, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; i++) {
        tarnvik::FileView view;
        image.reader.File(i, &view); // cannot fail: the image has verified
        std::printf("%s\n", JoinPath(directory, PrintableName(NameOf(view))).c_str());
    }
}

} // namespace

int ExtractImage(const LoadedImage& image, const std::string& directory) {
    if (mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST) {
        tarnvik::ReportError("cannot create directory %s: %s; %s", directory.c_str(),
                             std::strerror(errno), ExtractedBefore(0).c_str());
        return 1;
    }
    const tarnvik::FileDescriptor root(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.IsOpen()) {
        tarnvik::ReportError("cannot open directory %s: %s; %s", directory.c_str(),
                             std::strerror(errno), ExtractedBefore(0).c_str());
        return 1;
    }
    const std::uint32_t count = image.reader.FileCount();
    for (std::uint32_t i = 0; i < count; i++) {
        tarnvik::FileView view;
        image.reader.File(i, &view); // cannot fail: the image has verified
        const std::string clash = ClashWith(root.Get(), directory, view);
        if (!clash.empty()) {
            tarnvik::ReportError("%s; %s", clash.c_str(), ExtractedBefore(0).c_str());
            return 1;
        }
    }
    for (std::uint32_t i = 0; i < count; i++) {
        tarnvik::FileView view;
        image.reader.File(i, &view);
        const std::string error = ExtractFile(root.Get(), directory, view);
        if (!error.empty()) {
            PrintExtracted(image, directory, i);
            tarnvik::ReportError("%s; %s", error.c_str(), ExtractedBefore(i).c_str());
            return 1;
        }
    }
    std::printf("%s: extracted %s into %s\n", image.path.c_str(),
                CountedNoun(count, "file", "files").c_str(), directory.c_str());
    if (!FlushStandardOutput()) {
        tarnvik::ReportError("cannot write the summary to standard output: %s (all %" PRIu32
                             " files were extracted)",
                             std::strerror(errno), count);
        return 1;
    }
    return 0;
}

} // namespace tarnvik_inspect
