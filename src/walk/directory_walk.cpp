#include "walk/directory_walk.hpp"

#include "common/assertion.hpp"
#include "common/console.hpp"
#include "common/file_descriptor.hpp"

#include <tarnvik/image_format.hpp>

#include <cstdio>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Written by every status query of both passes and read at once after it.
struct stat s;

using tarnvik::DirectoryListing;

DirectoryListing OpenListing(const char* pDirectoryName) {
    DirectoryListing listing(opendir(pDirectoryName));
    if (!listing) {
        tarnvik::ReportError("Failed to open directory %s", pDirectoryName);
    }
    return listing;
}

// A subdirectory is opened relative to its parent's open listing, so that the kernel looks up one
// name instead of walking the whole path from the root again; like the status query, this follows
// symbolic links. The path is only what a failure names.
DirectoryListing OpenSubdirectoryListing(DIR* pParent, const char* pName, const char* pPath) {
    const int descriptor =
        openat(dirfd(pParent), pName, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    DirectoryListing listing(descriptor >= 0 ? fdopendir(descriptor) : nullptr);
    if (!listing) {
        if (descriptor >= 0) {
            close(descriptor);
        }
        tarnvik::ReportError("Failed to open directory %s", pPath);
    }
    return listing;
}

// The status query follows symbolic links, and is made relative to the open listing so that the
// kernel does not resolve the directory's path again for every entry. A failed query reads as "not
// a directory": the record is cleared so that no earlier entry's result is ever seen.
bool IsDirectory(DIR* pListing, const char* pName) {
    if (fstatat(dirfd(pListing), pName, &s, 0) != 0) {
        std::memset(&s, 0, sizeof(s));
    }
    return S_ISDIR(s.st_mode);
}

bool IsDotOrDotDot(const char* pName) {
    return std::strcmp(pName, ".") == 0 || std::strcmp(pName, "..") == 0;
}

// The child path "%s/%s" must fit with its NUL in the 512-byte buffer the walk hands down.
bool ChildPathFits(std::size_t directoryPathLength, std::size_t nameLength) {
    return directoryPathLength + nameLength + 1 <= kMaxChildPathLength;
}

int CheckChildPath(const char* pDirectoryName, std::size_t directoryPathLength, const char* pName,
                   std::size_t nameLength) {
    if (!ChildPathFits(directoryPathLength, nameLength)) {
        tarnvik::ReportError("%s/%s pathname is too long.", pDirectoryName, pName);
        return 1;
    }
    return 0;
}

int CheckImageHeadFits(const char* pDirectoryName, std::uint64_t fileCount,
                       std::uint64_t filenameBytes) {
    if (!ImageHeadFits(fileCount, filenameBytes)) {
        tarnvik::ReportError("Too many files or filename bytes under %s for a file system image.",
                             pDirectoryName);
        return 1;
    }
    return 0;
}

int StoreFile(FileSystemBuild* pBuild, const char* pImageDirectoryName,
              std::size_t imageDirectoryNameLength, const char* pName, std::size_t nameLength) {
    if (pBuild->FileEntriesLeft == 0) {
        ReportChangedTree(pBuild->pRootSourceDirectory);
        return 1;
    }
    pBuild->FileEntriesLeft--;

    FileEntry* pEntry = pBuild->pCurrFileEntry;
    pEntry->FilenameOffset = pBuild->FilenameImageOffset + pBuild->FilenameBufferUsed;
    pEntry->FileBinaryOffset = tarnvik::format::kPlaceholderBinaryOffset;
    pEntry->FileBinarySize = 0;

    const std::uint64_t nameBytes = imageDirectoryNameLength + nameLength + 1;
    if (pBuild->FilenameBufferUsed + nameBytes > pBuild->FilenameBufferSize) {
        ReportChangedTree(pBuild->pRootSourceDirectory);
        return 1;
    }
    std::memcpy(pBuild->pCurrFilename, pImageDirectoryName, imageDirectoryNameLength);
    std::memcpy(pBuild->pCurrFilename + imageDirectoryNameLength, pName, nameLength + 1);

    pBuild->pCurrFilename += nameBytes;
    pBuild->FilenameBufferUsed += static_cast<std::uint32_t>(nameBytes);
    pBuild->pCurrFileEntry++;
    return 0;
}

} // namespace

bool ImageHeadFits(std::uint64_t fileCount, std::uint64_t filenameBytes) {
    // Checked before multiplying, so that no count can wrap the sum.
    if (fileCount > kMaxImageHeadSize || filenameBytes > kMaxImageHeadSize) {
        return false;
    }
    return tarnvik::format::FilenameAreaOffset(fileCount) + filenameBytes <= kMaxImageHeadSize;
}

void ReportChangedTree(const char* pRootSourceDirectory) {
    tarnvik::ReportError(
        "File contents of %s appear to have changed while creating file system image.",
        pRootSourceDirectory);
}

