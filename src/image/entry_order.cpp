#include "image/entry_order.hpp"

#include "common/assertion.hpp"

#include <cstdlib>
#include <cstring>

namespace {

// The image's first byte would lie at g_pFilenameArea - g_FilenameImageOffset if the filename area
// sat at its image offset. The subtraction is made on the offset, inside the comparison, because a
// pointer in front of the block it came from is not one C++ lets us form.
const char* g_pFilenameArea = nullptr;
std::uint32_t g_FilenameImageOffset = 0;

const char* NameOf(const FileEntry* pEntry) {
    return g_pFilenameArea + (pEntry->FilenameOffset - g_FilenameImageOffset);
}

} // namespace

void SetEntryOrderBase(const char* pFilenameArea, std::uint32_t FilenameImageOffset) {
    g_pFilenameArea = pFilenameArea;
    g_FilenameImageOffset = FilenameImageOffset;
}

int _CompareFileEntries(const void* pFirst, const void* pSecond) {
    // strcmp compares as unsigned char, which is the image's order.
    return std::strcmp(NameOf(static_cast<const FileEntry*>(pFirst)),
                       NameOf(static_cast<const FileEntry*>(pSecond)));
}

void SortFileEntries(FileEntry* pFileEntries, std::uint32_t FileEntryCount,
                     const char* pFilenameArea, std::uint32_t FilenameImageOffset) {
    TARNVIK_ASSERT(pFileEntries && pFilenameArea);
    SetEntryOrderBase(pFilenameArea, FilenameImageOffset);
    std::qsort(pFileEntries, FileEntryCount, sizeof(FileEntry), _CompareFileEntries);
}

bool HasRepeatedName(const FileEntry* pFileEntries, std::uint32_t FileEntryCount,
                     const char* pFilenameArea, std::uint32_t FilenameImageOffset) {
    TARNVIK_ASSERT(pFileEntries && pFilenameArea);
    SetEntryOrderBase(pFilenameArea, FilenameImageOffset);
    for (std::uint32_t index = 1; index < FileEntryCount; index++) {
        if (_CompareFileEntries(&pFileEntries[index - 1], &pFileEntries[index]) == 0) {
            return true;
        }
    }
    return false;
}
