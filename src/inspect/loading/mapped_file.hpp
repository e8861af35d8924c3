// The bytes of a regular file as tarnvik-inspect reads them: mapped read-only where the system
// allows it, else read once into memory of exactly their size. Nothing but a regular file is ever
// read, so a named pipe, a device or an endless stream can neither block the program nor fill
// its memory.
#ifndef TARNVIK_INSPECT_MAPPED_FILE_HPP
#define TARNVIK_INSPECT_MAPPED_FILE_HPP

#include "common/file_descriptor.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tarnvik_inspect {

// Owns the bytes of a file from one offset to its end: a read-only mapping, or a copy when the
// file could not be mapped. Either way nothing is ever written through Data().
class MappedFile {
  public:
    MappedFile() = default;
    ~MappedFile();
    // Not copied nor moved: the message for a file that shrinks names the mapping by its owner.
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Never null, even for no bytes at all.
    const std::uint8_t* Data() const { return pData_; }
    std::size_t Size() const { return size_; }

    // Maps, or else reads, the `size` bytes that begin `start` bytes into the open file; on failure
    // prints one error line naming `path` and returns false. With `copy`, always reads them, so
    // that a later change of the file cannot change the bytes held.
    bool Load(const tarnvik::FileDescriptor& file, const std::string& path, std::uint64_t start,
              std::size_t size, bool copy = false);

  private:
    void Release();

    const std::uint8_t* pData_ = &kNoBytes;
    std::size_t size_ = 0;
    void* pMapping_ = nullptr; // what munmap takes: the mapping starts on a page boundary
    std::size_t mappingSize_ = 0;
    std::unique_ptr<std::uint8_t[]> copy_;

    static const std::uint8_t kNoBytes;
};

// Opens `path` for reading without blocking, and only if it is a regular file; its size in
// `*pSize`. On failure prints one error line naming it and returns false.
bool OpenRegularFile(const std::string& path, tarnvik::FileDescriptor* pFile, std::uint64_t* pSize);

// A file that shrinks while it is mapped makes the next read of a page past its new end a bus
// error; after this call that ends the program with one error line naming the file that was
// mapped last, and status 1, instead of a crash.
void ReportFilesShrinkingWhileReadAsErrors();

} // namespace tarnvik_inspect

#endif
