// The least a packer of this kind can do, as the yardstick of the benchmark: walk the tree twice,
// first counting the files and the bytes of their names, then visiting them; take whether an entry
// is a folder from the listing's entry type where it gives one, and query the status (relative to
// the open listing, following links) only of folders, links and entries of unknown type; open each
// file, query its status for its size, read it whole with one read into a buffer that only grows
// to the largest file, and gather what it writes in a 128 KiB buffer (a larger file is written with
// one write of its own). It prints nothing, sorts nothing and records nothing, so the time left
// between it and a real packer is the packer's own.
//
//     floor [--by-path] ROOT OUTPUT
//
// It opens every folder and file relative to its parent's open listing, so the kernel looks up one
// name per open. With --by-path it opens them by their full path from ROOT instead, as a packer
// that is handed paths must, and the kernel walks every component of the path again on each open.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool g_byPath = false;

struct Totals {
    unsigned long files = 0;
    unsigned long nameBytes = 0;
};

constexpr std::size_t kGatherSize = 128 * 1024;

struct Copier {
    int output = -1;
    char* pBuffer = nullptr; // the contents of one file
    std::size_t capacity = 0;
    char gathered[kGatherSize]; // small files' contents on their way out
    std::size_t gatheredSize = 0;
};

[[noreturn]] void Fail(const char* pWhat, const char* pName) {
    std::fprintf(stderr, "floor: cannot %s %s\n", pWhat, pName);
    std::exit(1);
}

bool IsDotOrDotDot(const char* pName) {
    return std::strcmp(pName, ".") == 0 || std::strcmp(pName, "..") == 0;
}

// Whether an entry is a folder: the listing tells for anything but a folder, a link or an entry of
// unknown type; those are queried.
bool IsFolder(int listing, const dirent* pEntry) {
    if (pEntry->d_type != DT_DIR && pEntry->d_type != DT_LNK && pEntry->d_type != DT_UNKNOWN) {
        return false;
    }
    struct stat status;
    return fstatat(listing, pEntry->d_name, &status, 0) == 0 && S_ISDIR(status.st_mode);
}

// Opens `name` below the open folder `parent`, whose full path is `parentPath`: by name relative to
// the parent, or by the full path.
int OpenBelow(int parent, const std::string& parentPath, const char* pName, int flags) {
    if (!g_byPath) {
        return openat(parent, pName, flags | O_CLOEXEC);
    }
    const std::string path = parentPath.empty() ? pName : parentPath + "/" + pName;
    return open(path.c_str(), flags | O_CLOEXEC);
}

DIR* OpenListing(int parent, const std::string& parentPath, const char* pName) {
    const int descriptor = OpenBelow(parent, parentPath, pName, O_RDONLY | O_DIRECTORY);
    DIR* pListing = descriptor < 0 ? nullptr : fdopendir(descriptor);
    if (pListing == nullptr) {
        Fail("open folder", pName);
    }
    return pListing;
}

std::string PathBelow(const std::string& parentPath, const char* pName) {
    return g_byPath ? (parentPath.empty() ? pName : parentPath + "/" + pName) : std::string();
}

void Count(int parent, const std::string& parentPath, const char* pName, std::size_t prefixLength,
           Totals* pTotals) {
    DIR* pListing = OpenListing(parent, parentPath, pName);
    const std::string path = PathBelow(parentPath, pName);
    while (const dirent* pEntry = readdir(pListing)) {
        const std::size_t nameLength = std::strlen(pEntry->d_name);
        if (!IsFolder(dirfd(pListing), pEntry)) {
            pTotals->files += 1;
            pTotals->nameBytes += prefixLength + nameLength + 1;
        } else if (!IsDotOrDotDot(pEntry->d_name)) {
            Count(dirfd(pListing), path, pEntry->d_name, prefixLength + nameLength + 1, pTotals);
        }
    }
    closedir(pListing);
}

void WriteWhole(int output, const char* pData, std::size_t size, const char* pName) {
    while (size > 0) {
        const ssize_t count = write(output, pData, size);
        if (count <= 0) {
            Fail("write", pName);
        }
        pData += count;
        size -= static_cast<std::size_t>(count);
    }
}

void ReadWhole(int source, char* pData, std::size_t size, const char* pName) {
    while (size > 0) {
        const ssize_t count = read(source, pData, size);
        if (count <= 0) {
            Fail("read", pName);
        }
        pData += count;
        size -= static_cast<std::size_t>(count);
    }
}

void FlushGathered(Copier* pCopier) {
    WriteWhole(pCopier->output, pCopier->gathered, pCopier->gatheredSize, "the output");
    pCopier->gatheredSize = 0;
}

void Emit(Copier* pCopier, const char* pData, std::size_t size, const char* pName) {
    if (pCopier->gatheredSize + size > kGatherSize) {
        FlushGathered(pCopier);
    }
    if (size >= kGatherSize) {
        WriteWhole(pCopier->output, pData, size, pName);
        return;
    }
    std::memcpy(pCopier->gathered + pCopier->gatheredSize, pData, size);
    pCopier->gatheredSize += size;
}

void CopyFile(int directory, const std::string& directoryPath, const char* pName, Copier* pCopier) {
    const int source = OpenBelow(directory, directoryPath, pName, O_RDONLY | O_NONBLOCK);
    struct stat status;
    if (source < 0 || fstat(source, &status) != 0) {
        Fail("open", pName);
    }
    const std::size_t size = static_cast<std::size_t>(status.st_size);
    if (S_ISREG(status.st_mode) && size > 0) {
        if (size > pCopier->capacity) {
            char* pGrown = static_cast<char*>(std::realloc(pCopier->pBuffer, size));
            if (pGrown == nullptr) {
                Fail("allocate a buffer for", pName);
            }
            pCopier->pBuffer = pGrown;
            pCopier->capacity = size;
        }
        ReadWhole(source, pCopier->pBuffer, size, pName);
        // A file cut and grown back while it was read can have handed the read zeros it never
        // held; its status after the read tells, so even the floor queries it.
        struct stat after;
        if (fstat(source, &after) != 0 || after.st_size != status.st_size ||
            after.st_ctim.tv_sec != status.st_ctim.tv_sec ||
            after.st_ctim.tv_nsec != status.st_ctim.tv_nsec) {
            Fail("read unchanged", pName);
        }
        Emit(pCopier, pCopier->pBuffer, size, pName);
    }
    close(source);
}

void Visit(int parent, const std::string& parentPath, const char* pName, Copier* pCopier) {
    DIR* pListing = OpenListing(parent, parentPath, pName);
    const std::string path = PathBelow(parentPath, pName);
    while (const dirent* pEntry = readdir(pListing)) {
        if (!IsFolder(dirfd(pListing), pEntry)) {
            CopyFile(dirfd(pListing), path, pEntry->d_name, pCopier);
        } else if (!IsDotOrDotDot(pEntry->d_name)) {
            Visit(dirfd(pListing), path, pEntry->d_name, pCopier);
        }
    }
    closedir(pListing);
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc > 1 && std::strcmp(argv[1], "--by-path") == 0) {
        g_byPath = true;
        argc--;
        argv++;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: floor [--by-path] ROOT OUTPUT\n");
        return 1;
    }
    Totals totals;
    Count(AT_FDCWD, "", argv[1], 0, &totals);

    static Copier copier;
    copier.output = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (copier.output < 0) {
        Fail("create", argv[2]);
    }
    Visit(AT_FDCWD, "", argv[1], &copier);
    FlushGathered(&copier);
    std::free(copier.pBuffer);
    return close(copier.output) == 0 && totals.files > 0 ? 0 : 1;
}
