// A folder's listing as the walks read it: straight from the kernel (getdents64) into one buffer
// that every listing of the run shares, instead of a DIR stream per folder. A stream costs a
// status query and two fcntl calls when it is made from a descriptor, and a 32 KiB block that the
// allocator takes from the system and gives back for every folder; the shared buffer costs none of
// that, and the fault shim still sees every read of a listing.
#ifndef TARNVIK_WALK_FOLDER_LISTING_HPP
#define TARNVIK_WALK_FOLDER_LISTING_HPP

#include "common/file_descriptor.hpp"

#include <cstddef>

namespace tarnvik {

// One entry as a listing gives it; it lasts until the listing's next read.
struct ListedEntry {
    const char* pName;
    unsigned char type; // DT_UNKNOWN where the file system gives none
};

// The listing of one open folder. Listings nest as the walk goes down: a folder's unread entries
// stay in the shared buffer while a subfolder's listing, made with Below(), reads into the bytes
// after them; so a listing must end before the one it was made below reads on.
class FolderListing {
  public:
    // The root's listing: `descriptor` is the open folder (O_DIRECTORY), or not open.
    explicit FolderListing(FileDescriptor descriptor);
    // The listing of a subfolder of this one's folder, opened as `descriptor`.
    FolderListing Below(FileDescriptor descriptor) const;

    bool IsOpen() const { return descriptor_.IsOpen(); }
    int Descriptor() const { return descriptor_.Get(); }

    // The next entry: false at the end, and false with `*pFailed` set when the listing could not
    // be read on.
    bool Next(ListedEntry* pEntry, bool* pFailed);

  private:
    FolderListing(FileDescriptor descriptor, std::size_t start, std::size_t level);

    FileDescriptor descriptor_;
    std::size_t start_; // where this listing's reads land in the shared buffer
    std::size_t level_; // 0 for the root
    std::size_t next_;  // the next unread entry
    std::size_t end_;   // the end of the entries read
    bool ended_ = false;
};

} // namespace tarnvik

#endif
