// Which file a status query found, so that one file can be told under two names: the image and a
// source that is the image under another name (a hard link, or a symbolic link followed).
#ifndef TARNVIK_COMMON_FILE_IDENTITY_HPP
#define TARNVIK_COMMON_FILE_IDENTITY_HPP

#include <sys/stat.h>
#include <sys/types.h>

namespace tarnvik {

struct FileIdentity {
    bool known = false; // false: no file, or one whose status could not be queried
    dev_t device = 0;
    ino_t inode = 0;
    nlink_t links = 0; // how many names the file has; above 1, a hard link may hide anywhere
};

inline FileIdentity IdentityOf(const struct stat& status) {
    FileIdentity identity;
    identity.known = true;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.links = status.st_nlink;
    return identity;
}

inline bool IsSameFile(const FileIdentity& first, const FileIdentity& second) {
    return first.known && second.known && first.device == second.device &&
           first.inode == second.inode;
}

} // namespace tarnvik

#endif
