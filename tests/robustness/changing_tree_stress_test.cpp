// A tree that changes while the program packs it. Another process adds, removes, renames, grows and
// shrinks files and folders of the tree in a loop (a fixed seed, a bounded time) while the program
// packs it again and again. Every run must end either with status 0 and an image that verifies,
// whose every file holds bytes the tree really held, or with status 1 and exactly one error line of
// those a changing tree can cause; never a crash, a hang, a sanitizer report or an image written
// past a buffer.
#include "support/test_tree.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::uint64_t kSeed = 20240611;
// Runs until either bound is met; a slow build (a sanitizer's) makes fewer runs in the same time.
constexpr int kMaxRuns = 1000;
constexpr auto kRunTime = std::chrono::seconds(5);
constexpr auto kMutatorLifetime = std::chrono::seconds(60); // a bound in case the test dies

// Every file of the tree holds a prefix of one endless pattern, whatever it grows or shrinks to,
// so a stored file of any size can be checked against what the tree could have held.
std::string PatternPrefix(std::size_t size) {
    constexpr std::uint32_t kPatternSeed = 251;
    return tarnvik_test::PatternBytes(size, kPatternSeed);
}

class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::size_t Below(std::size_t bound) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<std::size_t>(state_ % bound);
    }

  private:
    std::uint64_t state_;
};

// The changes, made with the plain system calls; each may fail when the path it picked has gone,
// which is as good a change as any.
class Mutator {
  public:
    Mutator(std::string root, std::uint64_t seed) : root_(std::move(root)), random_(seed) {}

    void MakeInitialTree() {
        for (int folder = 0; folder < 6; folder++) {
            tarnvik_test::MakeDirectory(FolderPath(folder));
        }
        for (int file = 0; file < 40; file++) {
            Grow(FilePath(file), 1 + random_.Below(20000));
        }
    }

    void ChangeOnce() {
        const int file = static_cast<int>(random_.Below(kFiles));
        const int other = static_cast<int>(random_.Below(kFiles));
        const int folder = static_cast<int>(random_.Below(kFolders));
        switch (random_.Below(8)) {
        case 0: // add or grow
        case 1:
            Grow(FilePath(file), random_.Below(40000));
            break;
        case 2:
            Shrink(FilePath(file), random_.Below(500));
            break;
        case 3:
            static_cast<void>(unlink(FilePath(file).c_str()));
            break;
        case 4:
            static_cast<void>(rename(FilePath(file).c_str(), FilePath(other).c_str()));
            break;
        case 5:
            static_cast<void>(mkdir(FolderPath(folder).c_str(), 0755));
            break;
        case 6: // a folder and everything in it goes, or moves
            if (random_.Below(2) == 0) {
                tarnvik_test::RemoveTree(FolderPath(folder));
            } else {
                static_cast<void>(
                    rename(FolderPath(folder).c_str(),
                           FolderPath(static_cast<int>(random_.Below(kFolders))).c_str()));
            }
            break;
        default: // a file turns into a folder
            if (unlink(FilePath(file).c_str()) == 0) {
                static_cast<void>(mkdir(FilePath(file).c_str(), 0755));
            }
            break;
        }
    }

  private:
    static constexpr int kFolders = 8;
    static constexpr int kFiles = 60;

    // Folders nest two deep: d0 to d3 in the root, d4 to d7 inside d0 to d3.
    std::string FolderPath(int folder) const {
        if (folder < 4) {
            return root_ + "/d" + std::to_string(folder);
        }
        return FolderPath(folder - 4) + "/d" + std::to_string(folder);
    }

    // Files lie in the root or in any folder, which may be missing at the moment.
    std::string FilePath(int file) const {
        const int place = file % (kFolders + 1);
        const std::string folder = place == kFolders ? root_ : FolderPath(place);
        return folder + "/f" + std::to_string(file);
    }

    // Extends the file to `size` with its pattern (or leaves it as it is when it is longer); a
    // missing file is created.
    static void Grow(const std::string& path, std::size_t size) {
        const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (descriptor < 0) {
            return;
        }
        struct stat status;
        if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
            static_cast<std::size_t>(status.st_size) < size) {
            const auto start = static_cast<std::size_t>(status.st_size);
            const std::string tail = PatternPrefix(size).substr(start);
            static_cast<void>(
                pwrite(descriptor, tail.data(), tail.size(), static_cast<off_t>(start)));
        }
        close(descriptor);
    }

    // Cuts the file to `size` when it is longer; truncate alone would also extend a shorter one
    // with zeros, which no file of the tree may hold.
    static void Shrink(const std::string& path, std::size_t size) {
        struct stat status;
        if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            static_cast<std::size_t>(status.st_size) > size) {
            static_cast<void>(truncate(path.c_str(), static_cast<off_t>(size)));
        }
    }

    std::string root_;
    Random random_;
};

