// The one record that carries a run's state from the command line to the image writer. The walk
// and the image writer include it, so it includes nothing of theirs: the entry table is held by
// pointer, and the entry record is the image's own (image/file_entry.hpp), which a source that
// reads or fills entries includes itself.
#ifndef TARNVIK_DRIVER_FILE_SYSTEM_BUILD_HPP
#define TARNVIK_DRIVER_FILE_SYSTEM_BUILD_HPP

#include "common/file_identity.hpp"

#include <cstdint>

struct FileEntry;

struct FileSystemBuild {
    const char* pRootSourceDirectory;  // borrowed from the argument vector
    const char* pOutputBinaryFilename; // borrowed from the argument vector
    char* pFilenameBuffer;             // owned: the filename area, FilenameBufferSize bytes
    FileEntry* pFileEntries;           // owned: the entry table, FileEntryCount entries
    std::uint32_t FilenameBufferSize;
    std::uint32_t FileEntryCount;
    // Fill cursors of the population pass.
    FileEntry* pCurrFileEntry;
    char* pCurrFilename;
    std::uint32_t FileEntriesLeft;
    std::uint32_t FilenameBufferUsed;
    std::uint32_t FilenameImageOffset; // 12 + 12 * FileEntryCount
    // The file the output names before the run writes it (not known when there is none), looked
    // up before the population pass; and the ImageName, in the filename area, of the first source
    // that pass found to be that file under another name (a hard link, a symbolic link), or null.
    // The writer refuses such a source before it truncates the output.
    tarnvik::FileIdentity ExistingImage;
    const char* pImageAmongSources;
};

#endif
