// What the walks make of one entry of a listing, written once for the packer's two passes and for
// the comparison of an image with a tree (tarnvik-inspect verify IMAGE DIR), so that both always
// agree about the same tree: a folder (symbolic links followed) is walked into, "." and ".." are
// skipped where they are folders, and every other entry is a file, one whose status cannot be
// queried included.
#ifndef TARNVIK_WALK_ENTRY_CLASSIFIER_HPP
#define TARNVIK_WALK_ENTRY_CLASSIFIER_HPP

#include <dirent.h>

namespace tarnvik {

enum class EntryKind {
    kFile,
    kFolder,
    kSelfOrParent, // "." or "..", a folder: not walked, not a file
};

// Classifies `pEntry` of the listing `pListing`. A status query is made only where the listing's
// entry type does not settle the answer.
EntryKind ClassifyEntry(DIR* pListing, const dirent* pEntry);

// The next entry of a listing, told apart from its end and from a failed read: nullptr with
// `*pFailed` false at the end, nullptr with `*pFailed` true when the listing could not be read on.
const dirent* NextEntry(DIR* pListing, bool* pFailed);

} // namespace tarnvik

#endif
