#include "walk/folder_listing.hpp"

#include "common/assertion.hpp"
#include "walk/directory_walk.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <dirent.h>

namespace tarnvik {
namespace {

// The most listings open at once: the root and one per level below it, each level taking at least
// two characters ("x/") of the 511 a path may have.
constexpr std::size_t kMaxLevels = 1 + kMaxChildPathLength / 2 + 1;

// A listing reads up to 32 KiB at a time, as a DIR stream does. Each level below is promised at
// least 2 KiB, room for several entries of the longest name, so that no depth can run out of room:
// a deep level then only reads fewer entries at a time.
constexpr std::size_t kReadSize = std::size_t{32} * 1024;
constexpr std::size_t kLeastReadSize = std::size_t{2} * 1024;
constexpr std::size_t kBufferSize = kReadSize + kMaxLevels * kLeastReadSize;

// Static, so that no listing asks for memory; its pages are touched only as far as the listings
// reach.
alignas(alignof(dirent64)) unsigned char g_listingBuffer[kBufferSize];

} // namespace

FolderListing::FolderListing(FileDescriptor descriptor)
    : FolderListing(std::move(descriptor), 0, 0) {}

FolderListing::FolderListing(FileDescriptor descriptor, std::size_t start, std::size_t level)
    : descriptor_(std::move(descriptor)), start_(start), level_(level), next_(start), end_(start) {
    TARNVIK_ASSERT(level_ < kMaxLevels);
}

FolderListing FolderListing::Below(FileDescriptor descriptor) const {
    // Past every entry this listing holds, read or not; the records stay 8-byte aligned.
    return FolderListing(std::move(descriptor), end_, level_ + 1);
}

bool FolderListing::Next(ListedEntry* pEntry, bool* pFailed) {
    *pFailed = false;
    if (next_ == end_) {
        if (ended_) {
            return false;
        }
        // What the levels below may still need stays free.
        const std::size_t reserved = (kMaxLevels - 1 - level_) * kLeastReadSize;
        const std::size_t room = kBufferSize - start_ - reserved;
        const std::size_t size = room < kReadSize ? room : kReadSize;
        const ssize_t read = getdents64(descriptor_.Get(), g_listingBuffer + start_, size);
        if (read <= 0) {
            // A folder removed while it is listed fails its reads with ENOENT on Linux; that is
            // its end, as the C library's readdir takes it.
            ended_ = true;
            *pFailed = read < 0 && errno != ENOENT;
            return false;
        }
        next_ = start_;
        end_ = start_ + static_cast<std::size_t>(read);
    }
    const unsigned char* pRecord = g_listingBuffer + next_;
    // The fields are read by offset, so that no record is ever read through a type it was not
    // written as.
    unsigned short recordLength = 0;
    std::memcpy(&recordLength, pRecord + offsetof(dirent64, d_reclen), sizeof(recordLength));
    pEntry->type = pRecord[offsetof(dirent64, d_type)];
    pEntry->pName = reinterpret_cast<const char*>(pRecord + offsetof(dirent64, d_name));
    next_ += recordLength;
    return true;
}

} // namespace tarnvik
