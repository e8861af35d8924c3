/*
 * Gives each TempTree a folder of its own from mkdtemp and resolves relative names below it before
 * passing them to the file helpers or std::filesystem.
 */
#include "support/scratch_folder.hpp"

#include "support/file_helpers.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace tarnvik_test {

TempTree::TempTree() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/tarnvik-test-XXXXXX";
    // mkdtemp replaces the X's in place, so root_ takes the pattern only after the call succeeds.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    root_ = pattern;
}

TempTree::~TempTree() {
    RemoveTree(root_);
}

void TempTree::WriteFile(const std::string& relative, const std::string& contents) const {
    WriteWholeFile(Path(relative), contents);
}

void TempTree::MakeDirectory(const std::string& relative) const {
    // Without the qualifier the name would find this member, which would call itself endlessly.
    tarnvik_test::MakeDirectory(Path(relative));
}

void TempTree::Remove(const std::string& relative) const {
    std::filesystem::remove_all(Path(relative));
}

void TempTree::Rename(const std::string& from, const std::string& to) const {
    std::filesystem::rename(Path(from), Path(to));
}

} // namespace tarnvik_test
