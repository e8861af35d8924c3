/*
 * Stages runs of the tarnvik program and gathers what came of them. A test fills a TempTree, then
 * RunTarnvik forks a child whose output goes to files in a second TempTree, polls it until it ends
 * or the time is up, and reads those files back before that tree is removed. An image read with
 * ReadWholeFile can go to ReadEntryTable, which decodes it through LittleEndian32. Failed system
 * calls checked by Check throw, whereas a damaged image is recorded as a test failure and yields
 * no entries.
 */
#include "support/test_tree.hpp"

#include <gtest/gtest.h>

#include <tarnvik/image_format.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnvik_test {

const char kBanner[] = "Corvane\n"
                       "Packs a directory tree into a read-only file system image for FLASH.\n"
                       "\n";

const char kUsage[] = "Usage:   tarnvik RootSourceDirectory OutputBinaryFilename\n"
                      "  Where: RootSourceDirectory is the name of the directory which\n"
                      "           contains the files to be encoded in the output binary\n"
                      "           image.\n"
                      "         OutputBinaryFilename is the name of the binary file to\n"
                      "           contain the resulting file system image.  This file\n"
                      "           can be appended to the end of an existing FLASH image\n"
                      "           before being deployed to the mbed device.\n";

namespace {

// Reads errno on failure, so the condition should come straight from the call being checked;
// another call in between could replace the reason. A missing folder gives "opendir x: No such
// file or directory".
void Check(bool condition, const std::string& what) {
    if (!condition) {
        throw std::runtime_error(what + ": " + std::strerror(errno));
    }
}

std::string TemporaryBase() {
    const char* pBase = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the pattern would start at the root of the file
    // system.
    return pBase != nullptr && *pBase != '\0' ? pBase : "/tmp";
}

} // namespace

TempTree::TempTree() {
    std::string pattern = TemporaryBase() + "/tarnvik-test-XXXXXX";
    Check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    root_ = pattern;
}

TempTree::~TempTree() {
    std::error_code ignored;
    // The error_code overload reports a failed removal instead of throwing, since an exception
    // leaving a destructor would end the test program.
    std::filesystem::remove_all(root_, ignored);
}

void TempTree::WriteFile(const std::string& relative, const std::string& contents) const {
    const std::filesystem::path path(Path(relative));
    // An ofstream creates the file but not the folders above it.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    // A stream that failed to open also refuses the write, so a failed open is caught here too.
    Check(static_cast<bool>(stream), "write " + path.string());
}

void TempTree::MakeDirectory(const std::string& relative) const {
    std::filesystem::create_directories(Path(relative));
}

void TempTree::Remove(const std::string& relative) const {
    // A path that does not exist is no error here, but a removal that fails throws.
    std::filesystem::remove_all(Path(relative));
}

void TempTree::Rename(const std::string& from, const std::string& to) const {
    std::filesystem::rename(Path(from), Path(to));
}

std::vector<std::string> ListingOrder(const std::string& directory) {
    std::vector<std::string> names;
    DIR* pDirectory = opendir(directory.c_str());
    Check(pDirectory != nullptr, "opendir " + directory);
    while (const dirent* pEntry = readdir(pDirectory)) {
        // The name is copied because the next readdir may overwrite the entry. Nothing is sorted,
        // so the order stays that of the file system.
        const std::string name = pEntry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(pDirectory);
    return names;
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream contents;
    // A file that cannot be opened inserts nothing, so it gives "" just as an empty file does.
    contents << stream.rdbuf();
    return contents.str();
}

std::string PatternBytes(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    // Unsigned arithmetic wraps modulo 2^32, which keeps the sequence the same everywhere. Seed 0
    // starts from state 1.
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of such a generator repeat after short periods.
        // For seed 0 the first state is 1015568748, which gives the byte 0x3C.
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::uint32_t LittleEndian32(const std::string& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; i++) {
        // The lowest byte comes first: 2C 01 00 00 gives 0x012C, or 300.
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes.at(offset + i)))
                 << (8 * i);
    }
    return value;
}

