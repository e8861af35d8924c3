// The image writer: the last step of a run.
#ifndef TARNVIK_IMAGE_IMAGE_WRITER_HPP
#define TARNVIK_IMAGE_IMAGE_WRITER_HPP

#include "driver/file_system_build.hpp"

#include <cstdio>

// Creates pOutputBinaryFilename and writes the header, the entry table with placeholders and the
// filename area; copies every file's contents in table order, recording each offset and size; then
// rewrites the entry table in place. Returns 0 only once the image is complete, flushed and closed.
int _CreateFileSystemImage(FileSystemBuild* pFileSystemBuild);

// A stream's position as a host with 32-bit positions reports it: -1 when it cannot be told or is
// above 2^31 - 1, the largest position or size an image records.
long TellPosition(std::FILE* pStream);

#endif
