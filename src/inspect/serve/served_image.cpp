#include "served_image.hpp"

#include "common/assertion.hpp"

#include <tarnvik/http_engine.h>

#include <algorithm>
#include <utility>

#include <sys/stat.h>
#include <zlib.h>

namespace tarnvik_inspect {
namespace {

bool SameTime(const timespec& left, const timespec& right) {
    return left.tv_sec == right.tv_sec && left.tv_nsec == right.tv_nsec;
}

// crc32_z takes the whole size at once, where crc32 takes at most UINT_MAX bytes.
std::uint32_t Crc32(const std::uint8_t* pData, std::size_t size) {
    return static_cast<std::uint32_t>(crc32_z(crc32(0L, nullptr, 0), pData, size));
}

} // namespace

FileIdentity IdentityOf(const std::string& path) {
    FileIdentity identity;
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        return identity;
    }
    identity.exists = true;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.size = status.st_size;
    identity.modified = status.st_mtim;
    identity.changed = status.st_ctim;
    return identity;
}

bool IsSettled(const FileIdentity& identity) {
    constexpr time_t kTickSeconds = 2;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const time_t last = std::max(identity.modified.tv_sec, identity.changed.tv_sec);
    return now.tv_sec - last >= kTickSeconds;
}

bool operator==(const FileIdentity& left, const FileIdentity& right) {
    return left.exists == right.exists && left.device == right.device &&
           left.inode == right.inode && left.size == right.size &&
           SameTime(left.modified, right.modified) && SameTime(left.changed, right.changed);
}

std::shared_ptr<const ImageSnapshot> LoadSnapshot(const std::string& path,
                                                  const ImageOffset& offset) {
    auto snapshot = std::make_shared<ImageSnapshot>();
    // Taken before the bytes are read: a change while they are read makes the next request see
    // a file that differs from this, and load it again.
    snapshot->identity = IdentityOf(path);
    snapshot->settled = IsSettled(snapshot->identity);
    snapshot->loaded.privateCopy = true;
    if (!LoadImage(path, offset, &snapshot->loaded)) {
        return nullptr;
    }
    // The reader above verified these bytes; the lookup's record of them needs no second check.
    const LoadedImage& loaded = snapshot->loaded;
    snapshot->image.base = loaded.pImage;
    snapshot->image.size = loaded.size;
    snapshot->image.file_count = loaded.reader.FileCount();
    snapshot->crc32 = Crc32(loaded.pImage, loaded.size);
    snapshot->tags.assign(snapshot->image.file_count, 0);
    const int filled =
        tarnvik_http_file_tags(&snapshot->image, snapshot->tags.data(), snapshot->tags.size());
    TARNVIK_ASSERT(filled == 0);
    return snapshot;
}

ImageSource::ImageSource(std::string path, ImageOffset offset,
                         std::shared_ptr<const ImageSnapshot> first)
    : path_(std::move(path)), offset_(offset), current_(std::move(first)) {}

std::shared_ptr<const ImageSnapshot> ImageSource::Current(bool* pReloaded) {
    *pReloaded = false;
    const FileIdentity now = IdentityOf(path_);
    const std::lock_guard<std::mutex> hold(lock_);
    if (current_ && current_->identity == now && (current_->settled || !IsSettled(now))) {
        return current_;
    }
    if (!current_ && refused_ == now) {
        return nullptr;
    }
    const std::shared_ptr<const ImageSnapshot> previous = current_;
    current_ = LoadSnapshot(path_, offset_);
    refused_ = current_ ? FileIdentity() : now;
    // Read again only because it was young: the same version, no news.
    *pReloaded = current_ && !(previous && previous->identity == current_->identity);
    return current_;
}

} // namespace tarnvik_inspect
