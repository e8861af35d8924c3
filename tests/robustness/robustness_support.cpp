/*
 * Runs a program in a child process and reports how it ended and what it printed, and unpacks
 * image bytes for tests to compare. RunProgram makes a scratch folder, forks, and lets
 * ExecuteChild point the child's streams at two files there; the parent waits, then reads both
 * files before the folder is removed. Failures in the parent's system calls throw through Fail,
 * while setup failures in the child can only show as exit status 126 or 127.
 */
#include "robustness_support.hpp"

#include <tarnvik/image_reader.hpp>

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

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace robustness {
namespace {

// Reads errno itself, so call it before anything else can overwrite the value.
[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A non-zero result from the callback ends the nftw walk, so the first entry that can't be removed
// leaves the rest in place.
int RemoveOne(const char* pPath, const struct stat*, int, struct FTW*) {
    return std::remove(pPath);
}

// In the child between fork and exec: only calls that are safe there.
[[noreturn]] void ExecuteChild(const RunRequest& request, char* const* pArguments,
                               const char* pOutPath, const char* pErrPath) {
    const int in = open("/dev/null", O_RDONLY);
    // Both output files are opened before chdir, so a relative path still means the test's own
    // folder.
    const int out = open(pOutPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(pErrPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || dup2(in, STDIN_FILENO) < 0 ||
        dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0 ||
        chdir(request.workingFolder.c_str()) != 0) {
        _exit(126);
    }
    // The program must find no descriptor but the three standard ones, so that any other it
    // leaves open at exit is its own.
    close_range(3, ~0U, 0);
    // No PATH search happens here, and a relative program path is resolved against the working
    // folder just entered. execv returns only on failure.
    execv(pArguments[0], pArguments);
    _exit(127);
}

} // namespace

ScratchFolder::ScratchFolder() {
    std::string pattern =
        std::filesystem::temp_directory_path().string() + "/tarnvik-robustness-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        Fail("mkdtemp");
    }
    path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
    RemoveTree(path_);
}

void RemoveTree(const std::string& path) {
    // FTW_DEPTH visits a folder after its contents, so it is empty when removed; FTW_PHYS removes
    // symbolic links themselves instead of following them out of the tree.
    nftw(path.c_str(), RemoveOne, 32, FTW_DEPTH | FTW_PHYS);
}

void MakeFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        Fail("mkdir " + path);
    }
}

void WriteFile(const std::string& path, const std::string& contents) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!stream) {
        Fail("write " + path);
    }
}

// A file that can't be opened gives "", the same as an empty one.
std::string ReadFile(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream contents;
    contents << stream.rdbuf();
    return contents.str();
}

bool IsFolder(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string PatternBytes(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    // Unsigned arithmetic wraps, so a seed gives the same bytes on every run. Seed 0 starts at
    // state 1; the first step makes 1103527590, whose top byte is 65, 'A'.
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

ProgramRun RunProgram(const RunRequest& request) {
    const ScratchFolder capture;
    const std::string outPath = capture.Path() + "/out";
    const std::string errPath = capture.Path() + "/err";

    // execv wants writable char pointers, so they point into this copy, which must stay unchanged
    // until the child has used them.
    std::vector<std::string> argumentStrings = request.arguments;
    std::vector<char*> arguments;
    for (std::string& argument : argumentStrings) {
        arguments.push_back(argument.data());
    }
    arguments.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0) {
        Fail("fork");
    }
    if (child == 0) {
        for (const std::string& entry : request.environment) {
            // putenv keeps the pointer rather than a copy; the request outlives the exec, and only
            // the child's environment changes.
            putenv(const_cast<char*>(entry.c_str()));
        }
        ExecuteChild(request, arguments.data(), outPath.c_str(), errPath.c_str());
    }

    ProgramRun run;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(request.timeoutSeconds);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            run.timedOut = true;
            kill(child, SIGKILL);
            // Reaps the killed child, so a timed-out run normally reports SIGKILL as its signal
            // and keeps exitStatus at -1.
            waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (WIFEXITED(status)) {
        run.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
    }
    run.out = ReadFile(outPath);
    run.err = ReadFile(errPath);
    return run;
}

std::string CheckFinishedImage(const std::string& bytes) {
    tarnvik::ImageReader reader;
    tarnvik::ImageStatus status = reader.Open(bytes.data(), bytes.size());
    if (status.fault == tarnvik::ImageFault::kNone) {
        status = reader.Verify(tarnvik::ImageEnd::kAtBound);
    }
    if (status.fault == tarnvik::ImageFault::kNone) {
        return "";
    }
    std::string what = tarnvik::DescribeFault(status.fault);
    if (status.entry != tarnvik::ImageStatus::kNoEntry) {
        what += " (entry " + std::to_string(status.entry) + ")";
    }
    return what;
}

std::vector<ImageFile> FilesOfImage(const std::string& bytes) {
    tarnvik::ImageReader reader;
    std::vector<ImageFile> files;
    // An image that does not open gives an empty list, and an entry that can't be read ends the
    // list early.
    if (reader.Open(bytes.data(), bytes.size()).fault != tarnvik::ImageFault::kNone) {
        return files;
    }
    for (std::uint32_t index = 0; index < reader.FileCount(); index++) {
        tarnvik::FileView view;
        if (!reader.File(index, &view)) {
            break;
        }
        ImageFile file;
        file.name.assign(view.name, view.nameLength);
        file.contents.assign(reinterpret_cast<const char*>(view.data), view.size);
        // The name view points into `bytes`, so the pointer difference is its offset in the image.
        file.filenameOffset =
            static_cast<std::uint32_t>(view.name - static_cast<const char*>(bytes.data()));
        file.binaryOffset = view.offset;
        files.push_back(file);
    }
    return files;
}

std::string Printable(const std::string& bytes) {
    std::string shown;
    for (const char byte : bytes) {
        // Where char is signed, byte 0xC3 would be negative and print as FFFFFFC3; unsigned it
        // gives \xC3. A backslash becomes \x5C, so it can't be mistaken for an escape.
        const auto value = static_cast<unsigned char>(byte);
        if (value == '\n') {
            shown += "\\n";
        } else if (value < 0x20 || value >= 0x7F || value == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", value);
            shown += escaped;
        } else {
            shown += byte;
        }
    }
    return shown;
}

} // namespace robustness
