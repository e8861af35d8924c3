// The driver's steps of one run, in the order main calls them.
#ifndef TARNVIK_DRIVER_RUN_STEPS_HPP
#define TARNVIK_DRIVER_RUN_STEPS_HPP

#include "driver/file_system_build.hpp"

// Opens each of standard input, output and error that the run was started with closed on
// /dev/null. Otherwise the image, the first file the run opens, would get the number of a closed
// one, and the banner, the progress lines or an error line would be written into it.
void OpenClosedStandardStreams();

// A reader of the console text that goes away (`tarnvik t out.img | head -n 1`) must not end the
// run part-way, after the image was truncated: SIGPIPE is ignored, so that a failed write of the
// console text fails that write alone, as on a full disk, and the outcome and the exit status stay
// the image's. A write of the image to a pipe whose reader went fails as the image's write.
void IgnoreBrokenPipes();

// Prints the title, the credit line and an empty line.
void PrintBanner();

// Takes the two positional arguments; prints the error line and the usage text when one is missing.
int _ParseCommandLine(int argc, const char* const* argv, FileSystemBuild* pFileSystemBuild);

// Sizing pass, the two allocations, the population pass, the completeness check and the sort.
int _BuildFileEntries(FileSystemBuild* pFileSystemBuild);

// The steps of _BuildFileEntries around the population pass, for callers that run the passes
// themselves. The first allocates both tables at the sizes already stored in the record and sets
// the fill cursors; the second reports a tree that lost files, or whose names got shorter, between
// the two passes: either would leave entries or filename bytes unfilled, and neither may reach an
// image.
int AllocateFileSystemBuild(FileSystemBuild* pFileSystemBuild);
int CheckEveryEntryFilled(const FileSystemBuild* pFileSystemBuild);

// Releases the filename area and the entry table; safe on a record whose allocations never
// happened.
void _FreeFileSystemBuild(FileSystemBuild* pFileSystemBuild);

#endif
