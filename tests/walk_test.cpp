// The two walks over the source tree: what the sizing pass counts, what the population pass stores,
// and what both do with trees that are too deep or that change between them.
#include "driver/run_steps.hpp"
#include "image/file_entry.hpp"
#include "support/captured_call.hpp"
#include "support/test_tree.hpp"
#include "walk/directory_walk.hpp"

#include <gtest/gtest.h>

#include <tarnvik/image_format.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

using tarnvik_test::CaptureOutput;
using tarnvik_test::ListingOrder;
using tarnvik_test::Output;
using tarnvik_test::RestrictedRun;
using tarnvik_test::RunWithoutPermissionOverride;
using tarnvik_test::TempTree;

namespace {

struct SizingResult {
    int status;
    std::uint32_t fileCount;
    std::uint32_t filenameSize;
    std::string err;
};

// Runs the sizing pass with both outputs preset to a value it must overwrite (or keep, on failure).
SizingResult RunSizingPass(const std::string& root) {
    SizingResult result{0, 0xDEAD, 0xBEEF, {}};
    const Output sizing = CaptureOutput([&] {
        return _CountFilesInDirectoryTree(root.c_str(), 0, &result.fileCount, &result.filenameSize);
    });
    result.status = sizing.status;
    result.err = sizing.err;
    return result;
}

// A build record sized by the sizing pass and allocated at exactly those sizes, released at the
// end.
class SizedBuild {
  public:
    explicit SizedBuild(const std::string& root) : root_(root) {
        build_.pRootSourceDirectory = root_.c_str();
        std::uint32_t fileCount = 0;
        std::uint32_t filenameSize = 0;
        EXPECT_EQ(_CountFilesInDirectoryTree(root_.c_str(), 0, &fileCount, &filenameSize), 0);
        build_.FileEntryCount = fileCount;
        build_.FilenameBufferSize = filenameSize;
        EXPECT_EQ(AllocateFileSystemBuild(&build_), 0);
    }
    ~SizedBuild() { _FreeFileSystemBuild(&build_); }
    SizedBuild(const SizedBuild&) = delete;
    SizedBuild& operator=(const SizedBuild&) = delete;

    FileSystemBuild* Get() { return &build_; }
    std::string FilenameArea() const {
        return std::string(build_.pFilenameBuffer, build_.FilenameBufferUsed);
    }

  private:
    std::string root_;
    FileSystemBuild build_{};
};

// What the step under test returned and printed.
using PopulationResult = Output;

PopulationResult RunPopulationPass(FileSystemBuild* pBuild) {
    return CaptureOutput([&] {
        return _PopulateEntriesFromDirectoryTree(pBuild, pBuild->pRootSourceDirectory, "");
    });
}

std::string ChangedTreeMessage(const std::string& root) {
    return "error: File contents of " + root +
           " appear to have changed while creating file system image.\n";
}

// Makes folders below the tree's root so that the path handed to the deepest one, root included,
// is exactly `length` characters long; returns that path relative to the root.
std::string NestedDirectoryOfPathLength(const TempTree& tree, std::size_t length) {
    std::string relative;
    std::size_t pathLength = tree.Root().size();
    while (pathLength < length) {
        const std::size_t left = length - pathLength - 1; // the "/" before the next component
        // Leave room for at least one more component of two characters when this is not the last.
        const std::size_t component = left <= 200 ? left : (left - 100 > 200 ? 200 : left - 100);
        relative += (relative.empty() ? "" : "/") + std::string(component, 'd');
        pathLength += component + 1;
    }
    tree.MakeDirectory(relative);
    return relative;
}

} // namespace

struct TreeCase {
    const char* description;
    std::function<void(const TempTree&)> make;
    std::uint32_t fileCount;
    std::uint32_t filenameSize;
};

// A case is shown by its name, in test output and in the test's name that ctest lists; the bytes of
// its function object would change from build to build.
void PrintTo(const TreeCase& treeCase, std::ostream* pOut) {
    *pOut << treeCase.description;
}

class SizingPassTotals : public testing::TestWithParam<TreeCase> {};

