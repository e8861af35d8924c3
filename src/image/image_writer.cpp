#include "image/image_writer.hpp"

#include "common/assertion.hpp"
#include "common/console.hpp"
#include "common/file_descriptor.hpp"
#include "common/file_identity.hpp"
#include "common/path_limits.hpp"
#include "common/source_size.hpp"
#include "image/byte_order.hpp"
#include "image/file_entry.hpp"

#include <tarnvik/image_format.hpp>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Positions and sizes are recorded as signed 32-bit values, and the image's fields hold 32 bits;
// anything larger is refused as a host with 32-bit positions would refuse it.
constexpr off_t kMaxPosition = tarnvik::format::kMaxImageSize;

struct StreamCloser {
    void operator()(std::FILE* pStream) const { std::fclose(pStream); }
};
using Stream = std::unique_ptr<std::FILE, StreamCloser>;

struct BlockReleaser {
    void operator()(void* pBlock) const { std::free(pBlock); }
};

// The file-contents buffer: one block for every file, grown to exactly the largest size met, never
// shrunk. A failed growth keeps the previous block.
class ContentsBuffer {
  public:
    bool Reserve(std::size_t size) {
        if (size <= capacity_) {
            return true;
        }
        void* pGrown = std::realloc(block_.get(), size);
        if (pGrown == nullptr) {
            return false;
        }
        static_cast<void>(block_.release());
        block_.reset(pGrown);
        capacity_ = size;
        return true;
    }
    void* Data() const { return block_.get(); }

  private:
    std::unique_ptr<void, BlockReleaser> block_;
    std::size_t capacity_ = 0;
};

// The image stream's buffer, large enough that small files are gathered into few writes. It is
// static, not allocated, because one image is written at a time and the writer asks for no memory
// but the file-contents buffer.
constexpr std::size_t kImageStreamBufferSize = std::size_t{128} * 1024;
char g_ImageStreamBuffer[kImageStreamBufferSize];

using tarnvik::FileIdentity;

// What the one status query made per source file says: which file it is, so that a source that is
// the image itself is never copied into it, and how it is sized.
struct OpenedSource {
    FileIdentity identity;
    tarnvik::SourceStatus source;
    struct stat status {};
};

OpenedSource QueryOpenedSource(int descriptor) {
    OpenedSource opened;
    if (fstat(descriptor, &opened.status) == 0) {
        opened.identity = tarnvik::IdentityOf(opened.status);
        opened.source = tarnvik::SourceStatusOf(opened.status);
    }
    return opened;
}

// A file cut and grown back while it is read can hand back the zeros that the cut left in its
// last page, in a read that moved every byte asked for; any such change moves the file's size or
// its change time, which a second query after the read compares. Only a change seen fails: a
// query that failed, before or after, tells of none, as a failed query before the read already
// counts as "not the image".
bool SeenChangedSince(int descriptor, const tarnvik::SourceStatus& source,
                      const struct stat& before) {
    struct stat after;
    if (!source.known || fstat(descriptor, &after) != 0) {
        return false;
    }
    return after.st_size != before.st_size || after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
           after.st_ctim.tv_nsec != before.st_ctim.tv_nsec;
}

// A block of 0 bytes counts as not written. The image stays a stream, whose buffer gathers the
// contents of small files into few writes; the C library repeats its write after a short transfer,
// so a block larger than one system call moves still reaches the file whole.
bool WriteBlock(std::FILE* pImage, const void* pData, std::size_t size) {
    return size != 0 && std::fwrite(pData, 1, size, pImage) == size;
}

} // namespace

long TellPosition(std::FILE* pStream) {
    const off_t position = ftello(pStream);
    if (position < 0 || position > kMaxPosition) {
        return -1;
    }
    return static_cast<long>(position);
}