// The lines a changing tree may end a run with, each naming a path of the tree; "" for any other.
std::string ChangingTreeError(const std::string& err) {
    struct Known {
        const char* pWhat;
        std::regex message;
    };
    static const Known kKnown[] = {
        {"the tree changed as it was packed",
         std::regex("error: File contents of tree appear to have changed "
                    "while creating file system image\\.\n")},
        {"a folder went, or a file became one",
         std::regex("error: Failed to open directory tree(/[^\n]+)?\n")},
        {"a file went", std::regex("\nerror: Failed to open tree/[^\n]+ for read\\.\n")},
        {"a file became a folder",
         std::regex("\nerror: Failed to determine file size of tree/[^\n]+\n")},
        {"a file shrank, or became a folder",
         std::regex("error: Failed to read [0-9]+ bytes from tree/[^\n]+\\.\n")},
        // Every file was gone when the tree was sized: an empty tree has no entry table to write.
        {"the tree held no file",
         std::regex("error: Failed to write file entries to file system image\\.\n")},
    };
    for (const Known& known : kKnown) {
        if (std::regex_match(err, known.message)) {
            return known.pWhat;
        }
    }
    return "";
}

// The image's files all hold a prefix of the pattern, as every file of the tree always did.
std::string CheckContents(const std::string& image) {
    for (const tarnvik_test::ImageFile& file : tarnvik_test::FilesOfImage(image)) {
        if (file.contents != PatternPrefix(file.contents.size())) {
            return file.name + " holds bytes no file of the tree held";
        }
    }
    return "";
}

TEST(ChangingTree, EveryRunEndsWithAVerifiedImageOrOneErrorLine) {
    const tarnvik_test::TempTree scratch;
    const std::string root = scratch.Root() + "/tree";
    tarnvik_test::MakeDirectory(root);
    tarnvik_test::MakeDirectory(scratch.Root() + "/out");
    Mutator initial(root, kSeed);
    initial.MakeInitialTree();

    const pid_t mutator = fork();
    ASSERT_GE(mutator, 0);
    if (mutator == 0) {
        Mutator changes(root, kSeed + 1);
        const auto end = std::chrono::steady_clock::now() + kMutatorLifetime;
        while (std::chrono::steady_clock::now() < end) {
            changes.ChangeOnce();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        _exit(0);
    }

    std::map<std::string, int> outcomes;
    int runs = 0;
    const auto end = std::chrono::steady_clock::now() + kRunTime;
    for (int run = 0; run < kMaxRuns && std::chrono::steady_clock::now() < end && !HasFailure();
         run++) {
        runs++;
        const tarnvik_test::RunResult result =
            tarnvik_test::RunTarnvik({"tree", "out/tree.img"}, scratch.Root(), 30);
        const std::string context = "run " + std::to_string(run) + ": exit status " +
                                    std::to_string(result.exitStatus) + ", signal " +
                                    std::to_string(result.signal) + "\nstderr: \"" +
                                    tarnvik_test::Printable(result.err) + "\"";
        ASSERT_FALSE(result.timedOut) << context;
        if (result.exitStatus == 0) {
            outcomes["a verified image"]++;
            EXPECT_EQ(result.err, "") << context;
            const std::string image = tarnvik_test::ReadWholeFile(scratch.Root() + "/out/tree.img");
            EXPECT_EQ(tarnvik_test::CheckFinishedImage(image), "") << context;
            EXPECT_EQ(CheckContents(image), "") << context;
            EXPECT_NE(result.out.find("    Total Image Size: " + std::to_string(image.size()) +
                                      " bytes\n"),
                      std::string::npos)
                << context;
        } else {
            EXPECT_EQ(result.exitStatus, 1) << context;
            const std::string what = ChangingTreeError(result.err);
            EXPECT_NE(what, "") << "not an error a changing tree can cause\n" << context;
            outcomes[what]++;
        }
    }
    kill(mutator, SIGKILL);
    waitpid(mutator, nullptr, 0);

    std::string summary;
    for (const auto& [outcome, count] : outcomes) {
        summary += "  " + std::to_string(count) + " x " + tarnvik_test::Printable(outcome) + "\n";
    }
    std::printf("%d runs against a changing tree:\n%s", runs, summary.c_str());
    RecordProperty("runs", runs);
}

} // namespace
