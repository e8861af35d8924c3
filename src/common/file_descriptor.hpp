// Owners of the operating system's handles, so that every descriptor and listing is closed on every
// path without hand-written clean-up.
#ifndef TARNVIK_COMMON_FILE_DESCRIPTOR_HPP
#define TARNVIK_COMMON_FILE_DESCRIPTOR_HPP

#include <memory>

#include <dirent.h>
#include <unistd.h>

namespace tarnvik {

// Owns one descriptor; -1 owns nothing. Closing in the destructor is only the safety net: a close
// whose result matters is made with Close() and checked.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
    ~FileDescriptor() { Reset(-1); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : descriptor_(other.Release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        Reset(other.Release());
        return *this;
    }

    int Get() const { return descriptor_; }
    bool IsOpen() const { return descriptor_ >= 0; }

    void Reset(int descriptor) {
        if (descriptor_ >= 0) {
            close(descriptor_);
        }
        descriptor_ = descriptor;
    }
    // Gives the descriptor up without closing it.
    int Release() {
        const int descriptor = descriptor_;
        descriptor_ = -1;
        return descriptor;
    }
    // Closes now and tells whether the close succeeded (a full disk may show only here).
    bool Close() { return close(Release()) == 0; }

  private:
    int descriptor_ = -1;
};

struct DirectoryCloser {
    void operator()(DIR* pDirectory) const { closedir(pDirectory); }
};

// An open directory listing, closed when the owner goes.
using DirectoryListing = std::unique_ptr<DIR, DirectoryCloser>;

} // namespace tarnvik

#endif