namespace {

// The sizing walk of one directory whose listing is open.
int CountFilesInListing(DIR* pListing, const char* pDirectoryName,
                        std::uint32_t ImageDirectoryNameLength, std::uint32_t* pFileCount,
                        std::uint32_t* pFilenameSize) {
    const std::size_t directoryPathLength = std::strlen(pDirectoryName);
    std::uint64_t fileCount = 0;
    std::uint64_t filenameBytes = 0;

    while (const dirent* pEntry = readdir(pListing)) {
        const char* pName = pEntry->d_name;
        const std::size_t nameLength = std::strlen(pName);

        if (!IsDirectory(pListing, pName)) {
            fileCount += 1;
            filenameBytes += ImageDirectoryNameLength + nameLength + 1;
        } else if (IsDotOrDotDot(pName)) {
            continue;
        } else {
            if (CheckChildPath(pDirectoryName, directoryPathLength, pName, nameLength) != 0) {
                return 1;
            }
            char childPath[kMaxChildPathLength + 1];
            std::snprintf(childPath, sizeof(childPath), "%s/%s", pDirectoryName, pName);

            const DirectoryListing child = OpenSubdirectoryListing(pListing, pName, childPath);
            if (!child) {
                return 1;
            }
            std::uint32_t childFileCount = 0;
            std::uint32_t childFilenameSize = 0;
            const std::uint64_t childNameLength = ImageDirectoryNameLength + nameLength + 1;
            const int status = CountFilesInListing(child.get(), childPath,
                                                   static_cast<std::uint32_t>(childNameLength),
                                                   &childFileCount, &childFilenameSize);
            if (status != 0) {
                return status;
            }
            fileCount += childFileCount;
            filenameBytes += childFilenameSize;
        }
        if (CheckImageHeadFits(pDirectoryName, fileCount, filenameBytes) != 0) {
            return 1;
        }
    }
    *pFileCount = static_cast<std::uint32_t>(fileCount);
    *pFilenameSize = static_cast<std::uint32_t>(filenameBytes);
    return 0;
}

} // namespace

int _CountFilesInDirectoryTree(const char* pDirectoryName, std::uint32_t ImageDirectoryNameLength,
                               std::uint32_t* pFileCount, std::uint32_t* pFilenameSize) {
    TARNVIK_ASSERT(pDirectoryName && pFileCount && pFilenameSize);
    const DirectoryListing listing = OpenListing(pDirectoryName);
    if (!listing) {
        return 1;
    }
    return CountFilesInListing(listing.get(), pDirectoryName, ImageDirectoryNameLength, pFileCount,
                               pFilenameSize);
}

namespace {

// The population walk of one directory whose listing is open.
int PopulateEntriesFromListing(FileSystemBuild* pFileSystemBuild, DIR* pListing,
                               const char* pDirectoryName, const char* pImageDirectoryName) {
    const std::size_t directoryPathLength = std::strlen(pDirectoryName);
    const std::size_t imageDirectoryNameLength = std::strlen(pImageDirectoryName);

    while (const dirent* pEntry = readdir(pListing)) {
        const char* pName = pEntry->d_name;
        const std::size_t nameLength = std::strlen(pName);

        if (!IsDirectory(pListing, pName)) {
            if (StoreFile(pFileSystemBuild, pImageDirectoryName, imageDirectoryNameLength, pName,
                          nameLength) != 0) {
                return 1;
            }
            continue;
        }
        if (IsDotOrDotDot(pName)) {
            continue;
        }
        if (CheckChildPath(pDirectoryName, directoryPathLength, pName, nameLength) != 0) {
            return 1;
        }
        if (!ChildPathFits(imageDirectoryNameLength, nameLength)) {
            tarnvik::ReportError("%s%s/ pathname is too long.", pImageDirectoryName, pName);
            return 1;
        }
        char childPath[kMaxChildPathLength + 1];
        char childImageDirectoryName[kMaxChildPathLength + 1];
        std::snprintf(childPath, sizeof(childPath), "%s/%s", pDirectoryName, pName);
        std::snprintf(childImageDirectoryName, sizeof(childImageDirectoryName), "%s%s/",
                      pImageDirectoryName, pName);

        const DirectoryListing child = OpenSubdirectoryListing(pListing, pName, childPath);
        if (!child) {
            return 1;
        }
        const int status = PopulateEntriesFromListing(pFileSystemBuild, child.get(), childPath,
                                                      childImageDirectoryName);
        if (status != 0) {
            return status;
        }
    }
    return 0;
}

} // namespace

int _PopulateEntriesFromDirectoryTree(FileSystemBuild* pFileSystemBuild, const char* pDirectoryName,
                                      const char* pImageDirectoryName) {
    TARNVIK_ASSERT(pFileSystemBuild && pDirectoryName && pImageDirectoryName);
    const DirectoryListing listing = OpenListing(pDirectoryName);
    if (!listing) {
        return 1;
    }
    return PopulateEntriesFromListing(pFileSystemBuild, listing.get(), pDirectoryName,
                                      pImageDirectoryName);
}
