/*
 * Gives tests small file system operations on path strings. Writing creates the parent folders
 * first, and the map of a tree is built by reading each entry that is not a folder. Writing and
 * listing throw with the errno text, while removal ignores errors.
 */
#include "support/file_helpers.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <dirent.h>
#include <sys/stat.h>

namespace tarnvik_test {

namespace fs = std::filesystem;

std::string ReadWholeFile(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

void WriteWholeFile(const std::string& path, const std::string& contents) {
    // An output stream creates no folders, so the parent must exist first; a bare file name has an
    // empty parent, which MakeDirectory skips.
    MakeDirectory(fs::path(path).parent_path().string());
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!stream) {
        throw std::runtime_error("write " + path + ": " + std::strerror(errno));
    }
}

void MakeDirectory(const std::string& path) {
    if (!path.empty()) {
        fs::create_directories(path);
    }
}

void RemoveTree(const std::string& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

bool IsDirectory(const std::string& path) {
    struct stat status;
    // stat follows symbolic links, so a link to a folder counts as one.
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::vector<std::string> ListingOrder(const std::string& directory) {
    std::vector<std::string> names;
    DIR* pDirectory = opendir(directory.c_str());
    if (pDirectory == nullptr) {
        throw std::runtime_error("opendir " + directory + ": " + std::strerror(errno));
    }
    // Names stay in the order readdir gives them, unsorted.
    while (const dirent* pEntry = readdir(pDirectory)) {
        const std::string name = pEntry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(pDirectory);
    return names;
}

std::map<std::string, std::string> FilesBelow(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_directory()) {
            // With root "a", the file "a/b/c.txt" gets the key "b/c.txt"; an empty folder leaves
            // no entry.
            files[fs::relative(entry.path(), root).generic_string()] =
                ReadWholeFile(entry.path().string());
        }
    }
    return files;
}

} // namespace tarnvik_test
