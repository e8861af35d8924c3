// What the robustness tests share: scratch folders, running the built program with its two output
// streams captured apart, and reading an image back through the image reader.
#ifndef TARNVIK_TESTS_ROBUSTNESS_SUPPORT_HPP
#define TARNVIK_TESTS_ROBUSTNESS_SUPPORT_HPP

#include <cstdint>
#include <string>
#include <vector>

namespace robustness {

// A fresh folder under the system's temporary folder, removed with all it holds when the object
// goes.
class ScratchFolder {
  public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

void RemoveTree(const std::string& path);
void MakeFolder(const std::string& path);
void WriteFile(const std::string& path, const std::string& contents);
std::string ReadFile(const std::string& path);
bool IsFolder(const std::string& path);

// `size` bytes whose value depends on their offset and on `seed`, so that two files of one size
// still differ when their seeds do.
std::string PatternBytes(std::size_t size, std::uint32_t seed);

struct ProgramRun {
    int exitStatus = -1; // -1 unless the program exited normally
    int signal = 0;      // the signal that ended it, if one did
    bool timedOut = false;
    std::string out;
    std::string err;
};

struct RunRequest {
    std::vector<std::string> arguments;   // arguments[0] is the program
    std::vector<std::string> environment; // "NAME=value" entries added to the test's own
    std::string workingFolder = ".";
    int timeoutSeconds = 60;
};

// Runs a program with standard input closed to it, standard output and error each in a file of
// their own, and no descriptor of the test's other than those three.
ProgramRun RunProgram(const RunRequest& request);

// One file of an image as stored.
struct ImageFile {
    std::string name;
    std::string contents;
    std::uint32_t filenameOffset = 0;
    std::uint32_t binaryOffset = 0;
};

// Checks every property of a finished image that fills `bytes` exactly; "" when it holds, else what
// is wrong.
std::string CheckFinishedImage(const std::string& bytes);

// The files of an image that passes CheckFinishedImage, in table order.
std::vector<ImageFile> FilesOfImage(const std::string& bytes);

// Shows bytes that may not be printable, for messages.
std::string Printable(const std::string& bytes);

} // namespace robustness

#endif
