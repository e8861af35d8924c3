// A library preloaded into the shipped tarnvik (LD_PRELOAD) that makes the Nth call of one kind of
// host call fail, so that every failure path of the real program can be walked without building a
// special variant of it.
//
// Why a preloaded library and not a seam in the sources: the program under test stays the very
// binary that is installed, and calls made inside the C library on the program's behalf (the
// allocation inside opendir, fopen and fdopen) fail too, as they would on a machine out of
// memory.
//
// The shim acts only inside main: it wraps __libc_start_main, so start-up and exit of the C and C++
// runtimes are never disturbed, and it stays passive in any other process that inherits it (the
// valgrind launcher, for one). It is configured from the environment:
//
//   TARNVIK_FAULT_TARGET   argv[0] of the process to act in
//   TARNVIK_FAULT_KIND     the kind of call to count (see kKinds)
//   TARNVIK_FAULT_AT       the call to fail, counted from 1; 0 only counts
//   TARNVIK_FAULT_REPORT   the file the shim writes its report to
//   TARNVIK_FAULT_POSITION_BIAS  bytes added to every position told of the image (the stream the
//                          program opens with fopen) once its head is written, that is from the
//                          third position query on, where the contents begin and from which the
//                          program counts every later position itself: a small tree then reaches
//                          the 2 GiB limit of positions without writing 2 GiB
//   TARNVIK_FAULT_HIDE_ENTRY_TYPES  when set, every entry that readdir gives reports its type
//                          as unknown, as a file system without entry types lists them
//   TARNVIK_FAULT_READ_LIMIT  when set, the most bytes one read moves from a descriptor other than
//                          the standard ones: the short transfers that a large file meets for real
//   TARNVIK_FAULT_REPEAT_ENTRY  an entry name that every listing holding it gives twice in a row,
//                          as a faulty file system, or a rename during the walk, can list a name
//   TARNVIK_FAULT_FOLDER_AS_FILE  an entry name that every listing types as a regular file, even
//                          where it is a folder, as some file systems' listings do; those file
//                          systems also let a folder of that name be sought to its end, at 0
//   TARNVIK_FAULT_CUT_DURING_READ  a file name whose first read the shim tears as a writer that
//                          cuts the file and grows it back meanwhile does: the read moves every
//                          byte asked for, the bytes past the cut come back as zeros, and the file
//                          ends with its old size and bytes but a newer change time
//   TARNVIK_FAULT_LISTING_ERROR_AFTER  an entry name after which the listing holding it fails
//                          with an I/O error (readdir gives no entry and sets errno), as a listing
//                          that breaks part-way does
//
// The report is one line per event: "call K DETAIL" for every call of the kind (the injected one
// marked "inject K DETAIL"), "error-at BYTES" with the length of standard output when the first
// error line was written, "fd-left FD PATH" for every descriptor opened during main and still open
// at its end, then "calls K" with the number of calls made. DETAIL names the target of the call as
// the program spelled it (a path, or the path a stream or descriptor was opened with) and, after
// "nth=", how many calls of the kind that target has received. A call relative to an open folder
// (openat, fstatat) names its target by the folder's path and the name joined with "/"; an open of
// a folder (O_DIRECTORY) adds "folder=1".
//
// Calls on standard input, output and error are never counted: the program reports through them.
// The shim allocates nothing while main runs and uses only the real functions for its own work.
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class Kind {
    kNone,
    kMalloc,  // malloc, calloc, operator new
    kRealloc, // realloc
    kOpendir, // opendir, and an open or openat of a folder as a listing (without blocking)
    kReaddir, // readdir, getdents64
    kStat,    // stat, lstat, fstat, fstatat
    kFopen,   // the image: fopen, or the open that creates it (O_CREAT) and its fdopen
    kOpen,    // a source file's or its folder's descriptor: open, openat
    kFread,   // fread, and read from a descriptor (a source file)
    kFwrite,
    kFseek, // fseeko, and lseek on a descriptor (a source file measured by seeking)
    kFtell,
    kFflush,
    kFclose,
};

struct KindName {
    Kind kind;
    const char* pName;
};

constexpr KindName kKinds[] = {
    {Kind::kMalloc, "malloc"},   {Kind::kRealloc, "realloc"}, {Kind::kOpendir, "opendir"},
    {Kind::kReaddir, "readdir"}, {Kind::kStat, "stat"},       {Kind::kFopen, "fopen"},
    {Kind::kOpen, "open"},       {Kind::kFread, "fread"},     {Kind::kFwrite, "fwrite"},
    {Kind::kFseek, "fseek"},     {Kind::kFtell, "ftell"},     {Kind::kFflush, "fflush"},
    {Kind::kFclose, "fclose"},
};

// ---- the real functions ------------------------------------------------------------------------