TEST_P(SizingPassTotals, CountEveryFileAndItsNameBytes) {
    const TempTree tree;
    GetParam().make(tree);
    for (const std::string& root : {tree.Root(), tree.Root() + "/"}) {
        const SizingResult result = RunSizingPass(root);
        EXPECT_EQ(result.status, 0) << root;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.fileCount, GetParam().fileCount) << root;
        EXPECT_EQ(result.filenameSize, GetParam().filenameSize) << root;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Trees, SizingPassTotals,
    testing::Values(TreeCase{"EmptyRoot", [](const TempTree&) {}, 0, 0},
                    TreeCase{"FileAndSubdirectoryFile",
                             [](const TempTree& root) {
                                 root.WriteFile("a.txt", "A");
                                 root.WriteFile("sub/b.txt", "BB");
                             },
                             2, 16},
                    TreeCase{"EmptySubdirectoriesAddNothing",
                             [](const TempTree& root) {
                                 root.MakeDirectory("e1");
                                 root.MakeDirectory("e2/e3/e4");
                             },
                             0, 0},
                    TreeCase{"HiddenFilesAndDotNamedDirectories",
                             [](const TempTree& root) {
                                 root.WriteFile(".hidden", "");
                                 root.WriteFile(".x/f", "1");
                                 root.WriteFile(".../g", "2");
                                 root.WriteFile("..y/h", "3");
                             },
                             // .hidden 8, .x/f 5, .../g 6, ..y/h 6
                             4, 25},
                    TreeCase{"EmptyFilesCount",
                             [](const TempTree& root) {
                                 root.WriteFile("z", "");
                                 root.WriteFile("deep/er/still/z", "");
                             },
                             2, 2 + 16},
                    TreeCase{"DanglingSymlinkCountsAsFile",
                             [](const TempTree& root) {
                                 ASSERT_EQ(symlink("missing-target", root.Path("link").c_str()), 0);
                             },
                             1, 5},
                    TreeCase{"SymlinkToDirectoryIsWalked",
                             [](const TempTree& root) {
                                 root.WriteFile("real/f", "1");
                                 ASSERT_EQ(symlink("real", root.Path("alias").c_str()), 0);
                             },
                             // real/f 7, alias/f 8
                             2, 15},
                    TreeCase{"LinksToLinksAreFollowedToTheEnd",
                             [](const TempTree& root) {
                                 root.WriteFile("real/f", "1");
                                 ASSERT_EQ(symlink("real", root.Path("alias").c_str()), 0);
                                 ASSERT_EQ(symlink("alias", root.Path("again").c_str()), 0);
                                 ASSERT_EQ(symlink("real/f", root.Path("file-link").c_str()), 0);
                             },
                             // real/f 7, alias/f 8, again/f 8, file-link 10
                             4, 33},
                    TreeCase{"FifoIsAFile",
                             [](const TempTree& root) {
                                 ASSERT_EQ(mkfifo(root.Path("fifo").c_str(), 0600), 0);
                                 ASSERT_EQ(symlink("fifo", root.Path("to-fifo").c_str()), 0);
                             },
                             // fifo 5, to-fifo 8
                             2, 13}),
    [](const testing::TestParamInfo<TreeCase>& paramInfo) { return paramInfo.param.description; });

TEST(SizingPass, FailsOnARootThatCannotBeOpenedAndLeavesItsOutputs) {
    const TempTree tree;
    tree.WriteFile("plain-file", "x");
    for (const std::string& root : {tree.Path("missing"), tree.Path("plain-file"), std::string()}) {
        const SizingResult result = RunSizingPass(root);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "error: Failed to open directory " + root + "\n");
        EXPECT_EQ(result.fileCount, 0xDEADu);
        EXPECT_EQ(result.filenameSize, 0xBEEFu);
    }
}

TEST(SizingPass, FailsWithTheFullPathOfASubdirectoryThatCannotBeOpened) {
    const TempTree tree;
    tree.WriteFile("locked/f", "x");
    ASSERT_EQ(chmod(tree.Path("locked").c_str(), 0), 0);
    // Root would open the locked folder anyway, so the pass runs where that override is given up.
    const RestrictedRun child = RunWithoutPermissionOverride([&tree] {
        std::uint32_t fileCount = 0;
        std::uint32_t filenameSize = 0;
        return _CountFilesInDirectoryTree(tree.Root().c_str(), 0, &fileCount, &filenameSize);
    });
    chmod(tree.Path("locked").c_str(), 0755);
    if (!child.notRunBecause.empty()) {
        GTEST_SKIP() << "the permission override cannot be given up here: " << child.notRunBecause;
    }
    EXPECT_EQ(child.result.exitStatus, 1) << "signal " << child.result.signal;
    EXPECT_EQ(child.result.err, "error: Failed to open directory " + tree.Path("locked") + "\n");
}

