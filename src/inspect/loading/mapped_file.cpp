#include "mapped_file.hpp"

#include "common/console.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvik_inspect {
namespace {

// What the bus error handler writes: formatted when a file is mapped, since the handler may call
// nothing but write and _exit. It names the file mapped last while that mapping lasts; once it
// is gone, an older one may be the file that shrank, and the message names none.
constexpr char kShrinkMessageOfNoFile[] = "error: a file shrank while it was being read\n";
char g_shrinkMessage[4200];
std::size_t g_shrinkMessageLength = 0;
const void* g_pShrinkMessageOwner = nullptr;

void RememberMappedFile(const void* pOwner, const std::string& path) {
    const int length =
        std::snprintf(g_shrinkMessage, sizeof g_shrinkMessage,
                      "error: cannot read %s: it shrank while it was being read\n", path.c_str());
    g_shrinkMessageLength =
        length < 0 ? 0 : std::min(static_cast<std::size_t>(length), sizeof g_shrinkMessage - 1);
    g_pShrinkMessageOwner = pOwner;
}

void ForgetMappedFile(const void* pOwner) {
    if (g_pShrinkMessageOwner == pOwner) {
        std::memcpy(g_shrinkMessage, kShrinkMessageOfNoFile, sizeof kShrinkMessageOfNoFile);
        g_shrinkMessageLength = sizeof kShrinkMessageOfNoFile - 1;
        g_pShrinkMessageOwner = nullptr;
    }
}

extern "C" void ReportShrunkFile(int /*signal*/) {
    const ssize_t ignored = write(STDERR_FILENO, g_shrinkMessage, g_shrinkMessageLength);
    static_cast<void>(ignored);
    _exit(1);
}

// What a file that is neither a regular one nor a directory is, for the message that refuses it;
// null for a kind without a name.
const char* KindOf(mode_t mode) {
    if (S_ISFIFO(mode)) {
        return "a named pipe";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return nullptr;
}

} // namespace

const std::uint8_t MappedFile::kNoBytes = 0;

MappedFile::~MappedFile() {
    Release();
}

void MappedFile::Release() {
    if (pMapping_ != nullptr) {
        munmap(pMapping_, mappingSize_);
        ForgetMappedFile(this);
    }
    pMapping_ = nullptr;
    mappingSize_ = 0;
    copy_.reset();
    pData_ = &kNoBytes;
    size_ = 0;
}

bool MappedFile::Load(const tarnvik::FileDescriptor& file, const std::string& path,
                      std::uint64_t start, std::size_t size, bool copy) {
    Release();
    if (size == 0) {
        return true;
    }
    // A mapping begins on a page boundary; the bytes before `start` on its first page are mapped
    // too and skipped.
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t lead = start % page;
    if (!copy && lead <= SIZE_MAX - size) {
        void* pMapping = mmap(nullptr, static_cast<std::size_t>(lead) + size, PROT_READ,
                              MAP_PRIVATE, file.Get(), static_cast<off_t>(start - lead));
        if (pMapping != MAP_FAILED) {
            pMapping_ = pMapping;
            mappingSize_ = static_cast<std::size_t>(lead) + size;
            pData_ = static_cast<const std::uint8_t*>(pMapping) + lead;
            size_ = size;
            RememberMappedFile(this, path);
            return true;
        }
    }

    // Mapping is refused by some file systems and under a tight address space limit: then the
    // bytes are read once, into memory of exactly their size.
    copy_.reset(new (std::nothrow) std::uint8_t[size]);
    if (!copy_) {
        tarnvik::ReportError("cannot read %s: no memory for its %zu bytes", path.c_str(), size);
        return false;
    }
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = pread(file.Get(), copy_.get() + filled, size - filled,
                                  static_cast<off_t>(start + filled));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            tarnvik::ReportError("cannot read %s: %s", path.c_str(), std::strerror(errno));
            copy_.reset();
            return false;
        }
        if (got == 0) {
            tarnvik::ReportError("cannot read %s: it shrank while it was being read", path.c_str());
            copy_.reset();
            return false;
        }
        filled += static_cast<std::size_t>(got);
    }
    pData_ = copy_.get();
    size_ = size;
    return true;
}

bool OpenRegularFile(const std::string& path, tarnvik::FileDescriptor* pFile,
                     std::uint64_t* pSize) {
    // O_NONBLOCK: opening a named pipe for reading would otherwise wait for a writer.
    tarnvik::FileDescriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.IsOpen()) {
        tarnvik::ReportError("cannot open %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    struct stat status;
    if (fstat(file.Get(), &status) != 0) {
        tarnvik::ReportError("cannot read %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        tarnvik::ReportError("cannot read %s: it is a directory", path.c_str());
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        const char* pKind = KindOf(status.st_mode);
        tarnvik::ReportError("cannot read %s: it is %s%sa regular file", path.c_str(),
                             pKind != nullptr ? pKind : "", pKind != nullptr ? ", not " : "not ");
        return false;
    }
    *pFile = std::move(file);
    *pSize = static_cast<std::uint64_t>(status.st_size);
    return true;
}

void ReportFilesShrinkingWhileReadAsErrors() {
    struct sigaction action = {};
    action.sa_handler = ReportShrunkFile;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
}

} // namespace tarnvik_inspect
