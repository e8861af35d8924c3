#include "walk/directory_walk.hpp"

#include "common/assertion.hpp"
#include "common/console.hpp"
#include "common/file_descriptor.hpp"
#include "image/file_entry.hpp"
#include "walk/entry_classifier.hpp"
#include "walk/folder_listing.hpp"

#include <tarnvik/image_format.hpp>

#include <cstdio>
#include <cstring>

#include <fcntl.h>

namespace {

using tarnvik::FileDescriptor;
using tarnvik::FolderListing;

// Opened without blocking, as every listing is, so that nothing in the tree can hang the run.
constexpr int kListingFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;

FolderListing OpenListing(const char* pDirectoryName) {
    FolderListing listing(FileDescriptor(open(pDirectoryName, kListingFlags)));
    if (!listing.IsOpen()) {
        tarnvik::ReportError("Failed to open directory %s", pDirectoryName);
    }
    return listing;
}

// A subdirectory is opened relative to its parent's open listing, so that the kernel looks up one
// name instead of walking the whole path from the root again; like the status query, this follows
// symbolic links. The path is only what a failure names.
FolderListing OpenSubdirectoryListing(const FolderListing& parent, const char* pName,
                                      const char* pPath) {
    FolderListing listing =
        parent.Below(FileDescriptor(openat(parent.Descriptor(), pName, kListingFlags)));
    if (!listing.IsOpen()) {
        tarnvik::ReportError("Failed to open directory %s", pPath);
    }
    return listing;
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

// ---- the walk both passes share ----------------------------------------------------------------
//
// Both passes must meet exactly the same files in exactly the same order, or the population pass
// reports a changed tree that never changed; so the loop over a listing is written once, and each
// pass only says what a file and a subdirectory mean to it. A pass is one object per directory:
//
//   const FileIdentity* Watched() const;  // the file to look out for, or nullptr
//   int AddFile(const char* pName, std::size_t nameLength, bool isWatched);
//   int EnterSubdirectory(const char* pChildPath, const char* pName, std::size_t nameLength,
//                         Pass* pChild);   // fills the child's pass; may refuse it
//   int LeaveSubdirectory(const Pass& child);
//
// Each returns 0 to go on, or the status that ends the walk after the pass has reported.

template <typename Pass>
int WalkListing(FolderListing* pListing, const char* pDirectoryName, Pass* pPass);

template <typename Pass>
int WalkSubdirectory(const FolderListing& parent, const char* pDirectoryName,
                     std::size_t directoryPathLength, const char* pName, std::size_t nameLength,
                     Pass* pPass) {
    if (CheckChildPath(pDirectoryName, directoryPathLength, pName, nameLength) != 0) {
        return 1;
    }
    char childPath[kMaxChildPathLength + 1];
    std::snprintf(childPath, sizeof(childPath), "%s/%s", pDirectoryName, pName);
    Pass child;
    if (pPass->EnterSubdirectory(childPath, pName, nameLength, &child) != 0) {
        return 1;
    }
    FolderListing listing = OpenSubdirectoryListing(parent, pName, childPath);
    if (!listing.IsOpen()) {
        return 1;
    }
    const int status = WalkListing(&listing, childPath, &child);
    if (status != 0) {
        return status;
    }
    return pPass->LeaveSubdirectory(child);
}

// Takes the entries in listing order, depth first: a subdirectory is walked whole when its entry is
// met. Only a directory is walked into; every other entry is a file (see EntryClassifier).
template <typename Pass>
int WalkListing(FolderListing* pListing, const char* pDirectoryName, Pass* pPass) {
    const std::size_t directoryPathLength = std::strlen(pDirectoryName);
    tarnvik::EntryClassifier classifier(pListing->Descriptor(), pPass->Watched());
    tarnvik::ListedEntry entry;
    bool failed = false;
    while (pListing->Next(&entry, &failed)) {
        const char* pName = entry.pName;
        const std::size_t nameLength = std::strlen(pName);
        int status = 0;
        switch (classifier.Classify(pName, entry.type)) {
        case tarnvik::EntryKind::kFile:
            status = pPass->AddFile(pName, nameLength, classifier.LastIsWatched());
            break;
        case tarnvik::EntryKind::kFolder:
            status = WalkSubdirectory(*pListing, pDirectoryName, directoryPathLength, pName,
                                      nameLength, pPass);
            break;
        case tarnvik::EntryKind::kSelfOrParent:
            break;
        }
        if (status != 0) {
            return status;
        }
    }
    // A listing that fails part-way is not its end: the files after the failure would be lost.
    if (failed) {
        tarnvik::ReportError("Failed to read directory %s", pDirectoryName);
        return 1;
    }
    return 0;
}

template <typename Pass> int WalkTree(const char* pDirectoryName, Pass* pPass) {
    FolderListing listing = OpenListing(pDirectoryName);
    if (!listing.IsOpen()) {
        return 1;
    }
    return WalkListing(&listing, pDirectoryName, pPass);
}

// ---- the sizing pass ---------------------------------------------------------------------------

// The totals of one directory and everything below it. They are kept in 64 bits and checked after
// every entry, so that no tree can wrap a 32-bit total.
class SizingPass {
  public:
    SizingPass() = default;
    SizingPass(const char* pDirectoryName, std::uint32_t ImageDirectoryNameLength)
        : pDirectoryName_(pDirectoryName), ImageDirectoryNameLength_(ImageDirectoryNameLength) {}

    const tarnvik::FileIdentity* Watched() const { return nullptr; }
    int AddFile(const char*, std::size_t nameLength, bool) {
        fileCount_ += 1;
        filenameBytes_ += ImageDirectoryNameLength_ + nameLength + 1;
        return CheckImageHeadFits();
    }
    int EnterSubdirectory(const char* pChildPath, const char*, std::size_t nameLength,
                          SizingPass* pChild) const {
        const std::uint64_t childNameLength = ImageDirectoryNameLength_ + nameLength + 1;
        *pChild = SizingPass(pChildPath, static_cast<std::uint32_t>(childNameLength));
        return 0;
    }
    int LeaveSubdirectory(const SizingPass& child) {
        fileCount_ += child.fileCount_;
        filenameBytes_ += child.filenameBytes_;
        return CheckImageHeadFits();
    }

    std::uint32_t FileCount() const { return static_cast<std::uint32_t>(fileCount_); }
    std::uint32_t FilenameBytes() const { return static_cast<std::uint32_t>(filenameBytes_); }

  private:
    int CheckImageHeadFits() const {
        if (!ImageHeadFits(fileCount_, filenameBytes_)) {
            tarnvik::ReportError("Too many files or filename bytes under %s for a file system "
                                 "image.",
                                 pDirectoryName_);
            return 1;
        }
        return 0;
    }

    const char* pDirectoryName_ = nullptr;
    std::uint32_t ImageDirectoryNameLength_ = 0;
    std::uint64_t fileCount_ = 0;
    std::uint64_t filenameBytes_ = 0;
};

// ---- the population pass -----------------------------------------------------------------------

// Fills the build record's tables for the files of one directory, whose names carry its image
// directory name.
class PopulationPass {
  public:
    PopulationPass() = default;
    PopulationPass(FileSystemBuild* pBuild, const char* pImageDirectoryName)
        : pBuild_(pBuild), pImageDirectoryName_(pImageDirectoryName),
          imageDirectoryNameLength_(std::strlen(pImageDirectoryName)) {}

    // The existing output: a source that is it under another name is noted for the writer.
    const tarnvik::FileIdentity* Watched() const { return &pBuild_->ExistingImage; }
    int AddFile(const char* pName, std::size_t nameLength, bool isWatched) {
        if (isWatched && pBuild_->pImageAmongSources == nullptr) {
            pBuild_->pImageAmongSources = pBuild_->pCurrFilename;
        }
        return StoreFile(pName, nameLength);
    }
    int EnterSubdirectory(const char*, const char* pName, std::size_t nameLength,
                          PopulationPass* pChild) {
        if (!ChildPathFits(imageDirectoryNameLength_, nameLength)) {
            tarnvik::ReportError("%s%s/ pathname is too long.", pImageDirectoryName_, pName);
            return 1;
        }
        std::snprintf(pChild->ownImageDirectoryName_, sizeof(pChild->ownImageDirectoryName_),
                      "%s%s/", pImageDirectoryName_, pName);
        pChild->pBuild_ = pBuild_;
        pChild->pImageDirectoryName_ = pChild->ownImageDirectoryName_;
        pChild->imageDirectoryNameLength_ = imageDirectoryNameLength_ + nameLength + 1;
        return 0;
    }
    int LeaveSubdirectory(const PopulationPass&) const { return 0; }

  private:
    // The entry-room test comes before the entry is filled and the name-room test before the name
    // is copied, so that neither table is ever written past its end.
    int StoreFile(const char* pName, std::size_t nameLength) {
        FileSystemBuild* pBuild = pBuild_;
        if (pBuild->FileEntriesLeft == 0) {
            tarnvik::ReportChangedTree(pBuild->pRootSourceDirectory);
            return 1;
        }
        pBuild->FileEntriesLeft--;

        FileEntry* pEntry = pBuild->pCurrFileEntry;
        pEntry->FilenameOffset = pBuild->FilenameImageOffset + pBuild->FilenameBufferUsed;
        pEntry->FileBinaryOffset = tarnvik::format::kPlaceholderBinaryOffset;
        pEntry->FileBinarySize = 0;

        const std::uint64_t nameBytes = imageDirectoryNameLength_ + nameLength + 1;
        if (pBuild->FilenameBufferUsed + nameBytes > pBuild->FilenameBufferSize) {
            tarnvik::ReportChangedTree(pBuild->pRootSourceDirectory);
            return 1;
        }
        std::memcpy(pBuild->pCurrFilename, pImageDirectoryName_, imageDirectoryNameLength_);
        std::memcpy(pBuild->pCurrFilename + imageDirectoryNameLength_, pName, nameLength + 1);

        pBuild->pCurrFilename += nameBytes;
        pBuild->FilenameBufferUsed += static_cast<std::uint32_t>(nameBytes);
        pBuild->pCurrFileEntry++;
        return 0;
    }

    FileSystemBuild* pBuild_ = nullptr;
    const char* pImageDirectoryName_ = "";
    std::size_t imageDirectoryNameLength_ = 0;
    // The image directory name this pass's own directory has, when it is a subdirectory; it lives
    // here so that it lasts exactly as long as the walk below it.
    char ownImageDirectoryName_[kMaxChildPathLength + 1] = {};
};

} // namespace

bool ImageHeadFits(std::uint64_t fileCount, std::uint64_t filenameBytes) {
    // Checked before multiplying, so that no count can wrap the sum.
    if (fileCount > kMaxImageHeadSize || filenameBytes > kMaxImageHeadSize) {
        return false;
    }
    return tarnvik::format::FilenameAreaOffset(fileCount) + filenameBytes <= kMaxImageHeadSize;
}

int _CountFilesInDirectoryTree(const char* pDirectoryName, std::uint32_t ImageDirectoryNameLength,
                               std::uint32_t* pFileCount, std::uint32_t* pFilenameSize) {
    TARNVIK_ASSERT(pDirectoryName && pFileCount && pFilenameSize);
    SizingPass pass(pDirectoryName, ImageDirectoryNameLength);
    const int status = WalkTree(pDirectoryName, &pass);
    if (status != 0) {
        return status;
    }
    *pFileCount = pass.FileCount();
    *pFilenameSize = pass.FilenameBytes();
    return 0;
}

int _PopulateEntriesFromDirectoryTree(FileSystemBuild* pFileSystemBuild, const char* pDirectoryName,
                                      const char* pImageDirectoryName) {
    TARNVIK_ASSERT(pFileSystemBuild && pDirectoryName && pImageDirectoryName);
    PopulationPass pass(pFileSystemBuild, pImageDirectoryName);
    return WalkTree(pDirectoryName, &pass);
}