// A folder that can be listed but not searched lists its entries' names, but no status query on
// any of them succeeds: every entry reads as a file, "." and ".." and its subfolders included, as
// the listing's own entry types must not change.
TEST(SizingPass, CountsEveryEntryOfAFolderItCannotSearchAsAFile) {
    const TempTree tree;
    tree.WriteFile("listable/f", "x");
    tree.WriteFile("listable/sub/g", "y");
    ASSERT_EQ(chmod(tree.Path("listable").c_str(), 0444), 0);
    const RestrictedRun child = RunWithoutPermissionOverride([&tree] {
        std::uint32_t fileCount = 0;
        std::uint32_t filenameSize = 0;
        const int status =
            _CountFilesInDirectoryTree(tree.Root().c_str(), 0, &fileCount, &filenameSize);
        std::printf("%u %u", fileCount, filenameSize);
        return status;
    });
    chmod(tree.Path("listable").c_str(), 0755);
    if (!child.notRunBecause.empty()) {
        GTEST_SKIP() << "the permission override cannot be given up here: " << child.notRunBecause;
    }
    EXPECT_EQ(child.result.exitStatus, 0) << child.result.err;
    // listable/. 11, listable/.. 12, listable/f 11, listable/sub 13
    EXPECT_EQ(child.result.out, "4 47");
}

// The walk tests run twice (tests/CMakeLists.txt): on listings as the file system gives them, and
// with the fault shim hiding every entry's type, as a file system that reports none lists them.
// Each run must be the one it is named for, or one of the two ways of classifying goes untested.
TEST(EntryTypes, AreHiddenInTheRunThatHidesThemOnly) {
    const TempTree tree;
    tree.WriteFile("file", "x");
    DIR* pListing = opendir(tree.Root().c_str());
    ASSERT_NE(pListing, nullptr);
    unsigned char type = DT_UNKNOWN;
    while (const dirent* pEntry = readdir(pListing)) {
        if (std::strcmp(pEntry->d_name, "file") == 0) {
            type = pEntry->d_type;
        }
    }
    closedir(pListing);
    if (std::getenv("TARNVIK_FAULT_HIDE_ENTRY_TYPES") != nullptr) {
        EXPECT_EQ(type, DT_UNKNOWN);
    } else if (type == DT_UNKNOWN) {
        GTEST_SKIP() << "this file system reports no entry types: the walks classify every entry "
                        "by its status query here";
    } else {
        EXPECT_EQ(type, DT_REG);
    }
}

// The path handed to a subdirectory may be 511 characters long, not 512; both passes agree.
TEST(WalkPathLimit, AcceptsAChildPathOf511AndRefuses512) {
    for (const std::size_t length : {std::size_t{511}, std::size_t{512}}) {
        const TempTree tree;
        const std::string deepest = NestedDirectoryOfPathLength(tree, length);
        ASSERT_EQ(tree.Path(deepest).size(), length);
        // A file below the deepest directory has a longer path still, which files may have.
        tree.WriteFile(deepest + "/" + std::string(100, 'f'), "x");

        const SizingResult sizing = RunSizingPass(tree.Root());
        if (length == 511) {
            EXPECT_EQ(sizing.status, 0);
            EXPECT_EQ(sizing.fileCount, 1u);
            SizedBuild build(tree.Root());
            EXPECT_EQ(RunPopulationPass(build.Get()).status, 0);
            EXPECT_EQ(build.FilenameArea(), deepest + "/" + std::string(100, 'f') + '\0');
        } else {
            const std::size_t slash = tree.Path(deepest).rfind('/');
            const std::string expected = "error: " + tree.Path(deepest).substr(0, slash) + "/" +
                                         tree.Path(deepest).substr(slash + 1) +
                                         " pathname is too long.\n";
            EXPECT_EQ(sizing.status, 1);
            EXPECT_EQ(sizing.err, expected);

            FileSystemBuild build{};
            build.pRootSourceDirectory = tree.Root().c_str();
            EXPECT_EQ(RunPopulationPass(&build).err, expected);
        }
    }
}

