// Whole files and folders read and written by the tests, by full path.
#ifndef TARNVIK_TESTS_SUPPORT_FILE_HELPERS_HPP
#define TARNVIK_TESTS_SUPPORT_FILE_HELPERS_HPP

#include <map>
#include <string>
#include <vector>

namespace tarnvik_test {

// Every byte of the file; "" when it cannot be read (a test compares it with what it expects).
std::string ReadWholeFile(const std::string& path);

// Creates or replaces the file (and any folders on its way) holding exactly `contents`; throws
// when it cannot.
void WriteWholeFile(const std::string& path, const std::string& contents);

// Creates the folder and any on its way; one that is already there is fine.
void MakeDirectory(const std::string& path);

// Removes the folder or file with everything in it, as far as it can: a tree that changes under
// the test may lose parts of itself first.
void RemoveTree(const std::string& path);

// Whether `path` names a folder, following symbolic links as the walks do.
bool IsDirectory(const std::string& path);

// The names of a folder's entries in the order its listing yields them, "." and ".." left out.
std::vector<std::string> ListingOrder(const std::string& directory);

// Every file below `root` by its name in an image ("a/b.txt"), with its bytes; std::map orders the
// names as the entry table does.
std::map<std::string, std::string> FilesBelow(const std::string& root);

} // namespace tarnvik_test

#endif