std::vector<StoredEntry> ReadEntryTable(const std::string& image) {
    namespace format = tarnvik::format;
    if (image.size() < format::kHeaderSize ||
        image.compare(0, format::kMagicSize, format::kMagic, format::kMagicSize) != 0) {
        ADD_FAILURE() << "no image header in " << image.size() << " bytes";
        return {};
    }
    const std::uint32_t count = LittleEndian32(image, format::kHeaderFileCountOffset);
    // Checked before the loop, since a damaged count could otherwise send the field reads beyond
    // the image.
    if (format::FilenameAreaOffset(count) > image.size()) {
        ADD_FAILURE() << "entry table of " << count << " entries runs past the image";
        return {};
    }
    std::vector<StoredEntry> entries;
    for (std::uint32_t i = 0; i < count; i++) {
        const std::size_t at = format::EntryOffset(i);
        StoredEntry entry;
        entry.filenameOffset = LittleEndian32(image, at + format::kEntryFilenameOffset);
        entry.binaryOffset = LittleEndian32(image, at + format::kEntryBinaryOffset);
        entry.binarySize = LittleEndian32(image, at + format::kEntryBinarySize);
        const std::size_t nameEnd = image.find('\0', entry.filenameOffset);
        if (entry.filenameOffset >= image.size() || nameEnd == std::string::npos) {
            ADD_FAILURE() << "entry " << i << " has no name inside the image";
            // One bad name discards the entries already read, so a caller never gets a partial
            // table.
            return {};
        }
        entry.name = image.substr(entry.filenameOffset, nameEnd - entry.filenameOffset);
        entries.push_back(entry);
    }
    return entries;
}

namespace {

std::string TemporaryOutputPath(const TempTree& scratch, const char* pName) {
    return scratch.Path(pName);
}

[[noreturn]] void ExecuteTarnvik(const std::vector<std::string>& arguments,
                                 const std::string& workingDirectory, const std::string& outPath,
                                 const std::string& errPath) {
    // The files are opened before chdir, so a relative temporary path still resolves against the
    // test's own folder.
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || dup2(in, 0) < 0 ||
        chdir(workingDirectory.c_str()) != 0) {
        // _exit skips the exit handlers and stdio buffers inherited from the test program, which
        // would otherwise run or be written twice. A failed set-up and a failed exec both end with
        // 127.
        _exit(127);
    }
    std::vector<char*> argv;
    std::string program = TARNVIK_PROGRAM;
    argv.push_back(program.data());
    // execv wants writable strings, hence the copies. The list is complete before pointers into it
    // are taken, as growing it later could leave them dangling.
    std::vector<std::string> copies(arguments);
    for (std::string& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

} // namespace

RunResult RunTarnvik(const std::vector<std::string>& arguments, const std::string& workingDirectory,
                     int timeoutSeconds) {
    // Kept apart from the caller's folders, so the captured streams do not turn up among the files
    // being packed.
    const TempTree scratch;
    const std::string outPath = TemporaryOutputPath(scratch, "stdout");
    const std::string errPath = TemporaryOutputPath(scratch, "stderr");

    const pid_t child = fork();
    Check(child >= 0, "fork");
    if (child == 0) {
        ExecuteTarnvik(arguments, workingDirectory, outPath, errPath);
    }

    RunResult result;
    // A steady clock keeps changes to the system time from shortening or stretching the timeout.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    // With WNOHANG, waitpid returns 0 as long as the child is still running.
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            // This wait blocks until the killed child is reaped, so it leaves no zombie and has
            // stopped writing before its output is read.
            waitpid(child, &status, 0);
            result.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // After a timeout or a death by signal there is no exit status, so the field keeps its initial
    // value.
    if (!result.timedOut && WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    }
    result.out = ReadWholeFile(outPath);
    result.err = ReadWholeFile(errPath);
    return result;
}

} // namespace tarnvik_test
