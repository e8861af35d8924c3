// What the walks make of one entry of a listing, written once for the packer's two passes and for
// the comparison of an image with a tree (tarnvik-inspect verify IMAGE DIR), so that both always
// agree about the same tree: a folder (symbolic links followed) is walked into, "." and ".." are
// skipped where they are folders, and every other entry is a file, one whose status cannot be
// queried included.
#ifndef TARNVIK_WALK_ENTRY_CLASSIFIER_HPP
#define TARNVIK_WALK_ENTRY_CLASSIFIER_HPP

#include "common/file_identity.hpp"

#include <dirent.h>

namespace tarnvik {

enum class EntryKind {
    kFile,
    kFolder,
    kSelfOrParent, // "." or "..", a folder: not walked, not a file
};

// Classifies the entries of one open folder's listing, by name and by the type the listing gives
// (DT_UNKNOWN where it gives none). A status query is made only where the listing's type does not
// settle the answer, and "." and ".." take one between them: both are folders exactly where the
// folder can be searched, and in a folder that can be listed but not searched every entry, those
// two included, reads as a file.
//
// A classifier may also look out for one file, `pWatched` (not known: none), and tell whether the
// entry it classified last is that file under its own name. The status a link or an untyped entry
// is classified by shows it at no cost; a regular file is queried only when the watched file has
// more than one name, since otherwise the file under its only name is the one the watcher knows.
class EntryClassifier {
  public:
    explicit EntryClassifier(int folderDescriptor, const FileIdentity* pWatched = nullptr)
        : folderDescriptor_(folderDescriptor),
          pWatched_(pWatched != nullptr && pWatched->known ? pWatched : nullptr) {}

    EntryKind Classify(const char* pName, unsigned char type);

    // Whether the entry classified last is a file that is the watched one.
    bool LastIsWatched() const { return lastIsWatched_; }

  private:
    EntryKind ClassifyByStatus(const char* pName);
    void WatchRegularFile(const char* pName, unsigned char type);

    int folderDescriptor_;
    const FileIdentity* pWatched_;
    int dotsAreFolders_ = -1; // -1 until "." or ".." has been queried
    bool lastIsWatched_ = false;
};

// The next entry of a listing, told apart from its end and from a failed read: nullptr with
// `*pFailed` false at the end, nullptr with `*pFailed` true when the listing could not be read on.
const dirent* NextEntry(DIR* pListing, bool* pFailed);

} // namespace tarnvik

#endif
