#include "driver/run_steps.hpp"

#include "common/assertion.hpp"
#include "common/console.hpp"
#include "image/entry_order.hpp"
#include "walk/directory_walk.hpp"

#include <tarnvik/image_format.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char kUsageText[] =
    "Usage:   tarnvik RootSourceDirectory OutputBinaryFilename\n"
    "  Where: RootSourceDirectory is the name of the directory which\n"
    "           contains the files to be encoded in the output binary\n"
    "           image.\n"
    "         OutputBinaryFilename is the name of the binary file to\n"
    "           contain the resulting file system image.  This file\n"
    "           can be appended to the end of an existing FLASH image\n"
    "           before being deployed to the mbed device.";

// A request for zero bytes, made for an empty tree, must still give a usable block.
void* AllocateBlock(std::size_t size) {
    // malloc(0) may return null, which the callers would take for a failed allocation.
    return std::malloc(size != 0 ? size : 1);
}

int AllocateFilenameBuffer(FileSystemBuild* pBuild) {
    pBuild->pFilenameBuffer = static_cast<char*>(AllocateBlock(pBuild->FilenameBufferSize));
    if (pBuild->pFilenameBuffer == nullptr) {
        tarnvik::ReportError("Failed to allocate %u bytes for filename buffer.",
                             pBuild->FilenameBufferSize);
        return 1;
    }
    return 0;
}

int AllocateFileEntries(FileSystemBuild* pBuild) {
    const std::uint32_t tableSize = tarnvik::format::kEntrySize * pBuild->FileEntryCount;
    pBuild->pFileEntries = static_cast<FileEntry*>(AllocateBlock(tableSize));
    if (pBuild->pFileEntries == nullptr) {
        tarnvik::ReportError("Failed to allocate %u file entry descriptors.",
                             pBuild->FileEntryCount);
        return 1;
    }
    return 0;
}

// Must follow both allocations, because the cursors copy the addresses of the blocks. With 3
// entries the names begin at image offset 12 + 12 * 3 = 48.
void SetFillCursors(FileSystemBuild* pBuild) {
    pBuild->pCurrFileEntry = pBuild->pFileEntries;
    pBuild->pCurrFilename = pBuild->pFilenameBuffer;
    pBuild->FileEntriesLeft = pBuild->FileEntryCount;
    pBuild->FilenameBufferUsed = 0;
    pBuild->FilenameImageOffset =
        static_cast<std::uint32_t>(tarnvik::format::FilenameAreaOffset(pBuild->FileEntryCount));
}

// Looks up the file the output names now, following links as the writer's open will, so that the
// population pass can tell a source that is that file under another name. A folder is not a file
// the run could destroy; it fails to open as the image.
void NoteExistingImage(FileSystemBuild* pBuild) {
    struct stat status;
    if (pBuild->pOutputBinaryFilename != nullptr &&
        stat(pBuild->pOutputBinaryFilename, &status) == 0 && !S_ISDIR(status.st_mode)) {
        pBuild->ExistingImage = tarnvik::IdentityOf(status);
    }
}

} // namespace

// With a standard stream closed, a file opened later could receive descriptor 1 or 2, and printed
// text would land inside it. The streams are handled in ascending order: with 0 and 1 closed, the
// first open returns 0 and the second returns 1.
void OpenClosedStandardStreams() {
    // One poll tells all three apart: a closed descriptor answers POLLNVAL.
    pollfd streams[] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
    if (poll(streams, 3, 0) < 0) {
        return;
    }
    for (const pollfd& stream : streams) {
        if ((stream.revents & POLLNVAL) != 0) {
            // open gives the lowest free number, which is this one: every lower one is open.
            const int opened = open("/dev/null", O_RDWR);
            // A descriptor with any other number is surplus and is closed again; -1, from a failed
            // open, is skipped.
            if (opened != stream.fd && opened >= 0) {
                close(opened);
            }
        }
    }
}

void IgnoreBrokenPipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

void PrintBanner() {
    std::printf("Corvane\n"
                "Packs a directory tree into a read-only file system image for FLASH.\n"
                "\n");
}

