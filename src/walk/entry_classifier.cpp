#include "walk/entry_classifier.hpp"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace tarnvik {
namespace {

// Whether the listing itself settles that an entry is a file: a regular file, a FIFO, a device or
// a socket is one whatever a status query would say, so none is made. A directory, a symbolic link
// and an entry of a file system that reports no types still need the query: a link is classified by
// what it points to, and a directory may be one whose entries cannot be queried (readable but not
// searchable), where every entry reads as a file.
bool ListingShowsAFile(const dirent* pEntry) {
#ifdef _DIRENT_HAVE_D_TYPE
    return pEntry->d_type != DT_DIR && pEntry->d_type != DT_LNK && pEntry->d_type != DT_UNKNOWN;
#else
    static_cast<void>(pEntry);
    return false;
#endif
}

// The status query follows symbolic links, and is made relative to the open listing so that the
// kernel does not resolve the folder's path again for every entry. A failed query reads as "not a
// folder".
bool IsFolder(DIR* pListing, const char* pName) {
    struct stat status;
    return fstatat(dirfd(pListing), pName, &status, 0) == 0 && S_ISDIR(status.st_mode);
}

bool IsDotOrDotDot(const char* pName) {
    return std::strcmp(pName, ".") == 0 || std::strcmp(pName, "..") == 0;
}

} // namespace

EntryKind ClassifyEntry(DIR* pListing, const dirent* pEntry) {
    if (ListingShowsAFile(pEntry) || !IsFolder(pListing, pEntry->d_name)) {
        return EntryKind::kFile;
    }
    return IsDotOrDotDot(pEntry->d_name) ? EntryKind::kSelfOrParent : EntryKind::kFolder;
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
