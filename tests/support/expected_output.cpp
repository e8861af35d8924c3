/*
 * Holds the expected console texts as constant arrays; including the header first gives them
 * external linkage, which a const at namespace scope would otherwise lack.
 */
#include "support/expected_output.hpp"

namespace tarnvik_test {

const char kBanner[] = "Corvane\n"
                       "Packs a directory tree into a read-only file system image for FLASH.\n"
                       "\n";

// Adjacent literals join into one string, so each line needs its own line feed, and the leading
// spaces are part of the text.
const char kUsage[] = "Usage:   tarnvik RootSourceDirectory OutputBinaryFilename\n"
                      "  Where: RootSourceDirectory is the name of the directory which\n"
                      "           contains the files to be encoded in the output binary\n"
                      "           image.\n"
                      "         OutputBinaryFilename is the name of the binary file to\n"
                      "           contain the resulting file system image.  This file\n"
                      "           can be appended to the end of an existing FLASH image\n"
                      "           before being deployed to the mbed device.\n";

} // namespace tarnvik_test
