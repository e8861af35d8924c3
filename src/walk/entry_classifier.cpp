#include "walk/entry_classifier.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

namespace tarnvik {
namespace {

// Whether the listing itself settles that an entry is a file: a regular file, a FIFO, a device or
// a socket is one whatever a status query would say, so none is made. A directory, a symbolic link
// and an entry of a file system that reports no types still need the query: a link is classified by
// what it points to, and a directory may be one whose entries cannot be queried (readable but not
// searchable), where every entry reads as a file.
bool ListingShowsAFile(unsigned char type) {
#ifdef _DIRENT_HAVE_D_TYPE
    return type != DT_DIR && type != DT_LNK && type != DT_UNKNOWN;
#else
    static_cast<void>(type);
    return false;
#endif
}

// The status query follows symbolic links, and is made relative to the open folder so that the
// kernel does not resolve the folder's path again for every entry. A failed query reads as "not a
// folder".
bool IsFolder(int folderDescriptor, const char* pName) {
    struct stat status;
    return fstatat(folderDescriptor, pName, &status, 0) == 0 && S_ISDIR(status.st_mode);
}

bool IsDotOrDotDot(const char* pName) {
    return pName[0] == '.' && (pName[1] == '\0' || (pName[1] == '.' && pName[2] == '\0'));
}

} // namespace

// A regular file's entry is the file itself, so it is queried without following anything.
void EntryClassifier::WatchRegularFile(const char* pName, unsigned char type) {
#ifdef _DIRENT_HAVE_D_TYPE
    struct stat status;
    lastIsWatched_ = pWatched_ != nullptr && pWatched_->links > 1 && type == DT_REG &&
                     fstatat(folderDescriptor_, pName, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                     IsSameFile(IdentityOf(status), *pWatched_);
#else
    static_cast<void>(pName);
    static_cast<void>(type);
#endif
}

EntryKind EntryClassifier::ClassifyByStatus(const char* pName) {
    struct stat status;
    if (fstatat(folderDescriptor_, pName, &status, 0) != 0) {
        return EntryKind::kFile;
    }
    if (S_ISDIR(status.st_mode)) {
        return EntryKind::kFolder;
    }
    lastIsWatched_ = pWatched_ != nullptr && IsSameFile(IdentityOf(status), *pWatched_);
    return EntryKind::kFile;
}

EntryKind EntryClassifier::Classify(const char* pName, unsigned char type) {
    lastIsWatched_ = false;
    if (ListingShowsAFile(type)) {
        WatchRegularFile(pName, type);
        return EntryKind::kFile;
    }
    if (!IsDotOrDotDot(pName)) {
        return ClassifyByStatus(pName);
    }
    // Either query needs exactly the folder's search permission, and either, once it can be made,
    // finds a folder; so the first one answers for both.
    if (dotsAreFolders_ < 0) {
        dotsAreFolders_ = IsFolder(folderDescriptor_, pName) ? 1 : 0;
    }
    return dotsAreFolders_ != 0 ? EntryKind::kSelfOrParent : EntryKind::kFile;
}

// readdir gives no entry both at the end and on an error, and sets errno only for the error, so
// errno is cleared before every call.
const dirent* NextEntry(DIR* pListing, bool* pFailed) {
    errno = 0;
    const dirent* pEntry = readdir(pListing);
    *pFailed = pEntry == nullptr && errno != 0;
    return pEntry;
}

} // namespace tarnvik