template <typename Function> Function* Real(Function*& pCached, const char* pName) {
    if (pCached == nullptr) {
        pCached = reinterpret_cast<Function*>(dlsym(RTLD_NEXT, pName));
        if (pCached == nullptr) {
            static const char kMessage[] = "fault shim: a real function is missing\n";
            static_cast<void>(write(STDERR_FILENO, kMessage, sizeof(kMessage) - 1));
            std::abort();
        }
    }
    return pCached;
}

#define REAL(name)                                                                                 \
    ([]() {                                                                                        \
        static decltype(&::name) pCached = nullptr;                                                \
        return Real(pCached, #name);                                                               \
    }())

// dlsym may allocate before the real allocator is known; those few early blocks come from here.
alignas(std::max_align_t) char g_bootstrapArena[64 * 1024];
std::size_t g_bootstrapUsed = 0;
bool g_resolvingAllocator = false;

using MallocFunction = void*(std::size_t);
using CallocFunction = void*(std::size_t, std::size_t);
using ReallocFunction = void*(void*, std::size_t);
using FreeFunction = void(void*);
MallocFunction* g_pRealMalloc = nullptr;
CallocFunction* g_pRealCalloc = nullptr;
ReallocFunction* g_pRealRealloc = nullptr;
FreeFunction* g_pRealFree = nullptr;

void* BootstrapAllocate(std::size_t size) {
    const std::size_t rounded =
        (size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    if (rounded > sizeof(g_bootstrapArena) - g_bootstrapUsed) {
        return nullptr;
    }
    void* pBlock = g_bootstrapArena + g_bootstrapUsed;
    g_bootstrapUsed += rounded;
    return pBlock;
}

bool IsBootstrapBlock(const void* pBlock) {
    const char* pByte = static_cast<const char*>(pBlock);
    return pByte >= g_bootstrapArena && pByte < g_bootstrapArena + sizeof(g_bootstrapArena);
}

// Returns false while the allocator is being looked up, when the caller must use the arena.
bool ResolveAllocator() {
    if (g_pRealFree != nullptr) {
        return true;
    }
    if (g_resolvingAllocator) {
        return false;
    }
    g_resolvingAllocator = true;
    g_pRealMalloc = reinterpret_cast<MallocFunction*>(dlsym(RTLD_NEXT, "malloc"));
    g_pRealCalloc = reinterpret_cast<CallocFunction*>(dlsym(RTLD_NEXT, "calloc"));
    g_pRealRealloc = reinterpret_cast<ReallocFunction*>(dlsym(RTLD_NEXT, "realloc"));
    g_pRealFree = reinterpret_cast<FreeFunction*>(dlsym(RTLD_NEXT, "free"));
    g_resolvingAllocator = false;
    return true;
}

// ---- configuration and report ------------------------------------------------------------------

Kind g_kind = Kind::kNone;
unsigned long g_failAt = 0;
off_t g_positionBias = 0;
std::FILE* g_pBiasedStream = nullptr;
unsigned long g_biasedStreamQueries = 0;
constexpr unsigned long kImageHeadQueries = 2; // the header's end and the filename area's start
bool g_hideEntryTypes = false;
const char* g_pRepeatedEntry = nullptr;
const char* g_pFolderAsFile = nullptr;
const char* g_pListingErrorAfter = nullptr;
std::size_t g_readLimit = 0; // 0: reads move what they would
const char* g_pCutDuringRead = nullptr;
bool g_cutDone = false;
unsigned long g_calls = 0;
bool g_armed = false; // true only while main runs in the target process
int g_reportDescriptor = -1;
bool g_errorSeen = false;

using MainFunction = int(int, char**, char**);
MainFunction* g_pRealMain = nullptr;

// Formats into a fixed buffer: snprintf allocates nothing for these formats.
void ReportLine(const char* pFormat, ...) __attribute__((format(printf, 1, 2)));
void ReportLine(const char* pFormat, ...) {
    if (g_reportDescriptor < 0) {
        return;
    }
    char line[2048];
    std::va_list arguments;
    va_start(arguments, pFormat);
    const int length = std::vsnprintf(line, sizeof(line) - 1, pFormat, arguments);
    va_end(arguments);
    if (length <= 0) {
        return;
    }
    std::size_t size = static_cast<std::size_t>(length) < sizeof(line) - 1
                           ? static_cast<std::size_t>(length)
                           : sizeof(line) - 2;
    line[size++] = '\n';
    static_cast<void>(write(g_reportDescriptor, line, size));
}

// ---- what each descriptor was opened as --------------------------------------------------------

constexpr int kTrackedDescriptors = 1024;
constexpr std::size_t kTrackedPathSize = 1200;
char g_descriptorPaths[kTrackedDescriptors][kTrackedPathSize];

void RememberPath(int descriptor, const char* pPath) {
    if (descriptor >= 0 && descriptor < kTrackedDescriptors && pPath != nullptr) {
        std::snprintf(g_descriptorPaths[descriptor], kTrackedPathSize, "%.*s",
                      static_cast<int>(kTrackedPathSize - 1), pPath);
    }
}

const char* PathOf(int descriptor) {
    if (descriptor == AT_FDCWD) {
        return ".";
    }
    if (descriptor < 0 || descriptor >= kTrackedDescriptors ||
        g_descriptorPaths[descriptor][0] == '\0') {
        return "?";
    }
    return g_descriptorPaths[descriptor];
}

bool IsStandardStream(std::FILE* pStream) {
    return pStream == nullptr || pStream == stdin || pStream == stdout || pStream == stderr;
}

bool IsStandardDescriptor(int descriptor) {
    return descriptor == STDIN_FILENO || descriptor == STDOUT_FILENO || descriptor == STDERR_FILENO;
}

const char* PathOfStream(std::FILE* pStream) {
    return PathOf(REAL(fileno)(pStream));
}

// How many calls of the counted kind each target has received, so that the tests can tell the
// header write from the entry-table write.
struct TargetCount {
    char target[kTrackedPathSize];
    unsigned long calls;
};
constexpr int kTrackedTargets = 256;
TargetCount g_targetCounts[kTrackedTargets];

unsigned long CountForTarget(const char* pTarget) {
    for (TargetCount& count : g_targetCounts) {
        if (count.target[0] == '\0') {
            std::snprintf(count.target, sizeof(count.target), "%s", pTarget);
        }
        if (std::strcmp(count.target, pTarget) == 0) {
            return ++count.calls;
        }
    }
    return 0;
}

// ---- the decision ------------------------------------------------------------------------------

// Counts one call of `kind` and tells whether it must fail. `pTarget` is what the call acts on,
// `pExtra` any further detail for the report.
bool ShouldFail(Kind kind, const char* pTarget, const char* pExtra = "") {
    if (!g_armed || kind != g_kind) {
        return false;
    }
    g_armed = false; // the report's own work is not counted
    g_calls++;
    const unsigned long nth = CountForTarget(pTarget);
    const bool fail = g_calls == g_failAt;
    ReportLine("%s %lu %s nth=%lu%s%s", fail ? "inject" : "call", g_calls, pTarget, nth,
               pExtra[0] != '\0' ? " " : "", pExtra);
    g_armed = true;
    return fail;
}

// The hooked call that is running, so that an allocation made inside the C library can be traced
// to the call it serves.
const char* g_pInsideCall = nullptr;
char g_insideTarget[kTrackedPathSize];

class InsideCall {
  public:
    InsideCall(const char* pCall, const char* pTarget) : pPrevious_(g_pInsideCall) {
        if (pPrevious_ == nullptr) {
            g_pInsideCall = pCall;
            std::snprintf(g_insideTarget, sizeof(g_insideTarget), "%s", pTarget);
        }
    }
    ~InsideCall() {
        if (pPrevious_ == nullptr) {
            g_pInsideCall = nullptr;
        }
    }
    InsideCall(const InsideCall&) = delete;
    InsideCall& operator=(const InsideCall&) = delete;

  private:
    const char* pPrevious_;
};

const void* g_pProgramBase = nullptr;
bool g_insideNew = false;

// Who asked for memory: "program" for the program's own code, "new" for operator new, the hooked
// call for an allocation the C library makes inside it, otherwise the library that asked.
void DescribeAllocator(const void* pCaller, char* pTarget, std::size_t size) {
    if (g_insideNew) {
        std::snprintf(pTarget, size, "by=new");
        return;
    }
    if (g_pInsideCall != nullptr) {
        std::snprintf(pTarget, size, "by=%s:%s", g_pInsideCall, g_insideTarget);
        return;
    }
    Dl_info info;
    if (dladdr(pCaller, &info) != 0 && info.dli_fbase == g_pProgramBase) {
        std::snprintf(pTarget, size, "by=program");
        return;
    }
    const char* pLibrary = info.dli_fname != nullptr ? std::strrchr(info.dli_fname, '/') : nullptr;
    std::snprintf(pTarget, size, "by=%s", pLibrary != nullptr ? pLibrary + 1 : "unknown");
}

bool ShouldFailAllocation(Kind kind, const void* pCaller, std::size_t size) {
    if (!g_armed || kind != g_kind) {
        return false;
    }
    char target[kTrackedPathSize + 64];
    char extra[64];
    DescribeAllocator(pCaller, target, sizeof(target));
    std::snprintf(extra, sizeof(extra), "size=%zu", size);
    return ShouldFail(kind, target, extra);
}

void* CountedMalloc(std::size_t size, const void* pCaller) {
    if (!ResolveAllocator()) {
        return BootstrapAllocate(size);
    }
    if (ShouldFailAllocation(Kind::kMalloc, pCaller, size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return g_pRealMalloc(size);
}

// ---- start and end of main ---------------------------------------------------------------------

constexpr int kMaxDescriptor = 4096;
bool g_openAtStart[kMaxDescriptor];

template <typename Visit> void ForEachOpenDescriptor(Visit visit) {
    DIR* pListing = REAL(opendir)("/proc/self/fd");
    if (pListing == nullptr) {
        return;
    }
    const int listingDescriptor = REAL(dirfd)(pListing);
    while (const dirent* pEntry = REAL(readdir)(pListing)) {
        char* pEnd = nullptr;
        const long descriptor = std::strtol(pEntry->d_name, &pEnd, 10);
        if (pEnd != pEntry->d_name && *pEnd == '\0' && descriptor != listingDescriptor &&
            descriptor >= 0 && descriptor < kMaxDescriptor) {
            visit(static_cast<int>(descriptor));
        }
    }
    REAL(closedir)(pListing);
}

void ReportDescriptorsLeftOpen() {
    ForEachOpenDescriptor([](int descriptor) {
        if (!g_openAtStart[descriptor] && descriptor != g_reportDescriptor) {
            ReportLine("fd-left %d %s", descriptor, PathOf(descriptor));
        }
    });
}

Kind KindNamed(const char* pName) {
    for (const KindName& entry : kKinds) {
        if (pName != nullptr && std::strcmp(entry.pName, pName) == 0) {
            return entry.kind;
        }
    }
    return Kind::kNone;
}

bool IsTargetProcess(const char* pArgv0) {
    const char* pTarget = std::getenv("TARNVIK_FAULT_TARGET");
    return pTarget != nullptr && pArgv0 != nullptr && std::strcmp(pTarget, pArgv0) == 0;
}

void Configure() {
    g_kind = KindNamed(std::getenv("TARNVIK_FAULT_KIND"));
    const char* pAt = std::getenv("TARNVIK_FAULT_AT");
    g_failAt = pAt != nullptr ? std::strtoul(pAt, nullptr, 10) : 0;
    const char* pBias = std::getenv("TARNVIK_FAULT_POSITION_BIAS");
    g_positionBias = pBias != nullptr ? static_cast<off_t>(std::strtoll(pBias, nullptr, 10)) : 0;
    g_hideEntryTypes = std::getenv("TARNVIK_FAULT_HIDE_ENTRY_TYPES") != nullptr;
    g_pRepeatedEntry = std::getenv("TARNVIK_FAULT_REPEAT_ENTRY");
    g_pFolderAsFile = std::getenv("TARNVIK_FAULT_FOLDER_AS_FILE");
    g_pListingErrorAfter = std::getenv("TARNVIK_FAULT_LISTING_ERROR_AFTER");
    g_pCutDuringRead = std::getenv("TARNVIK_FAULT_CUT_DURING_READ");
    const char* pReadLimit = std::getenv("TARNVIK_FAULT_READ_LIMIT");
    g_readLimit = pReadLimit != nullptr ? std::strtoul(pReadLimit, nullptr, 10) : 0;
    const char* pReport = std::getenv("TARNVIK_FAULT_REPORT");
    if (pReport != nullptr) {
        g_reportDescriptor =
            REAL(open)(pReport, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    }
    Dl_info info;
    if (dladdr(reinterpret_cast<const void*>(g_pRealMain), &info) != 0) {
        g_pProgramBase = info.dli_fbase;
    }
    ForEachOpenDescriptor([](int descriptor) { g_openAtStart[descriptor] = true; });
}

int WrappedMain(int argc, char** argv, char** envp) {
    if (!IsTargetProcess(argc > 0 ? argv[0] : nullptr)) {
        return g_pRealMain(argc, argv, envp);
    }
    Configure();
    g_armed = true;
    const int status = g_pRealMain(argc, argv, envp);
    g_armed = false;
    ReportDescriptorsLeftOpen();
    ReportLine("calls %lu", g_calls);
    return status;
}

// The first error line: flush what the program printed before it, and note how long standard output
// was then, so that the tests can see that nothing followed the error there.
void NoteErrorOutput(std::FILE* pStream) {
    if (!g_armed || pStream != stderr || g_errorSeen) {
        return;
    }
    g_errorSeen = true;
    g_armed = false;
    REAL(fflush)(stdout);
    struct stat status;
    if (REAL(fstat)(STDOUT_FILENO, &status) == 0) {
        ReportLine("error-at %lld", static_cast<long long>(status.st_size));
    }
    g_armed = true;
}

} // namespace

// ---- the hooks ---------------------------------------------------------------------------------

namespace {

// An open that can only give a folder is told apart, since its failure is reported for the file
// the folder was opened for.
const char* FolderDetail(int flags) {
    return (flags & O_DIRECTORY) != 0 ? "folder=1" : "";
}

} // namespace

extern "C" {

int __libc_start_main(MainFunction* pMain, int argc, char** argv, void (*pInit)(), void (*pFini)(),
                      void (*pRtldFini)(), void* pStackEnd) {
    using StartFunction =
        int(MainFunction*, int, char**, void (*)(), void (*)(), void (*)(), void*);
    static StartFunction* pRealStart = nullptr;
    g_pRealMain = pMain;
    return Real(pRealStart, "__libc_start_main")(WrappedMain, argc, argv, pInit, pFini, pRtldFini,
                                                 pStackEnd);
}

void* malloc(std::size_t size) {
    return CountedMalloc(size, __builtin_return_address(0));
}

void* calloc(std::size_t count, std::size_t size) {
    if (!ResolveAllocator()) {
        void* pBlock = BootstrapAllocate(count * size);
        if (pBlock != nullptr) {
            std::memset(pBlock, 0, count * size);
        }
        return pBlock;
    }
    if (ShouldFailAllocation(Kind::kMalloc, __builtin_return_address(0), count * size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return g_pRealCalloc(count, size);
}

void* realloc(void* pBlock, std::size_t size) {
    if (!ResolveAllocator()) {
        return BootstrapAllocate(size);
    }
    if (ShouldFailAllocation(Kind::kRealloc, __builtin_return_address(0), size)) {
        errno = ENOMEM;
        return nullptr;
    }
    if (IsBootstrapBlock(pBlock)) {
        void* pGrown = g_pRealMalloc(size);
        if (pGrown != nullptr) {
            const std::size_t available = static_cast<std::size_t>(
                g_bootstrapArena + sizeof(g_bootstrapArena) - static_cast<char*>(pBlock));
            std::memcpy(pGrown, pBlock, size < available ? size : available);
        }
        return pGrown;
    }
    return g_pRealRealloc(pBlock, size);
}

void free(void* pBlock) {
    if (pBlock == nullptr || IsBootstrapBlock(pBlock)) {
        return;
    }
    if (ResolveAllocator()) {
        g_pRealFree(pBlock);
    }
}

DIR* opendir(const char* pPath) {
    if (ShouldFail(Kind::kOpendir, pPath)) {
        errno = EACCES;
        return nullptr;
    }
    const InsideCall inside("opendir", pPath);
    DIR* pListing = REAL(opendir)(pPath);
    if (pListing != nullptr) {
        RememberPath(REAL(dirfd)(pListing), pPath);
    }
    return pListing;
}

namespace {

// The listing that has just given the entry to repeat, or to fail after; a listing is taken by one
// walk at a time, so one of each is enough.
DIR* g_pRepeatingListing = nullptr;
dirent* g_pEntryToRepeat = nullptr;
DIR* g_pFailingListing = nullptr;

bool IsNamed(const char* pEntryName, const char* pName) {
    return g_armed && pName != nullptr && std::strcmp(pEntryName, pName) == 0;
}

} // namespace

dirent* readdir(DIR* pListing) {
    const char* pPath = PathOf(REAL(dirfd)(pListing));
    if (ShouldFail(Kind::kReaddir, pPath)) {
        errno = EIO;
        return nullptr;
    }
    if (pListing == g_pFailingListing) {
        g_pFailingListing = nullptr;
        errno = EIO;
        return nullptr;
    }
    if (pListing == g_pRepeatingListing) {
        // The entry a listing gave lasts until its next read, which this is.
        g_pRepeatingListing = nullptr;
        return g_pEntryToRepeat;
    }
    dirent* pEntry = REAL(readdir)(pListing);
    if (pEntry == nullptr) {
        return nullptr;
    }
    if (g_hideEntryTypes) {
        pEntry->d_type = DT_UNKNOWN;
    }
    if (IsNamed(pEntry->d_name, g_pFolderAsFile)) {
        pEntry->d_type = DT_REG;
    }
    if (IsNamed(pEntry->d_name, g_pRepeatedEntry)) {
        g_pRepeatingListing = pListing;
        g_pEntryToRepeat = pEntry;
    }
    if (IsNamed(pEntry->d_name, g_pListingErrorAfter)) {
        g_pFailingListing = pListing;
    }
    return pEntry;
}

namespace {

// The same for a listing read with getdents64, by its descriptor: the record to give again, or the
// descriptor whose next read fails.
int g_repeatingDescriptor = -1;
alignas(alignof(dirent64)) unsigned char g_recordToRepeat[sizeof(dirent64)];
std::size_t g_recordToRepeatLength = 0;
int g_failingDescriptor = -1;

// Applies the listing modes to one record; true when the read must end after it.
bool ActOnRecord(int descriptor, dirent64* pRecord) {
    if (g_hideEntryTypes) {
        pRecord->d_type = DT_UNKNOWN;
    }
    if (IsNamed(pRecord->d_name, g_pFolderAsFile)) {
        pRecord->d_type = DT_REG;
    }
    const bool repeat = IsNamed(pRecord->d_name, g_pRepeatedEntry);
    const bool fail = IsNamed(pRecord->d_name, g_pListingErrorAfter);
    if (!repeat && !fail) {
        return false;
    }
    // The rest of the listing comes with later reads: the folder is sought back to just after this
    // record, as seekdir does.
    REAL(lseek)(descriptor, pRecord->d_off, SEEK_SET);
    if (repeat) {
        g_repeatingDescriptor = descriptor;
        g_recordToRepeatLength = pRecord->d_reclen;
        std::memcpy(g_recordToRepeat, pRecord, pRecord->d_reclen);
    }
    if (fail) {
        g_failingDescriptor = descriptor;
    }
    return true;
}

} // namespace

ssize_t getdents64(int descriptor, void* pBuffer, std::size_t size) {
    if (ShouldFail(Kind::kReaddir, PathOf(descriptor))) {
        errno = EIO;
        return -1;
    }
    if (descriptor == g_failingDescriptor) {
        g_failingDescriptor = -1;
        errno = EIO;
        return -1;
    }
    if (descriptor == g_repeatingDescriptor && size >= g_recordToRepeatLength) {
        g_repeatingDescriptor = -1;
        std::memcpy(pBuffer, g_recordToRepeat, g_recordToRepeatLength);
        return static_cast<ssize_t>(g_recordToRepeatLength);
    }
    const ssize_t read = REAL(getdents64)(descriptor, pBuffer, size);
    if (read <= 0) {
        return read;
    }
    unsigned char* pBytes = static_cast<unsigned char*>(pBuffer);
    std::size_t offset = 0;
    while (offset < static_cast<std::size_t>(read)) {
        dirent64* pRecord = reinterpret_cast<dirent64*>(pBytes + offset);
        offset += pRecord->d_reclen;
        if (ActOnRecord(descriptor, pRecord)) {
            return static_cast<ssize_t>(offset);
        }
    }
    return read;
}

// A listing closed before its next read is done with; a later one may get its address.
int closedir(DIR* pListing) {
    if (pListing == g_pRepeatingListing) {
        g_pRepeatingListing = nullptr;
    }
    if (pListing == g_pFailingListing) {
        g_pFailingListing = nullptr;
    }
    return REAL(closedir)(pListing);
}

int stat(const char* pPath, struct stat* pStatus) {
    if (ShouldFail(Kind::kStat, pPath)) {
        errno = EIO;
        return -1;
    }
    return REAL(stat)(pPath, pStatus);
}

int lstat(const char* pPath, struct stat* pStatus) {
    if (ShouldFail(Kind::kStat, pPath)) {
        errno = EIO;
        return -1;
    }
    return REAL(lstat)(pPath, pStatus);
}

int fstat(int descriptor, struct stat* pStatus) {
    if (ShouldFail(Kind::kStat, PathOf(descriptor), "call=fstat")) {
        errno = EIO;
        return -1;
    }
    return REAL(fstat)(descriptor, pStatus);
}

int fstatat(int directory, const char* pName, struct stat* pStatus, int flags) {
    char target[kTrackedPathSize * 2];
    std::snprintf(target, sizeof(target), "%s/%s", PathOf(directory), pName);
    if (ShouldFail(Kind::kStat, target, "call=fstatat")) {
        errno = EIO;
        return -1;
    }
    return REAL(fstatat)(directory, pName, pStatus, flags);
}

namespace {

void NoteImageStream(std::FILE* pStream) {
    if (g_armed && g_positionBias != 0) {
        g_pBiasedStream = pStream;
    }
}

} // namespace

std::FILE* fopen(const char* pPath, const char* pMode) {
    if (ShouldFail(Kind::kFopen, pPath)) {
        errno = EACCES;
        return nullptr;
    }
    const InsideCall inside("fopen", pPath);
    std::FILE* pStream = REAL(fopen)(pPath, pMode);
    if (pStream != nullptr) {
        RememberPath(REAL(fileno)(pStream), pPath);
        NoteImageStream(pStream);
    }
    return pStream;
}

// The stream of the image that open created: what it allocates fails as part of the image's open.
std::FILE* fdopen(int descriptor, const char* pMode) {
    const InsideCall inside("fopen", PathOf(descriptor));
    std::FILE* pStream = REAL(fdopen)(descriptor, pMode);
    if (pStream != nullptr) {
        NoteImageStream(pStream);
    }
    return pStream;
}

int open(const char* pPath, int flags, ...) {
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        std::va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    // The one open that creates is the image's, which fails as fopen did; a folder opened without
    // blocking is a listing, which fails as opendir does.
    const bool opensImage = (flags & O_CREAT) != 0;
    const bool opensListing = (flags & O_DIRECTORY) != 0 && (flags & O_NONBLOCK) != 0;
    const bool fail = opensImage     ? ShouldFail(Kind::kFopen, pPath)
                      : opensListing ? ShouldFail(Kind::kOpendir, pPath)
                                     : ShouldFail(Kind::kOpen, pPath, FolderDetail(flags));
    if (fail) {
        errno = EACCES;
        return -1;
    }
    const int descriptor = REAL(open)(pPath, flags, mode);
    RememberPath(descriptor, pPath);
    return descriptor;
}

int openat(int directory, const char* pName, int flags, ...) {
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        std::va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    char target[kTrackedPathSize * 2];
    if (directory == AT_FDCWD || pName[0] == '/') {
        std::snprintf(target, sizeof(target), "%s", pName);
    } else {
        std::snprintf(target, sizeof(target), "%s/%s", PathOf(directory), pName);
    }
    // The walks open each subdirectory relative to its parent's listing, without blocking as
    // opendir does, and read it as a listing: that open is the walk's opendir, and fails as one.
    // The writer opens the folders of the files it copies as plain folders.
    const bool opensListing = (flags & O_DIRECTORY) != 0 && (flags & O_NONBLOCK) != 0;
    if (opensListing ? ShouldFail(Kind::kOpendir, target)
                     : ShouldFail(Kind::kOpen, target, FolderDetail(flags))) {
        errno = EACCES;
        return -1;
    }
    const int descriptor = REAL(openat)(directory, pName, flags, mode);
    RememberPath(descriptor, target);
    return descriptor;
}

// What fdopendir allocates fails as part of opening the listing.
DIR* fdopendir(int descriptor) {
    const InsideCall inside("opendir", PathOf(descriptor));
    return REAL(fdopendir)(descriptor);
}

namespace {

bool IsCutDuringRead(int descriptor) {
    if (!g_armed || g_pCutDuringRead == nullptr || g_cutDone) {
        return false;
    }
    const char* pPath = PathOf(descriptor);
    const char* pSlash = std::strrchr(pPath, '/');
    return std::strcmp(pSlash != nullptr ? pSlash + 1 : pPath, g_pCutDuringRead) == 0;
}

// The torn read: the bytes read, then the cut and the regrowth that a writer made meanwhile, which
// leave zeros where the cut's last page was cleared. The pause first puts the change a clock tick
// past the file's last one, on kernels whose change times are that coarse.
ssize_t ReadWhileCut(int descriptor, void* pBuffer, std::size_t size) {
    g_cutDone = true;
    const ssize_t count = REAL(read)(descriptor, pBuffer, size);
    if (count < 2) {
        return count;
    }
    char ownPath[64];
    std::snprintf(ownPath, sizeof(ownPath), "/proc/self/fd/%d", descriptor);
    const int writer = REAL(open)(ownPath, O_WRONLY | O_CLOEXEC, 0);
    if (writer < 0) {
        return count;
    }
    const auto cut = static_cast<std::size_t>(count) / 2;
    char* pTail = static_cast<char*>(pBuffer) + cut;
    const std::size_t tailSize = static_cast<std::size_t>(count) - cut;
    usleep(20000);
    const bool regrown =
        ftruncate(writer, static_cast<off_t>(cut)) == 0 &&
        pwrite(writer, pTail, tailSize, static_cast<off_t>(cut)) == static_cast<ssize_t>(tailSize);
    close(writer);
    if (regrown) {
        std::memset(pTail, 0, tailSize);
    }
    return count;
}

} // namespace

ssize_t read(int descriptor, void* pBuffer, std::size_t size) {
    if (IsCutDuringRead(descriptor)) {
        return ReadWhileCut(descriptor, pBuffer, size);
    }
    if (g_armed && !IsStandardDescriptor(descriptor)) {
        char extra[64];
        std::snprintf(extra, sizeof(extra), "size=%zu", size);
        if (ShouldFail(Kind::kFread, PathOf(descriptor), extra)) {
            errno = EIO;
            return -1;
        }
        if (g_readLimit != 0 && size > g_readLimit) {
            size = g_readLimit;
        }
    }
    return REAL(read)(descriptor, pBuffer, size);
}

namespace {

// Whether `descriptor` is a folder named as TARNVIK_FAULT_FOLDER_AS_FILE names one.
bool IsFolderTypedAsFile(int descriptor) {
    if (!g_armed || g_pFolderAsFile == nullptr) {
        return false;
    }
    const char* pPath = PathOf(descriptor);
    const char* pSlash = std::strrchr(pPath, '/');
    struct stat status;
    return std::strcmp(pSlash != nullptr ? pSlash + 1 : pPath, g_pFolderAsFile) == 0 &&
           REAL(fstat)(descriptor, &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

off_t lseek(int descriptor, off_t offset, int whence) {
    if (!IsStandardDescriptor(descriptor)) {
        char extra[64];
        std::snprintf(extra, sizeof(extra), "offset=%lld whence=%d", static_cast<long long>(offset),
                      whence);
        if (ShouldFail(Kind::kFseek, PathOf(descriptor), extra)) {
            errno = EIO;
            return -1;
        }
    }
    if (IsFolderTypedAsFile(descriptor) && offset == 0) {
        return 0;
    }
    return REAL(lseek)(descriptor, offset, whence);
}

std::size_t fread(void* pBuffer, std::size_t size, std::size_t count, std::FILE* pStream) {
    if (!IsStandardStream(pStream)) {
        char extra[64];
        std::snprintf(extra, sizeof(extra), "size=%zu", size * count);
        if (ShouldFail(Kind::kFread, PathOfStream(pStream), extra)) {
            errno = EIO;
            return 0;
        }
    }
    const InsideCall inside("fread", IsStandardStream(pStream) ? "" : PathOfStream(pStream));
    return REAL(fread)(pBuffer, size, count, pStream);
}

std::size_t fwrite(const void* pBuffer, std::size_t size, std::size_t count, std::FILE* pStream) {
    if (!IsStandardStream(pStream)) {
        char extra[64];
        std::snprintf(extra, sizeof(extra), "size=%zu", size * count);
        if (ShouldFail(Kind::kFwrite, PathOfStream(pStream), extra)) {
            errno = ENOSPC;
            return 0;
        }
    }
    const InsideCall inside("fwrite", IsStandardStream(pStream) ? "" : PathOfStream(pStream));
    return REAL(fwrite)(pBuffer, size, count, pStream);
}

int fseeko(std::FILE* pStream, off_t offset, int whence) {
    if (!IsStandardStream(pStream)) {
        char extra[64];
        std::snprintf(extra, sizeof(extra), "offset=%lld whence=%d", static_cast<long long>(offset),
                      whence);
        if (ShouldFail(Kind::kFseek, PathOfStream(pStream), extra)) {
            errno = EIO;
            return -1;
        }
    }
    const InsideCall inside("fseek", IsStandardStream(pStream) ? "" : PathOfStream(pStream));
    return REAL(fseeko)(pStream, offset, whence);
}

int fseek(std::FILE* pStream, long offset, int whence) {
    return fseeko(pStream, offset, whence);
}

off_t ftello(std::FILE* pStream) {
    if (!IsStandardStream(pStream) && ShouldFail(Kind::kFtell, PathOfStream(pStream))) {
        errno = EIO;
        return -1;
    }
    const off_t position = REAL(ftello)(pStream);
    if (pStream == g_pBiasedStream && ++g_biasedStreamQueries > kImageHeadQueries &&
        position >= 0) {
        return position + g_positionBias;
    }
    return position;
}

long ftell(std::FILE* pStream) {
    return static_cast<long>(ftello(pStream));
}

int fflush(std::FILE* pStream) {
    if (!IsStandardStream(pStream) && ShouldFail(Kind::kFflush, PathOfStream(pStream))) {
        errno = ENOSPC;
        return EOF;
    }
    return REAL(fflush)(pStream);
}

// A failing close still releases the stream, as the C library's does.
int fclose(std::FILE* pStream) {
    const bool fail =
        !IsStandardStream(pStream) && ShouldFail(Kind::kFclose, PathOfStream(pStream));
    if (pStream == g_pBiasedStream) {
        g_pBiasedStream = nullptr; // a later stream may reuse the address
    }
    const int result = REAL(fclose)(pStream);
    if (fail) {
        errno = EIO;
        return EOF;
    }
    return result;
}

int vfprintf(std::FILE* pStream, const char* pFormat, std::va_list arguments) {
    NoteErrorOutput(pStream);
    return REAL(vfprintf)(pStream, pFormat, arguments);
}

int fprintf(std::FILE* pStream, const char* pFormat, ...) {
    NoteErrorOutput(pStream);
    std::va_list arguments;
    va_start(arguments, pFormat);
    const int result = REAL(vfprintf)(pStream, pFormat, arguments);
    va_end(arguments);
    return result;
}

int fputs(const char* pText, std::FILE* pStream) {
    NoteErrorOutput(pStream);
    return REAL(fputs)(pText, pStream);
}

} // extern "C"

// operator new is replaced too, so that its allocations are counted wherever the C++ runtime's own
// operator new would not reach this malloc (under valgrind, which replaces it).
void* operator new(std::size_t size) {
    g_insideNew = true;
    void* pBlock = CountedMalloc(size != 0 ? size : 1, __builtin_return_address(0));
    g_insideNew = false;
    if (pBlock == nullptr) {
        throw std::bad_alloc();
    }
    return pBlock;
}

void* operator new[](std::size_t size) {
    return operator new(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    g_insideNew = true;
    void* pBlock = CountedMalloc(size != 0 ? size : 1, __builtin_return_address(0));
    g_insideNew = false;
    return pBlock;
}

void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}

void operator delete(void* pBlock) noexcept {
    free(pBlock);
}

void operator delete[](void* pBlock) noexcept {
    free(pBlock);
}

void operator delete(void* pBlock, std::size_t) noexcept {
    free(pBlock);
}

void operator delete[](void* pBlock, std::size_t) noexcept {
    free(pBlock);
}
