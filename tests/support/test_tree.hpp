// Test fixtures: source trees made in a fresh temporary folder, images read back, and the built
// program run with its output captured.
#ifndef TARNVIK_TESTS_SUPPORT_TEST_TREE_HPP
#define TARNVIK_TESTS_SUPPORT_TEST_TREE_HPP

#include <cstdint>
#include <string>
#include <vector>

namespace tarnvik_test {

// A temporary folder, removed with everything in it when the object goes.
class TempTree {
  public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& Root() const { return root_; }
    std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

    // Creates the file (and any folders on its way) holding exactly `contents`.
    void WriteFile(const std::string& relative, const std::string& contents) const;
    void MakeDirectory(const std::string& relative) const;
    void Remove(const std::string& relative) const;
    void Rename(const std::string& from, const std::string& to) const;

  private:
    std::string root_;
};

// The names of a folder's entries in the order its listing yields them, "." and ".." left out.
std::vector<std::string> ListingOrder(const std::string& directory);

std::string ReadWholeFile(const std::string& path);

// A deterministic block of `size` bytes that differs from file to file through `seed`.
std::string PatternBytes(std::size_t size, std::uint32_t seed);

std::uint32_t LittleEndian32(const std::string& bytes, std::size_t offset);

// One entry of an image as stored, with its name read from the filename area.
struct StoredEntry {
    std::string name;
    std::uint32_t filenameOffset;
    std::uint32_t binaryOffset;
    std::uint32_t binarySize;
};

// Reads the header and the entry table of an image held in memory; fails the calling test (with
// ADD_FAILURE) and returns no entries when they do not lie inside the bytes.
std::vector<StoredEntry> ReadEntryTable(const std::string& image);

struct RunResult {
    int exitStatus = -1; // -1 when the program did not exit normally
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs the built tarnvik with `arguments` in the folder `workingDirectory`, killing it after
// `timeoutSeconds`.
RunResult RunTarnvik(const std::vector<std::string>& arguments,
                     const std::string& workingDirectory = ".", int timeoutSeconds = 60);

// What the banner prints before anything else, and the usage text with its line feed, as a user
// sees them.
extern const char kBanner[];
extern const char kUsage[];

} // namespace tarnvik_test

#endif