TEST(WalkLimits, ImageHeadMustFitSigned32BitPositions) {
    // 12 + 12 * N + S may reach 2^31 - 1 and not go past it.
    EXPECT_TRUE(ImageHeadFits(0, 0));
    EXPECT_TRUE(ImageHeadFits(1, 0x7FFFFFFF - 24));
    EXPECT_FALSE(ImageHeadFits(1, 0x7FFFFFFF - 23));
    EXPECT_TRUE(ImageHeadFits((0x7FFFFFFFull - 12) / 12, 0));
    EXPECT_FALSE(ImageHeadFits((0x7FFFFFFFull - 12) / 12 + 1, 0));
    // Counts that would wrap 32 bits when multiplied are refused, not wrapped.
    EXPECT_FALSE(ImageHeadFits(0x15555556, 0));
    EXPECT_FALSE(ImageHeadFits(0, 0xFFFFFFFFull));
    EXPECT_FALSE(ImageHeadFits(0xFFFFFFFFFFull, 0xFFFFFFFFFFull));
}

// A root holding the directory img (with a.png) and the file index.htm.
TEST(PopulationPass, FillsEntriesAndNamesInWalkOrder) {
    const TempTree tree;
    tree.WriteFile("img/a.png", "png");
    tree.WriteFile("index.htm", "<html>");
    SizedBuild build(tree.Root());
    FileSystemBuild* pBuild = build.Get();
    ASSERT_EQ(pBuild->FileEntryCount, 2u);
    ASSERT_EQ(pBuild->FilenameBufferSize, 20u);
    ASSERT_EQ(pBuild->FilenameImageOffset, 36u);

    const PopulationResult result = RunPopulationPass(pBuild);
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");

    const bool imgFirst = ListingOrder(tree.Root()).front() == "img";
    const std::string expectedArea = imgFirst ? std::string("img/a.png\0index.htm\0", 20)
                                              : std::string("index.htm\0img/a.png\0", 20);
    EXPECT_EQ(build.FilenameArea(), expectedArea);
    EXPECT_EQ(pBuild->pFileEntries[0].FilenameOffset, 36u);
    EXPECT_EQ(pBuild->pFileEntries[1].FilenameOffset, 46u);
    for (std::uint32_t i = 0; i < 2; i++) {
        EXPECT_EQ(pBuild->pFileEntries[i].FileBinaryOffset, 0xFFFFFFFFu);
        EXPECT_EQ(pBuild->pFileEntries[i].FileBinarySize, 0u);
    }
    EXPECT_EQ(pBuild->FileEntriesLeft, 0u);
    EXPECT_EQ(pBuild->FilenameBufferUsed, 20u);
    EXPECT_EQ(pBuild->pCurrFilename, pBuild->pFilenameBuffer + 20);
    EXPECT_EQ(pBuild->pCurrFileEntry, pBuild->pFileEntries + 2);
    EXPECT_EQ(CheckEveryEntryFilled(pBuild), 0);
}

// Every listing of a walk reads into one shared buffer, a folder's unread entries kept while the
// folders below it read after them, each level promised only a little room once the levels above
// have taken theirs. A deep chain of folders whose listings together are several times that buffer
// must still give every file exactly once, whatever place each folder's subfolder has in its
// listing.
TEST(PopulationPass, StoresEveryFileOfADeepTreeOfLongListingsOnce) {
    const TempTree tree;
    constexpr int kLevels = 100;
    constexpr int kFilesPerLevel = 120;
    std::vector<std::string> expected;
    std::string folder;
    for (int level = 0; level < kLevels; level++) {
        folder += "d/";
        tree.MakeDirectory(folder);
        for (int index = 0; index < kFilesPerLevel; index++) {
            char name[160];
            std::snprintf(name, sizeof(name), "f%03d%s", index, std::string(100, 'x').c_str());
            tree.WriteFile(folder + name, "");
            expected.push_back(folder + name);
        }
    }
    SizedBuild build(tree.Root());
    ASSERT_EQ(build.Get()->FileEntryCount, expected.size());
    const PopulationResult result = RunPopulationPass(build.Get());
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(CheckEveryEntryFilled(build.Get()), 0);

    std::vector<std::string> stored;
    const std::string area = build.FilenameArea();
    for (std::size_t start = 0; start < area.size(); start = area.find('\0', start) + 1) {
        stored.emplace_back(area.c_str() + start);
    }
    std::sort(stored.begin(), stored.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(stored == expected)
        << stored.size() << " names stored, " << expected.size() << " expected";
}

TEST(PopulationPass, KeepsNameBytesAndCaseAndTellsEqualNamesApartByFolder) {
    const TempTree tree;
    tree.WriteFile("a/x.txt", "1");
    tree.WriteFile("b/x.txt", "2");
    tree.WriteFile("MiXeD", "3");
    tree.WriteFile("caf\xC3\xA9", "4");
    SizedBuild build(tree.Root());
    ASSERT_EQ(RunPopulationPass(build.Get()).status, 0);

    std::vector<std::string> names;
    const std::string area = build.FilenameArea();
    for (std::size_t at = 0; at < area.size(); at = area.find('\0', at) + 1) {
        names.emplace_back(area.c_str() + at);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"MiXeD", "a/x.txt", "b/x.txt", "caf\xC3\xA9"}));
}