int CheckEveryEntryFilled(const FileSystemBuild* pFileSystemBuild) {
    TARNVIK_ASSERT(pFileSystemBuild && pFileSystemBuild->pRootSourceDirectory);
    if (pFileSystemBuild->FileEntriesLeft != 0 ||
        pFileSystemBuild->FilenameBufferUsed != pFileSystemBuild->FilenameBufferSize) {
        tarnvik::ReportChangedTree(pFileSystemBuild->pRootSourceDirectory);
        return 1;
    }
    return 0;
}

// When the second allocation fails, the first block stays in the record for _FreeFileSystemBuild.
int AllocateFileSystemBuild(FileSystemBuild* pFileSystemBuild) {
    TARNVIK_ASSERT(pFileSystemBuild);
    if (AllocateFilenameBuffer(pFileSystemBuild) != 0) {
        return 1;
    }
    if (AllocateFileEntries(pFileSystemBuild) != 0) {
        return 1;
    }
    SetFillCursors(pFileSystemBuild);
    return 0;
}

// The record borrows the argument strings, so argv must outlive it. argc counts the program name
// too, hence 3 for two paths; further arguments are ignored.
int _ParseCommandLine(int argc, const char* const* argv, FileSystemBuild* pFileSystemBuild) {
    TARNVIK_ASSERT(argv && pFileSystemBuild);
    if (argc < 3) {
        tarnvik::ReportError(
            "Must specify both RootSourceDirectory and OutputBinaryFilename on command line.");
        std::printf("%s\n", kUsageText);
        return 1;
    }
    pFileSystemBuild->pRootSourceDirectory = argv[1];
    pFileSystemBuild->pOutputBinaryFilename = argv[2];
    return 0;
}

int _BuildFileEntries(FileSystemBuild* pFileSystemBuild) {
    TARNVIK_ASSERT(pFileSystemBuild && pFileSystemBuild->pRootSourceDirectory);
    const char* pRoot = pFileSystemBuild->pRootSourceDirectory;
    std::printf("Enumerating the contents of the %s directory to be placed in the file system "
                "image...\n",
                pRoot);

    std::uint32_t fileCount = 0;
    std::uint32_t filenameSize = 0;
    int status = _CountFilesInDirectoryTree(pRoot, 0, &fileCount, &filenameSize);
    if (status != 0) {
        return 1;
    }
    pFileSystemBuild->FileEntryCount = fileCount;
    pFileSystemBuild->FilenameBufferSize = filenameSize;

    if (AllocateFileSystemBuild(pFileSystemBuild) != 0) {
        return 1;
    }

    NoteExistingImage(pFileSystemBuild);
    status = _PopulateEntriesFromDirectoryTree(pFileSystemBuild, pRoot, "");
    if (status != 0) {
        return 1;
    }
    if (CheckEveryEntryFilled(pFileSystemBuild) != 0) {
        return 1;
    }
    SortFileEntries(pFileSystemBuild->pFileEntries, pFileSystemBuild->FileEntryCount,
                    pFileSystemBuild->pFilenameBuffer, pFileSystemBuild->FilenameImageOffset);
    // One name met twice (a listing that repeats an entry, or a rename during the walk) would
    // make an image that no reader accepts; like any other change of the tree, it ends the run
    // before the image is opened.
    if (HasRepeatedName(pFileSystemBuild->pFileEntries, pFileSystemBuild->FileEntryCount,
                        pFileSystemBuild->pFilenameBuffer, pFileSystemBuild->FilenameImageOffset)) {
        tarnvik::ReportChangedTree(pRoot);
        return 1;
    }
    return 0;
}

// Each pointer must be null or come from malloc, so the record has to start with null pointers for
// a run that fails before allocating. Clearing them after the release lets a second call do
// nothing.
void _FreeFileSystemBuild(FileSystemBuild* pFileSystemBuild) {
    TARNVIK_ASSERT(pFileSystemBuild);
    if (pFileSystemBuild->pFilenameBuffer != nullptr) {
        std::free(pFileSystemBuild->pFilenameBuffer);
        pFileSystemBuild->pFilenameBuffer = nullptr;
    }
    if (pFileSystemBuild->pFileEntries != nullptr) {
        std::free(pFileSystemBuild->pFileEntries);
        pFileSystemBuild->pFileEntries = nullptr;
    }
}
