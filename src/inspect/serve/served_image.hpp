// The image that `tarnvik-inspect serve` answers from: a private copy of the file's bytes,
// verified once, and loaded again when the file changes on disk, so that no answer ever reads a
// byte that was not verified.
#ifndef TARNVIK_INSPECT_SERVE_SERVED_IMAGE_HPP
#define TARNVIK_INSPECT_SERVE_SERVED_IMAGE_HPP

#include "image_file.hpp"

#include <tarnvik/url_lookup.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tarnvik_inspect {

// What tells one version of a file from the next without reading it: which file the path names,
// its size and its times of change.
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
};

FileIdentity IdentityOf(const std::string& path);

// Whether the file's times are old enough that a write within the same tick of its clock can no
// longer follow unseen: a version read sooner is read once more after that.
bool IsSettled(const FileIdentity& identity);
bool operator==(const FileIdentity& left, const FileIdentity& right);

// One verified version of the image, never changed once made; answers hold it while they send
// its bytes.
struct ImageSnapshot {
    LoadedImage loaded;              // a copy in memory, never a mapping
    tarnvik_image image{};           // the same bytes as the lookup reads them
    std::uint32_t crc32 = 0;         // of the whole image, for the entity tags without a table
    std::vector<std::uint32_t> tags; // the CRC-32 of each file, the table of per-file tags
    FileIdentity identity;           // of the file as it was before it was read
    bool settled = false;            // IsSettled(identity) when it was read
};

// Loads, verifies and copies the image at `path`; null, with one error line, when it does not
// verify.
std::shared_ptr<const ImageSnapshot> LoadSnapshot(const std::string& path,
                                                  const ImageOffset& offset);

// The image as it is now: the snapshot loaded last while the file is unchanged, a new one after it
// changed (and once more when it was read so soon after its last change that a write within the
// same tick of the file system's clock could have followed unseen). While the changed file does
// not verify there is none, until it changes again; its error line is printed once per version.
class ImageSource {
  public:
    ImageSource(std::string path, ImageOffset offset, std::shared_ptr<const ImageSnapshot> first);

    // `*pReloaded` tells whether this call loaded a new version.
    std::shared_ptr<const ImageSnapshot> Current(bool* pReloaded);

  private:
    const std::string path_;
    const ImageOffset offset_;
    std::mutex lock_;
    std::shared_ptr<const ImageSnapshot> current_;
    FileIdentity refused_; // the version that did not verify, not tried again
};

} // namespace tarnvik_inspect

#endif
