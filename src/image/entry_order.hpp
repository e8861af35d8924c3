// The order of the entry table: strictly ascending ImageNames, compared byte by byte as unsigned
// values, the order of strcmp.
#ifndef TARNVIK_IMAGE_ENTRY_ORDER_HPP
#define TARNVIK_IMAGE_ENTRY_ORDER_HPP

#include "image/file_entry.hpp"

#include <cstdint>

// Where the comparison finds names: an entry's name lies at pFilenameArea plus its FilenameOffset
// minus FilenameImageOffset. The sort's comparison takes no context, so this is module state; set
// it right before the sort, and sort one table at a time.
void SetEntryOrderBase(const char* pFilenameArea, std::uint32_t FilenameImageOffset);

// qsort comparison of two FileEntry records by their names.
int _CompareFileEntries(const void* pFirst, const void* pSecond);

// Sets the base and sorts the table in place.
void SortFileEntries(FileEntry* pFileEntries, std::uint32_t FileEntryCount,
                     const char* pFilenameArea, std::uint32_t FilenameImageOffset);

// Whether a sorted table holds one name twice: two equal neighbours, which no image may hold.
bool HasRepeatedName(const FileEntry* pFileEntries, std::uint32_t FileEntryCount,
                     const char* pFilenameArea, std::uint32_t FilenameImageOffset);

#endif