namespace {

// Where the image's stream stands. Only a regular file can tell it: a device says 0 whatever was
// written (/dev/null does), and a FIFO cannot seek at all; there the position the writer counted
// is the answer, and it alone holds every position to the limit of 2^31 - 1.
long ImagePosition(std::FILE* pImage, bool tellsPosition, std::int64_t counted) {
    if (tellsPosition) {
        return TellPosition(pImage);
    }
    return counted >= 0 && counted <= kMaxPosition ? static_cast<long>(counted) : -1;
}

using tarnvik::FileDescriptor;

// The most folders open at once: the root and one per level below it. The walks hand down image
// directory names of at most 511 characters, and each level takes at least two ("x/").
constexpr std::size_t kMaxOpenFolders = 1 + tarnvik::kMaxFolderPathLength / 2;

// The folders from the root down to the one of the file being copied, each open and each opened
// relative to the one above it, so that the kernel looks up one name per folder instead of walking
// the whole path from the root again. The entries are in byte order of their names, and the names
// below one folder share its prefix, so they come together: each folder is opened once, when its
// first file comes, and closed when a file outside it comes.
class OpenFolders {
  public:
    // The descriptor of the folder that the ImageName `pImageName` lies in, opening the folders
    // that are not open yet; -1 when one cannot be opened. `pPathName` is the same ImageName as
    // the end of the source path, where each component is ended in place for its open, so that no
    // memory is asked for.
    int FolderOf(const char* pRoot, const char* pImageName, char* pPathName) {
        CloseFoldersOutside(pImageName);
        pLastName_ = pImageName;
        if (depth_ == 0) {
            levels_[0].descriptor.Reset(open(pRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            levels_[0].nameEnd = 0;
            if (!levels_[0].descriptor.IsOpen()) {
                return -1;
            }
            depth_ = 1;
        }
        std::size_t start = depth_ == 1 ? 0 : levels_[depth_ - 1].nameEnd + 1;
        while (const char* pSlash = std::strchr(pImageName + start, '/')) {
            if (depth_ == kMaxOpenFolders) {
                return -1; // deeper than any walk goes
            }
            const std::size_t end = static_cast<std::size_t>(pSlash - pImageName);
            pPathName[end] = '\0';
            const int descriptor = openat(levels_[depth_ - 1].descriptor.Get(), pPathName + start,
                                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            pPathName[end] = '/';
            if (descriptor < 0) {
                return -1;
            }
            levels_[depth_].descriptor.Reset(descriptor);
            levels_[depth_].nameEnd = end;
            depth_++;
            start = end + 1;
        }
        return levels_[depth_ - 1].descriptor.Get();
    }

  private:
    // Closes the folders below the root that `pImageName` does not lie in. Every open folder is
    // named by a prefix of the last ImageName; the new name lies in it when it has the same bytes
    // there and a '/' right after them.
    void CloseFoldersOutside(const char* pImageName) {
        if (depth_ <= 1) {
            return;
        }
        const std::size_t deepestEnd = levels_[depth_ - 1].nameEnd;
        if (std::strncmp(pLastName_, pImageName, deepestEnd) == 0 &&
            pImageName[deepestEnd] == '/') {
            return; // the most common case by far: a file in the same folder as the last one
        }
        std::size_t common = 0;
        while (common < deepestEnd && pLastName_[common] == pImageName[common]) {
            common++;
        }
        while (depth_ > 1) {
            const std::size_t end = levels_[depth_ - 1].nameEnd;
            if (end <= common && pImageName[end] == '/') {
                return;
            }
            levels_[--depth_].descriptor.Reset(-1);
        }
    }

    struct Level {
        FileDescriptor descriptor;
        std::size_t nameEnd = 0; // length of the ImageName prefix that names it; 0 for the root
    };
    Level levels_[kMaxOpenFolders];
    std::size_t depth_ = 0;           // levels open, the root included
    const char* pLastName_ = nullptr; // the ImageName the open folders were opened for
};

// Opened without blocking, so that a FIFO or a device in the tree can never hang the run; such a
// file then fails when it is sized.
FileDescriptor OpenSourceFile(int folderDescriptor, const char* pName) {
    return FileDescriptor(
        openat(folderDescriptor, pName, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

// Reads `size` bytes whole into `pData`. Linux moves at most 2,147,479,552 bytes in one call, so
// the one read is repeated after a short transfer; a call that moves nothing (the file ended early)
// or fails is a failed read.
bool ReadWhole(int source, char* pData, std::size_t size) {
    while (size > 0) {
        const ssize_t count = read(source, pData, size);
        if (count <= 0) {
            return false;
        }
        pData += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

// The table leaves memory in the image's byte order and comes back to host order at once, so that
// the writer goes on recording offsets and sizes natively.
bool WriteEntryTable(const FileSystemBuild* pBuild, std::FILE* pImage) {
    const std::uint32_t tableSize = tarnvik::format::kEntrySize * pBuild->FileEntryCount;
    tarnvik::SwapEntryTableToImageOrder(pBuild->pFileEntries, pBuild->FileEntryCount);
    const bool written = WriteBlock(pImage, pBuild->pFileEntries, tableSize);
    tarnvik::SwapEntryTableToImageOrder(pBuild->pFileEntries, pBuild->FileEntryCount);
    return written;
}

bool WriteHeader(const FileSystemBuild* pBuild, std::FILE* pImage) {
    FileSystemHeader header;
    std::memcpy(header.Magic, tarnvik::format::kMagic, sizeof(header.Magic));
    header.FileCount = pBuild->FileEntryCount;
    unsigned char bytes[tarnvik::format::kHeaderSize];
    tarnvik::StoreHeader(header, bytes);
    return WriteBlock(pImage, bytes, sizeof(bytes));
}

int WriteImageHead(const FileSystemBuild* pBuild, std::FILE* pImage, bool tellsPosition,
                   long* pFilenameAreaPosition) {
    std::printf("    Adding header (%u bytes) to file system image.\n",
                tarnvik::format::kHeaderSize);
    if (!WriteHeader(pBuild, pImage)) {
        tarnvik::ReportError("Failed to write header to file system image.");
        return 1;
    }

    const std::uint32_t tableSize = tarnvik::format::kEntrySize * pBuild->FileEntryCount;
    std::printf("    Adding file entry descriptors (%u bytes) to file system image.\n", tableSize);
    if (ImagePosition(pImage, tellsPosition, tarnvik::format::kHeaderSize) !=
        tarnvik::format::kEntryTableOffset) {
        tarnvik::ReportError("Failed to write header to file system image.");
        return 1;
    }
    if (!WriteEntryTable(pBuild, pImage)) {
        tarnvik::ReportError("Failed to write file entries to file system image.");
        return 1;
    }

    std::printf("    Adding filenames (%u bytes) to file system image.\n",
                pBuild->FilenameBufferSize);
    *pFilenameAreaPosition = ImagePosition(
        pImage, tellsPosition, std::int64_t{tarnvik::format::kEntryTableOffset} + tableSize);
    if (*pFilenameAreaPosition <= 0) {
        tarnvik::ReportError("Failed to write file entries to file system image.");
        return 1;
    }
    if (!WriteBlock(pImage, pBuild->pFilenameBuffer, pBuild->FilenameBufferSize)) {
        tarnvik::ReportError("Failed to write filename buffer to file system image.");
        return 1;
    }
    std::printf("    Adding %u entries to file system image.\n", pBuild->FileEntryCount);
    return 0;
}

// The ImageName of an entry, found in the filename area held in memory.
const char* ImageNameOf(const FileSystemBuild* pBuild, const FileEntry& entry,
                        long filenameAreaPosition) {
    return pBuild->pFilenameBuffer + (entry.FilenameOffset - filenameAreaPosition);
}

// Joins the root and the ImageName with "/". The string grows to the longest path met; when it
// cannot, the failure is reported like any other instead of ending the process with an exception.
bool FormSourcePath(std::string* pSourcePath, const char* pRoot, const char* pImageName) noexcept {
    try {
        pSourcePath->assign(pRoot).append("/").append(pImageName);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

int ReportSourcePathUnallocated(const char* pRoot, const char* pImageName) {
    tarnvik::ReportError("Failed to allocate memory for source path %s/%s.", pRoot, pImageName);
    return 1;
}

// The last component of a path: everything after its last '/'.
const char* LastComponent(const char* pPath) {
    const char* pLastSlash = std::strrchr(pPath, '/');
    return pLastSlash != nullptr ? pLastSlash + 1 : pPath;
}

// Whether an ImageName's last component is one of the names the image goes by.
bool NamesTheImageLeaf(const char* pImageName, const char* pTypedLeaf, const char* pResolvedLeaf) {
    const char* pLeaf = LastComponent(pImageName);
    return std::strcmp(pLeaf, pTypedLeaf) == 0 ||
           (pResolvedLeaf != nullptr && std::strcmp(pLeaf, pResolvedLeaf) == 0);
}

int ReportImageAmongSources(const char* pRoot, const char* pImageName) {
    std::string sourcePath;
    if (!FormSourcePath(&sourcePath, pRoot, pImageName)) {
        return ReportSourcePathUnallocated(pRoot, pImageName);
    }
    tarnvik::ReportError("%s is the file system image being written and cannot be added to it.",
                         sourcePath.c_str());
    return 1;
}

// A rerun that packs the folder its earlier image lies in meets that image among its sources. It
// is refused here, before the image is opened and truncated, so that the earlier image survives,
// and so does a source that the output names under another name. The population pass has already
// compared the existing output by identity with every source whose status it queried: every link
// and, where the output has more than one name, every regular file. A regular file under its only
// name can be the output only under the output's own name, as typed or as the output path resolves
// with its links followed; each source of one of those names is looked up (following links, as
// the walk does) and compared too. The resolved name catches an output that is a link to a source
// under another name.
int RefuseImageAmongSources(const FileSystemBuild* pBuild) {
    if (pBuild->pImageAmongSources != nullptr) {
        return ReportImageAmongSources(pBuild->pRootSourceDirectory, pBuild->pImageAmongSources);
    }
    if (!pBuild->ExistingImage.known) {
        return 0;
    }
    const char* pImageLeaf = LastComponent(pBuild->pOutputBinaryFilename);
    char resolvedPath[PATH_MAX];
    const char* pResolvedLeaf = realpath(pBuild->pOutputBinaryFilename, resolvedPath) != nullptr
                                    ? LastComponent(resolvedPath)
                                    : nullptr;
    const long filenameAreaPosition =
        static_cast<long>(tarnvik::format::FilenameAreaOffset(pBuild->FileEntryCount));
    std::string sourcePath;
    for (std::uint32_t index = 0; index < pBuild->FileEntryCount; index++) {
        const char* pImageName =
            ImageNameOf(pBuild, pBuild->pFileEntries[index], filenameAreaPosition);
        if (!NamesTheImageLeaf(pImageName, pImageLeaf, pResolvedLeaf)) {
            continue;
        }
        if (!FormSourcePath(&sourcePath, pBuild->pRootSourceDirectory, pImageName)) {
            return ReportSourcePathUnallocated(pBuild->pRootSourceDirectory, pImageName);
        }
        struct stat source;
        if (stat(sourcePath.c_str(), &source) == 0 &&
            tarnvik::IsSameFile(tarnvik::IdentityOf(source), pBuild->ExistingImage)) {
            return ReportImageAmongSources(pBuild->pRootSourceDirectory, pImageName);
        }
    }
    return 0;
}

// The image being written: its stream, which file it is, and whether the stream can tell its
// position (see ImagePosition).
struct ImageOutput {
    Stream stream;
    FileIdentity identity;
    bool tellsPosition = true;
};

int ReportImageUnopened(const char* pOutputBinaryFilename) {
    tarnvik::ReportRawError("Failed to open %s for writing of the file system image.\n",
                            pOutputBinaryFilename);
    return 1;
}

// Waits until no other run holds the image, and tells whether it had to: a run that waited finds
// the bytes of the run before it, whatever size the file had when it was opened. A file system that
// keeps no locks leaves the run as it always was, unlocked: the lock only orders runs that share an
// output, and never stops one.
bool LockExclusively(int descriptor) {
    if (flock(descriptor, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
        return false;
    }
    while (flock(descriptor, LOCK_EX) != 0 && errno == EINTR) {
    }
    return true;
}

// Empties the locked output. A file that is empty already is left alone: on ext4, truncating a
// file to 0 marks it as replaced by truncation, and its close then starts writing back every page
// the run wrote, which cost a run on 512 MiB of sources half as much time again.
bool EmptyLockedImage(int descriptor, bool waited, const struct stat& opened) {
    if (!waited && opened.st_size == 0) {
        return true;
    }
    return ftruncate(descriptor, 0) == 0;
}

// The image is opened without blocking, so that a FIFO that no one reads fails to open (ENXIO)
// instead of holding the run for ever; the flag is cleared at once, so that writes wait for a slow
// reader as they should. Of the flags F_SETFL sets, the open asked for no other, so all are
// cleared in one call.
bool ClearNonBlocking(int descriptor) {
    return fcntl(descriptor, F_SETFL, 0) == 0;
}

// A regular file is opened without truncating, locked, and only then emptied and written, so
// that two runs that write the same output take turns instead of writing over each other's bytes:
// the second waits until the first has closed its image, and the image left is the whole of one.
// Any other output (a device, a FIFO) is opened as it is. A status that cannot be queried is taken
// for a regular file's, the one way that never leaves an earlier image's bytes behind.
int OpenImage(const char* pOutputBinaryFilename, ImageOutput* pImage) {
    FileDescriptor descriptor(
        open(pOutputBinaryFilename, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!descriptor.IsOpen() || !ClearNonBlocking(descriptor.Get())) {
        return ReportImageUnopened(pOutputBinaryFilename);
    }
    struct stat opened;
    if (fstat(descriptor.Get(), &opened) != 0) {
        opened.st_mode = S_IFREG;
        opened.st_size = 1; // unknown: emptied, to be safe
    } else {
        pImage->identity = tarnvik::IdentityOf(opened);
    }
    pImage->tellsPosition = S_ISREG(opened.st_mode);
    if (pImage->tellsPosition) {
        const bool waited = LockExclusively(descriptor.Get());
        if (!EmptyLockedImage(descriptor.Get(), waited, opened)) {
            return ReportImageUnopened(pOutputBinaryFilename);
        }
    }
    pImage->stream.reset(fdopen(descriptor.Get(), "wb"));
    if (!pImage->stream) {
        return ReportImageUnopened(pOutputBinaryFilename);
    }
    static_cast<void>(descriptor.Release()); // the stream owns it now
    return 0;
}

// Everything the copy of one file needs besides its entry.
struct CopyContext {
    const FileSystemBuild* pBuild;
    std::FILE* pImage;
    bool imageTellsPosition;
    FileIdentity imageIdentity;
    long filenameAreaPosition;
    std::size_t rootLength; // of pRootSourceDirectory, measured once for every file
    ContentsBuffer buffer;
    std::string sourcePath; // reused from file to file
    OpenFolders folders;
    // Where the next file's contents begin, once the stream has told where the first one's do:
    // each file's contents begin where the previous one's ended, so the writer keeps count of the
    // bytes it copied instead of asking the stream for every file. Kept in 64 bits, so that it can
    // pass the limit and be refused instead of wrapping.
    bool positionTold;
    std::int64_t position;
};

// The image position of the entry's contents; -1 when it cannot be told or is past 2^31 - 1.
long ContentsPosition(CopyContext* pContext) {
    if (!pContext->positionTold) {
        pContext->position = ImagePosition(pContext->pImage, pContext->imageTellsPosition,
                                           std::int64_t{pContext->filenameAreaPosition} +
                                               pContext->pBuild->FilenameBufferSize);
        pContext->positionTold = true;
    }
    const std::int64_t position = pContext->position;
    return position >= 0 && position <= kMaxPosition ? static_cast<long>(position) : -1;
}

// Opens the source file of `pImageName`, whose path `pContext->sourcePath` holds, relative to its
// folder.
FileDescriptor OpenSourceFileOf(CopyContext* pContext, const char* pImageName) {
    char* pPathName = &pContext->sourcePath[pContext->rootLength + 1];
    const int folder =
        pContext->folders.FolderOf(pContext->pBuild->pRootSourceDirectory, pImageName, pPathName);
    if (folder < 0) {
        return FileDescriptor();
    }
    const char* pLastSlash = std::strrchr(pPathName, '/');
    return OpenSourceFile(folder, pLastSlash != nullptr ? pLastSlash + 1 : pPathName);
}

// A source file opened and measured, ready to be copied.
struct SizedSource {
    FileDescriptor descriptor;
    long size = -1;
    tarnvik::SourceStatus source; // what the query before the contents were read said
    struct stat status {};        // and its whole answer
};

// Opens the entry's source file and finds its size, while the progress line is still open: the
// errors met here begin with a line feed.
int OpenAndSizeSource(CopyContext* pContext, const char* pImageName, SizedSource* pSource) {
    const char* pSourcePath = pContext->sourcePath.c_str();
    pSource->descriptor = OpenSourceFileOf(pContext, pImageName);
    if (!pSource->descriptor.IsOpen()) {
        tarnvik::ReportRawError("\nerror: Failed to open %s for read.\n", pSourcePath);
        return 1;
    }
    const OpenedSource opened = QueryOpenedSource(pSource->descriptor.Get());
    if (tarnvik::IsSameFile(opened.identity, pContext->imageIdentity)) {
        tarnvik::ReportRawError("\nerror: %s is the file system image being written and cannot "
                                "be added to it.\n",
                                pSourcePath);
        return 1;
    }
    pSource->source = opened.source;
    pSource->status = opened.status;
    pSource->size = tarnvik::MeasureSourceSize(pSource->descriptor.Get(), opened.source);
    if (pSource->size < 0) {
        tarnvik::ReportRawError("\nerror: Failed to determine file size of %s\n", pSourcePath);
        return 1;
    }
    return 0;
}

// Copies a non-empty file whole, with one read into the contents buffer and one write.
int CopySourceContents(CopyContext* pContext, const SizedSource& source) {
    const long size = source.size;
    const std::size_t byteCount = static_cast<std::size_t>(size);
    if (!pContext->buffer.Reserve(byteCount)) {
        tarnvik::ReportError("Failed to allocate %ld bytes for read buffer.", size);
        return 1;
    }
    if (!ReadWhole(source.descriptor.Get(), static_cast<char*>(pContext->buffer.Data()),
                   byteCount)) {
        tarnvik::ReportError("Failed to read %ld bytes from %s.", size,
                             pContext->sourcePath.c_str());
        return 1;
    }
    if (SeenChangedSince(source.descriptor.Get(), source.source, source.status)) {
        tarnvik::ReportChangedTree(pContext->pBuild->pRootSourceDirectory);
        return 1;
    }
    if (!WriteBlock(pContext->pImage, pContext->buffer.Data(), byteCount)) {
        tarnvik::ReportError("Failed to write %ld bytes to file system image.", size);
        return 1;
    }
    return 0;
}

// One entry: its progress line, its contents offset, its size, then its bytes.
int CopyFileContents(CopyContext* pContext, FileEntry* pEntry) {
    const FileSystemBuild* pBuild = pContext->pBuild;
    const char* pImageName = ImageNameOf(pBuild, *pEntry, pContext->filenameAreaPosition);
    if (!FormSourcePath(&pContext->sourcePath, pBuild->pRootSourceDirectory, pImageName)) {
        return ReportSourcePathUnallocated(pBuild->pRootSourceDirectory, pImageName);
    }
    std::printf("        %s -> %s ", pContext->sourcePath.c_str(), pImageName);

    const long position = ContentsPosition(pContext);
    if (position < 0) {
        tarnvik::ReportRawError("\nerror: Failed to determine current file location.\n");
        return 1;
    }
    pEntry->FileBinaryOffset = static_cast<std::uint32_t>(position);

    SizedSource source;
    const int status = OpenAndSizeSource(pContext, pImageName, &source);
    if (status != 0) {
        return status;
    }
    pEntry->FileBinarySize = static_cast<std::uint32_t>(source.size);
    std::printf("(%ld bytes)\n", source.size);
    if (source.size == 0) {
        return 0;
    }
    const int copied = CopySourceContents(pContext, source);
    pContext->position += source.size;
    return copied;
}

// Copies every entry's contents; `*pImageEnd` is then where the writer counts the image to end.
int CopyAllFileContents(FileSystemBuild* pBuild, const ImageOutput& image,
                        long filenameAreaPosition, std::int64_t* pImageEnd) {
    CopyContext context{pBuild,
                        image.stream.get(),
                        image.tellsPosition,
                        image.identity,
                        filenameAreaPosition,
                        std::strlen(pBuild->pRootSourceDirectory),
                        {},
                        {},
                        {},
                        false,
                        0};
    for (std::uint32_t index = 0; index < pBuild->FileEntryCount; index++) {
        const int status = CopyFileContents(&context, &pBuild->pFileEntries[index]);
        if (status != 0) {
            return status;
        }
    }
    *pImageEnd = context.position;
    return 0;
}

int ReportUnfinishedImage(const char* pOutputBinaryFilename) {
    tarnvik::ReportError("Failed to write file system image %s.", pOutputBinaryFilename);
    return 1;
}

// Writes out what the stream still buffers, so that a full disk is reported here rather than as a
// failed rewind; holds the image's end to the limit of every other position, and to where the
// writer counted it to end, which every recorded offset was taken from; then records the final
// entries over the placeholders.
int CompleteEntryTable(const FileSystemBuild* pBuild, const ImageOutput& image,
                       std::int64_t imageEnd) {
    std::FILE* pImage = image.stream.get();
    if (std::fflush(pImage) != 0) {
        return ReportUnfinishedImage(pBuild->pOutputBinaryFilename);
    }
    const long imageSize = ImagePosition(pImage, image.tellsPosition, imageEnd);
    if (imageSize < 0 || imageSize != imageEnd) {
        tarnvik::ReportError("Failed to determine current file location.");
        return 1;
    }
    std::printf("    Total Image Size: %ld bytes\n", imageSize);
    if (fseeko(pImage, tarnvik::format::kEntryTableOffset, SEEK_SET) != 0) {
        tarnvik::ReportError("Failed to rewind to file entry location.");
        return 1;
    }
    if (!WriteEntryTable(pBuild, pImage)) {
        tarnvik::ReportError("Failed to write file entries to file system image.");
        return 1;
    }
    return 0;
}

// The one point where the image is declared complete: its last bytes reached the file and the file
// closed without error.
int CloseImage(Stream image, const char* pOutputBinaryFilename) {
    if (std::fclose(image.release()) != 0) {
        return ReportUnfinishedImage(pOutputBinaryFilename);
    }
    return 0;
}

} // namespace

int _CreateFileSystemImage(FileSystemBuild* pFileSystemBuild) {
    TARNVIK_ASSERT(pFileSystemBuild);
    TARNVIK_ASSERT(pFileSystemBuild->pRootSourceDirectory);
    TARNVIK_ASSERT(pFileSystemBuild->pOutputBinaryFilename);
    TARNVIK_ASSERT(pFileSystemBuild->pFilenameBuffer);
    TARNVIK_ASSERT(pFileSystemBuild->pFileEntries);

    const char* pOutputBinaryFilename = pFileSystemBuild->pOutputBinaryFilename;
    std::printf("Creating file system image in %s...\n", pOutputBinaryFilename);
    int status = RefuseImageAmongSources(pFileSystemBuild);
    if (status != 0) {
        return status;
    }
    ImageOutput image;
    status = OpenImage(pOutputBinaryFilename, &image);
    if (status != 0) {
        return status;
    }
    std::setvbuf(image.stream.get(), g_ImageStreamBuffer, _IOFBF, sizeof(g_ImageStreamBuffer));

    long filenameAreaPosition = 0;
    status = WriteImageHead(pFileSystemBuild, image.stream.get(), image.tellsPosition,
                            &filenameAreaPosition);
    if (status != 0) {
        return status;
    }
    std::int64_t imageEnd = 0;
    status = CopyAllFileContents(pFileSystemBuild, image, filenameAreaPosition, &imageEnd);
    if (status != 0) {
        return status;
    }
    status = CompleteEntryTable(pFileSystemBuild, image, imageEnd);
    if (status != 0) {
        return status;
    }
    return CloseImage(std::move(image.stream), pOutputBinaryFilename);
}
