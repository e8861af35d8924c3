// The commands of tarnvik-inspect. Each works on an image that has been found and verified, prints
// its one error line on failure and returns the exit status: 0 when all holds, 1 otherwise.
#ifndef TARNVIK_INSPECT_INSPECT_COMMANDS_HPP
#define TARNVIK_INSPECT_INSPECT_COMMANDS_HPP

#include "image_file.hpp"

#include <string>

namespace tarnvik_inspect {

// Whether everything printed so far has reached standard output. A write that failed before the
// last flush counts too: on a line-buffered stream each line is written, and lost, as it is
// printed, and the final flush then has nothing left that could fail.
bool FlushStandardOutput();

// One line per entry in table order: size, contents offset and name.
int ListImage(const LoadedImage& image);

// The image has verified already; with a directory, also that it holds exactly that tree's files
// with the same bytes.
int VerifyImage(const LoadedImage& image, const std::string* pDirectory);

// The named file's bytes on standard output.
int CatFile(const LoadedImage& image, const std::string& name);

// Every file written under the directory, which is created when it does not exist.
int ExtractImage(const LoadedImage& image, const std::string& directory);

// Whether the image holds exactly the files below `directory`, walked by the builder's rules,
// with the same bytes; prints the first difference.
bool MatchesTree(const LoadedImage& image, const std::string& directory);

} // namespace tarnvik_inspect

#endif