TEST(PopulationPass, EmptyTreeFillsNothing) {
    const TempTree tree;
    tree.MakeDirectory("only/empty/folders");
    SizedBuild build(tree.Root());
    EXPECT_EQ(build.Get()->FilenameImageOffset, 12u);
    EXPECT_EQ(RunPopulationPass(build.Get()).status, 0);
    EXPECT_EQ(build.Get()->FileEntriesLeft, 0u);
    EXPECT_EQ(build.Get()->FilenameBufferUsed, 0u);
}

TEST(PopulationPass, RefusesAnImageDirectoryNameOver511Characters) {
    const TempTree tree;
    tree.MakeDirectory("sub");
    FileSystemBuild build{};
    build.pRootSourceDirectory = tree.Root().c_str();
    const std::string prefix(508, 'p');
    const Output population = CaptureOutput([&] {
        return _PopulateEntriesFromDirectoryTree(&build, tree.Root().c_str(), prefix.c_str());
    });
    EXPECT_EQ(population.status, 1);
    EXPECT_EQ(population.err, "error: " + prefix + "sub/ pathname is too long.\n");
}

// A tree changed between the two passes: the sizes measured by the first no longer hold.
struct TreeChange {
    const char* description;
    std::function<void(const TempTree&)> change;
    bool reportedByPopulationPass; // otherwise by the completeness check after it
};

void PrintTo(const TreeChange& treeChange, std::ostream* pOut) {
    *pOut << treeChange.description;
}

class ChangedTree : public testing::TestWithParam<TreeChange> {};

TEST_P(ChangedTree, StopsTheRunWithTheChangedTreeMessage) {
    const TempTree tree;
    tree.WriteFile("first", "1");
    tree.WriteFile("dir/second", "2");
    SizedBuild build(tree.Root());
    GetParam().change(tree);

    const PopulationResult result = RunPopulationPass(build.Get());
    if (GetParam().reportedByPopulationPass) {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, ChangedTreeMessage(tree.Root()));
    } else {
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        const Output check = CaptureOutput([&] { return CheckEveryEntryFilled(build.Get()); });
        EXPECT_EQ(check.status, 1);
        EXPECT_EQ(check.err, ChangedTreeMessage(tree.Root()));
    }
    // Neither buffer was written past its end.
    EXPECT_LE(build.Get()->FilenameBufferUsed, build.Get()->FilenameBufferSize);
    EXPECT_LE(build.Get()->pCurrFileEntry, build.Get()->pFileEntries + 2);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedTree,
    testing::Values(
        TreeChange{"FileAdded", [](const TempTree& root) { root.WriteFile("third", "3"); }, true},
        TreeChange{"NameGrown",
                   [](const TempTree& root) { root.Rename("first", "first-but-longer"); }, true},
        TreeChange{"FileRemoved", [](const TempTree& root) { root.Remove("dir/second"); }, false},
        TreeChange{"NameShrunk", [](const TempTree& root) { root.Rename("first", "f"); }, false}),
    [](const testing::TestParamInfo<TreeChange>& paramInfo) {
        return paramInfo.param.description;
    });

TEST(WalkAssertions, NullPointersAbortWithAReport) {
    std::uint32_t count = 0;
    EXPECT_DEATH(_CountFilesInDirectoryTree(nullptr, 0, &count, &count),
                 "Assertion failed: pDirectoryName && pFileCount && pFilenameSize, file "
                 "src/walk/directory_walk.cpp, line [0-9]+, program .*walk_test");
    EXPECT_DEATH(_PopulateEntriesFromDirectoryTree(nullptr, ".", ""),
                 "Assertion failed: pFileSystemBuild && pDirectoryName && pImageDirectoryName");
}
