// The built program, run as a build script runs it: its output, its exit status and its image.
#include "support/test_tree.hpp"

#include <tarnvik/image_format.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using tarnvik_test::kBanner;
using tarnvik_test::kUsage;
using tarnvik_test::PatternBytes;
using tarnvik_test::ReadEntryTable;
using tarnvik_test::ReadWholeFile;
using tarnvik_test::RunResult;
using tarnvik_test::RunTarnvik;
using tarnvik_test::StoredEntry;
using tarnvik_test::TempTree;

namespace {

const char kArgumentError[] =
    "error: Must specify both RootSourceDirectory and OutputBinaryFilename on command line.\n";

std::string EnumeratingLine(const std::string& root) {
    return "Enumerating the contents of the " + root +
           " directory to be placed in the file system image...\n";
}

// Every file of the image, read back by name, must hold exactly `expected`.
void ExpectImageHolds(const std::string& image,
                      const std::vector<std::pair<std::string, std::string>>& expected) {
    const std::vector<StoredEntry> entries = ReadEntryTable(image);
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < entries.size(); i++) {
        EXPECT_EQ(entries[i].name, expected[i].first);
        ASSERT_LE(std::uint64_t{entries[i].binaryOffset} + entries[i].binarySize, image.size());
        EXPECT_TRUE(
            image.compare(entries[i].binaryOffset, entries[i].binarySize, expected[i].second) == 0)
            << entries[i].name;
    }
}

int CountLines(const std::string& text) {
    int lines = 0;
    for (const char c : text) {
        lines += c == '\n';
    }
    return lines;
}

} // namespace

TEST(CommandLine, MissingArgumentsPrintTheErrorAndTheUsageTextOnly) {
    for (const auto& arguments :
         {std::vector<std::string>{}, std::vector<std::string>{"some-root"}}) {
        const RunResult run = RunTarnvik(arguments);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.out, std::string(kBanner) + kUsage);
        EXPECT_EQ(run.err, kArgumentError);
    }
}

TEST(CommandLine, ArgumentsAfterTheSecondAreIgnored) {
    const TempTree tree;
    tree.WriteFile("src/f", "data");
    const RunResult run = RunTarnvik({"src", "out.img", "ignored", "*.c"}, tree.Root());
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    ExpectImageHolds(ReadWholeFile(tree.Path("out.img")), {{"f", "data"}});
}

TEST(Run, PacksTheExampleSiteWithEveryProgressLine) {
    const TempTree tree;
    const std::string output = tree.Path("site.img");
    const std::string root = std::string(TARNVIK_SOURCE_DIR) + "/examples/site";
    const RunResult run =
        RunTarnvik({"site", output}, std::string(TARNVIK_SOURCE_DIR) + "/examples");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");

    const std::vector<std::pair<std::string, std::string>> files = {
        {".version", ReadWholeFile(root + "/.version")},
        {"app.js", ReadWholeFile(root + "/app.js")},
        {"app.js.gz", ReadWholeFile(root + "/app.js.gz")},
        {"empty.txt", ""},
        {"img/led-on.png", ReadWholeFile(root + "/img/led-on.png")},
        {"img/logo.png", ReadWholeFile(root + "/img/logo.png")},
        {"index.htm", ReadWholeFile(root + "/index.htm")},
        {"style.css", ReadWholeFile(root + "/style.css")},
    };
    std::uint32_t nameBytes = 0;
    std::size_t total = 12 + 12 * files.size();
    for (const auto& file : files) {
        nameBytes += static_cast<std::uint32_t>(file.first.size() + 1);
        total += file.first.size() + 1 + file.second.size();
    }
    std::string expected = std::string(kBanner) + EnumeratingLine("site") +
                           "Creating file system image in " + output +
                           "...\n"
                           "    Adding header (12 bytes) to file system image.\n"
                           "    Adding file entry descriptors (96 bytes) to file system image.\n"
                           "    Adding filenames (" +
                           std::to_string(nameBytes) +
                           " bytes) to file system image.\n"
                           "    Adding 8 entries to file system image.\n";
    for (const auto& file : files) {
        expected += "        site/" + file.first + " -> " + file.first + " (" +
                    std::to_string(file.second.size()) + " bytes)\n";
    }
    expected += "    Total Image Size: " + std::to_string(total) + " bytes\n";
    EXPECT_EQ(run.out, expected);

    const std::string image = ReadWholeFile(output);
    EXPECT_EQ(image.size(), total);
    ExpectImageHolds(image, files);
}

struct BadRoot {
    const char* description;
    std::string root;
};

TEST(Run, ARootThatCannotBeOpenedFailsAndLeavesAnExistingImageAlone) {
    const TempTree tree;
    tree.WriteFile("a-file", "not a directory");
    tree.WriteFile("previous.img", "an earlier image");
    for (const BadRoot& bad :
         {BadRoot{"missing", "missing"}, BadRoot{"a file", "a-file"}, BadRoot{"empty path", ""}}) {
        const RunResult run = RunTarnvik({bad.root, "previous.img"}, tree.Root());
        EXPECT_EQ(run.exitStatus, 1) << bad.description;
        EXPECT_EQ(run.out, std::string(kBanner) + EnumeratingLine(bad.root)) << bad.description;
        EXPECT_EQ(run.err, "error: Failed to open directory " + bad.root + "\n") << bad.description;
        EXPECT_EQ(ReadWholeFile(tree.Path("previous.img")), "an earlier image");
    }
}

TEST(Run, AnEmptyTreeFailsWithTheEntryTableMessageAndLeavesTheHeader) {
    const TempTree tree;
    tree.MakeDirectory("src/no/files");
    const RunResult run = RunTarnvik({"src", "e.img"}, tree.Root());
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "error: Failed to write file entries to file system image.\n");
    EXPECT_EQ(ReadWholeFile(tree.Path("e.img")), std::string("Vantorin\0\0\0\0", 12));
}

TEST(Run, AnExistingImageIsTruncatedAndRewritten) {
    const TempTree tree;
    tree.WriteFile("src/f", "new");
    tree.WriteFile("out.img", std::string(5000, 'o'));
    const RunResult run = RunTarnvik({"src", "out.img"}, tree.Root());
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    const std::string image = ReadWholeFile(tree.Path("out.img"));
    EXPECT_EQ(image.size(), 12u + 12 + 2 + 3);
    ExpectImageHolds(image, {{"f", "new"}});
}

TEST(Run, AnOutputFolderThatDoesNotExistIsReported) {
    const TempTree tree;
    tree.WriteFile("src/f", "x");
    const RunResult run = RunTarnvik({"src", "nowhere/out.img"}, tree.Root());
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "Failed to open nowhere/out.img for writing of the file system image.\n");
    EXPECT_EQ(run.out.find("Adding header"), std::string::npos);
}

TEST(Run, ADanglingSymlinkIsAFileThatCannotBeOpened) {
    const TempTree tree;
    tree.WriteFile("src/a", "a");
    ASSERT_EQ(symlink("gone", tree.Path("src/link").c_str()), 0);
    const RunResult run = RunTarnvik({"src", "out.img"}, tree.Root());
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "\nerror: Failed to open src/link for read.\n");
    EXPECT_NE(run.out.find("        src/link -> link "), std::string::npos);
}

// Child paths of 511 characters are walked and 512 refused, with the root as typed.
TEST(Run, ChildPathLimitIs511Characters) {
    for (const std::size_t length : {std::size_t{511}, std::size_t{512}}) {
        const TempTree tree;
        // "r/" + 200 + "/" + 200 + "/" + rest: the path handed to the deepest folder is `length`.
        const std::string first(200, 'a');
        const std::string second = std::string(200, 'b') + "/" + std::string(length - 404, 'c');
        tree.WriteFile("r/" + first + "/" + second + "/file", "deep");
        ASSERT_EQ(("r/" + first + "/" + second).size(), length);

        const RunResult run = RunTarnvik({"r", "out.img"}, tree.Root());
        if (length == 511) {
            EXPECT_EQ(run.exitStatus, 0) << run.err;
            ExpectImageHolds(ReadWholeFile(tree.Path("out.img")),
                             {{first + "/" + second + "/file", "deep"}});
        } else {
            EXPECT_EQ(run.exitStatus, 1);
            EXPECT_EQ(run.err, "error: r/" + first + "/" + second + " pathname is too long.\n");
            EXPECT_EQ(access(tree.Path("out.img").c_str(), F_OK), -1);
        }
    }
}

TEST(Run, AFiftyMegabyteFileIsCopiedExactly) {
    const TempTree tree;
    const std::string big = PatternBytes(50u << 20, 7);
    tree.WriteFile("src/big.bin", big);
    tree.WriteFile("src/small.txt", "small");
    const RunResult run = RunTarnvik({"src", "out.img"}, tree.Root());
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.out.find("src/big.bin -> big.bin (52428800 bytes)\n"), std::string::npos);
    ExpectImageHolds(ReadWholeFile(tree.Path("out.img")),
                     {{"big.bin", big}, {"small.txt", "small"}});
}

// The joined source path has no length limit of its own: a long root and a long name still name
// the file itself, never a shortened path. Folders are bound to 511 characters, the root is not.
TEST(MendedFaults, SourcePathsOver1024CharactersAreNeitherOverflowedNorCut) {
    const TempTree tree;
    const std::string name(250, 'n');
    tree.WriteFile("src/" + name, "far away");
    std::string root = "src";
    while (root.size() < 900) {
        root = "./" + root;
    }
    const RunResult run = RunTarnvik({root, "out.img"}, tree.Root());
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const std::string& imageName = name;
    ASSERT_GT((root + "/" + imageName).size(), 1024u);
    EXPECT_NE(
        run.out.find("        " + root + "/" + imageName + " -> " + imageName + " (8 bytes)\n"),
        std::string::npos);
    ExpectImageHolds(ReadWholeFile(tree.Path("out.img")), {{imageName, "far away"}});
}

TEST(MendedFaults, AFullDiskEndsWithOneErrorNamingTheImage) {
    const TempTree tree;
    tree.WriteFile("src/a", "aaaa");
    tree.WriteFile("src/b", std::string(100000, 'b'));
    for (const char* pRoot : {"src", "src/../src"}) {
        const RunResult run = RunTarnvik({pRoot, "/dev/full"}, tree.Root());
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(CountLines(run.err), 1) << run.err;
        EXPECT_EQ(run.err.rfind("error: ", 0), 0u) << run.err;
        EXPECT_EQ(run.out.find("Total Image Size"), std::string::npos);
    }
    // Small enough to be buffered whole: only the final flush meets the full disk.
    tree.Remove("src/b");
    const RunResult run = RunTarnvik({"src", "/dev/full"}, tree.Root());
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "error: Failed to write file system image /dev/full.\n");
}

TEST(MendedFaults, AFifoInTheTreeFailsInsteadOfHanging) {
    const TempTree tree;
    tree.WriteFile("src/a", "a");
    ASSERT_EQ(mkfifo(tree.Path("src/fifo").c_str(), 0600), 0);
    const RunResult run = RunTarnvik({"src", "out.img"}, tree.Root(), 20);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "\nerror: Failed to determine file size of src/fifo\n");
}

TEST(MendedFaults, AFileOver2GiBCannotBeSized) {
    const TempTree tree;
    tree.WriteFile("src/huge", "");
    ASSERT_EQ(truncate(tree.Path("src/huge").c_str(), 0x80000000LL), 0); // sparse
    const RunResult run = RunTarnvik({"src", "out.img"}, tree.Root());
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "\nerror: Failed to determine file size of src/huge\n");
}

// Every position an image records must stay below 2^31, the end of the image included, whether or
// not an entry follows the last bytes. The fault shim adds a bias to the positions the program
// tells of its image, so that a small tree stands for one that reaches the limit.
struct ImageEndCase {
    const char* pWhat;
    std::int64_t imageEnd; // where the image would end
    bool laterEmptyEntry;  // an empty file that sorts after the last bytes
    int exitStatus;
    const char* pError;
};

TEST(Run, HoldsTheImageEndToTheLimitOfEveryPosition) {
    const ImageEndCase cases[] = {
        {"ends at 2^31 - 1", 0x7FFFFFFF, false, 0, ""},
        {"ends at 2^31", 0x80000000LL, false, 1,
         "error: Failed to determine current file location.\n"},
        {"ends at 2^31 - 1, then an empty file", 0x7FFFFFFF, true, 0, ""},
        {"ends at 2^31, then an empty file", 0x80000000LL, true, 1,
         "\nerror: Failed to determine current file location.\n"},
    };
    for (const ImageEndCase& testCase : cases) {
        SCOPED_TRACE(testCase.pWhat);
        const TempTree tree;
        tree.WriteFile("src/a", PatternBytes(1000, 3));
        if (testCase.laterEmptyEntry) {
            tree.WriteFile("src/z", "");
        }
        const RunResult clean = RunTarnvik({"src", "clean.img"}, tree.Root());
        ASSERT_EQ(clean.exitStatus, 0) << clean.err;
        const std::int64_t cleanSize =
            static_cast<std::int64_t>(ReadWholeFile(tree.Path("clean.img")).size());

        tarnvik_test::RunRequest request;
        request.arguments = {TARNVIK_PROGRAM, "src", "biased.img"};
        request.environment = {std::string("LD_PRELOAD=") + TARNVIK_FAULT_SHIM,
                               std::string("TARNVIK_FAULT_TARGET=") + TARNVIK_PROGRAM,
                               "TARNVIK_FAULT_POSITION_BIAS=" +
                                   std::to_string(testCase.imageEnd - cleanSize)};
        request.workingDirectory = tree.Root();
        const RunResult run = tarnvik_test::RunProgram(request);
        EXPECT_EQ(run.exitStatus, testCase.exitStatus);
        EXPECT_EQ(run.err, testCase.pError);
        const std::string total =
            "    Total Image Size: " + std::to_string(testCase.imageEnd) + " bytes\n";
        if (testCase.exitStatus == 0) {
            EXPECT_EQ(run.out.substr(run.out.size() - std::min(run.out.size(), total.size())),
                      total);
        } else {
            EXPECT_EQ(run.out.find("Total Image Size"), std::string::npos);
        }
    }
}

// The same limit met for real: one sparse file whose image would end exactly at 2^31. It writes
// 2 GiB of image before it fails.
TEST(Run, RefusesARealImageThatWouldEndAt2GiB) {
    const TempTree tree;
    tree.WriteFile("src/a", "");
    const off_t size = 0x80000000LL - (12 + 12 + 2);          // header, one entry, "a" and its NUL
    ASSERT_EQ(truncate(tree.Path("src/a").c_str(), size), 0); // sparse: no disk used
    const RunResult run = RunTarnvik({"src", "big.img"}, tree.Root(), 300);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "error: Failed to determine current file location.\n");
    EXPECT_NE(run.out.find("src/a -> a (2147483622 bytes)\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Total Image Size"), std::string::npos);
}

// What one run left: its output, its error line, its exit status and its image.
struct RunAndImage {
    RunResult run;
    std::string image;
};

// Packs src into out.img in the tree's folder, with the fault shim preloaded and set up by
// `settings` ("NAME=value" entries) when there are any.
RunAndImage PackWithShim(const TempTree& tree, const std::vector<std::string>& settings) {
    tarnvik_test::RunRequest request;
    request.arguments = {TARNVIK_PROGRAM, "src", "out.img"};
    if (!settings.empty()) {
        request.environment = {std::string("LD_PRELOAD=") + TARNVIK_FAULT_SHIM,
                               std::string("TARNVIK_FAULT_TARGET=") + TARNVIK_PROGRAM};
        request.environment.insert(request.environment.end(), settings.begin(), settings.end());
    }
    request.workingDirectory = tree.Root();
    request.timeoutSeconds = 20;
    RunAndImage result{tarnvik_test::RunProgram(request), {}};
    result.image = ReadWholeFile(tree.Path("out.img"));
    std::remove(tree.Path("out.img").c_str());
    return result;
}

void ExpectSameRun(const RunAndImage& first, const RunAndImage& second) {
    EXPECT_EQ(first.run.exitStatus, second.run.exitStatus);
    EXPECT_EQ(first.run.out, second.run.out);
    EXPECT_EQ(first.run.err, second.run.err);
    EXPECT_TRUE(first.image == second.image) << "the images differ";
}

// The listing's entry types spare the status query of every entry that is neither a folder nor a
// link; on a file system that reports no types, which the fault shim stands in for, every entry is
// queried. Either way the run is the same, for every kind of entry a tree can hold.
struct EntryKindCase {
    const char* pWhat;
    std::function<void(const TempTree&)> make;
    const char* pError; // "" for a run that succeeds
};

TEST(Run, IsTheSameWhetherOrNotTheListingReportsEntryTypes) {
    const EntryKindCase cases[] = {
        {"files, an empty file and nested folders",
         [](const TempTree& t) {
             t.WriteFile("src/a", "a");
             t.WriteFile("src/empty", "");
             t.WriteFile("src/sub/b", PatternBytes(5000, 1));
             t.WriteFile("src/sub/deeper/c", "c");
             t.MakeDirectory("src/sub/empty-folder");
         },
         ""},
        {"links to a file, to a folder and to a link to a folder",
         [](const TempTree& t) {
             t.WriteFile("src/real/f", "f");
             ASSERT_EQ(symlink("real", t.Path("src/alias").c_str()), 0);
             ASSERT_EQ(symlink("alias", t.Path("src/again").c_str()), 0);
             ASSERT_EQ(symlink("real/f", t.Path("src/file-link").c_str()), 0);
         },
         ""},
        {"a dangling link",
         [](const TempTree& t) {
             t.WriteFile("src/a", "a");
             ASSERT_EQ(symlink("missing", t.Path("src/dangling").c_str()), 0);
         },
         "\nerror: Failed to open src/dangling for read.\n"},
        {"a FIFO",
         [](const TempTree& t) {
             t.WriteFile("src/a", "a");
             ASSERT_EQ(mkfifo(t.Path("src/fifo").c_str(), 0600), 0);
         },
         "\nerror: Failed to determine file size of src/fifo\n"},
    };
    for (const EntryKindCase& testCase : cases) {
        SCOPED_TRACE(testCase.pWhat);
        const TempTree tree;
        testCase.make(tree);
        const RunAndImage typed = PackWithShim(tree, {});
        EXPECT_EQ(typed.run.err, testCase.pError);
        EXPECT_EQ(typed.run.exitStatus, testCase.pError[0] == '\0' ? 0 : 1);
        ExpectSameRun(typed, PackWithShim(tree, {"TARNVIK_FAULT_HIDE_ENTRY_TYPES=1"}));
    }
}

// A read moves at most about 2 GiB on Linux, so a large file meets a short transfer; the shim makes
// every read stop at 1000 bytes, so that files a little below, at and above that are copied in
// several transfers, and each must still be copied whole.
TEST(Run, CopiesEachFileWholeThroughShortReads) {
    const TempTree tree;
    std::uint32_t seed = 1;
    for (const std::size_t size : {1u, 999u, 1000u, 1001u, 2000u, 123457u}) {
        tree.WriteFile("src/f" + std::to_string(size), PatternBytes(size, seed++));
    }
    const RunAndImage whole = PackWithShim(tree, {});
    ASSERT_EQ(whole.run.exitStatus, 0) << whole.run.err;
    ExpectSameRun(whole, PackWithShim(tree, {"TARNVIK_FAULT_READ_LIMIT=1000"}));
}

// A rerun meets the image of the run before it among its sources, under its own name or under
// another (a hard link, or a symbolic link, made in the tree after the first run). It must be
// refused before the image is opened, so that the good image of the first run survives byte for
// byte.
struct ImageLink {
    const char* pPath;          // relative to the scratch folder
    const char* pSymlinkTarget; // nullptr: a hard link to the image
};

struct RerunLayout {
    const char* pWhat;
    std::vector<std::string> arguments;
    const char* pImage;                   // the output, relative to the scratch folder
    const char* pSourcePath;              // how the rerun's walk names the image
    std::vector<const char*> folderLinks; // "link=target" pairs made before the first run
    std::vector<ImageLink> imageLinks;    // made after the first run
};

TEST(Rerun, RefusesTheEarlierImageAmongItsSourcesAndLeavesItUntouched) {
    const std::vector<RerunLayout> layouts = {
        {"the image below the root", {"T", "T/out.img"}, "T/out.img", "T/out.img", {}, {}},
        {"the current folder as the root", {".", "site.img"}, "T/site.img", "./site.img", {}, {}},
        {"a symlinked root", {"L", "T/out.img"}, "T/out.img", "L/out.img", {"L=T"}, {}},
        {"a folder link in the tree to the image's folder",
         {"T", "out/site.img"},
         "out/site.img",
         "T/web/site.img",
         {"T/web=../out"},
         {}},
        {"a hard link in the tree to the image",
         {"T", "out/site.img"},
         "out/site.img",
         "T/alias",
         {},
         {{"T/alias", nullptr}}},
        {"a hard link to the image, a folder down, under another name",
         {"T", "out/site.img"},
         "out/site.img",
         "T/sub/old.bin",
         {},
         {{"T/sub/old.bin", nullptr}}},
        {"a symbolic link in the tree to the image",
         {"T", "out/site.img"},
         "out/site.img",
         "T/alias",
         {},
         {{"T/alias", "../out/site.img"}}},
        {"a link to a link to the image",
         {"T", "out/site.img"},
         "out/site.img",
         "T/sub/second",
         {},
         {{"out/hop.img", "site.img"}, {"T/sub/second", "../../out/hop.img"}}},
    };
    for (const RerunLayout& layout : layouts) {
        SCOPED_TRACE(layout.pWhat);
        const TempTree tree;
        tree.WriteFile("T/index.htm", "<html>");
        tree.MakeDirectory("T/sub");
        tree.MakeDirectory("out");
        for (const std::string link : layout.folderLinks) {
            const std::size_t equals = link.find('=');
            ASSERT_EQ(
                symlink(link.substr(equals + 1).c_str(), tree.Path(link.substr(0, equals)).c_str()),
                0);
        }
        const bool inCurrentFolder = layout.arguments[0] == ".";
        const std::string workingFolder = inCurrentFolder ? tree.Path("T") : tree.Root();
        const RunResult first = RunTarnvik(layout.arguments, workingFolder);
        ASSERT_EQ(first.exitStatus, 0) << first.err;
        const std::string firstImage = ReadWholeFile(tree.Path(layout.pImage));
        ExpectImageHolds(firstImage, {{"index.htm", "<html>"}});
        for (const ImageLink& link : layout.imageLinks) {
            const std::string path = tree.Path(link.pPath);
            ASSERT_EQ(link.pSymlinkTarget != nullptr
                          ? symlink(link.pSymlinkTarget, path.c_str())
                          : ::link(tree.Path(layout.pImage).c_str(), path.c_str()),
                      0)
                << link.pPath;
        }

        const RunResult rerun = RunTarnvik(layout.arguments, workingFolder);
        EXPECT_EQ(rerun.exitStatus, 1);
        EXPECT_EQ(rerun.err, std::string("error: ") + layout.pSourcePath +
                                 " is the file system image being written and cannot be added "
                                 "to it.\n");
        const std::string creating =
            "Creating file system image in " + layout.arguments[1] + "...\n";
        EXPECT_EQ(rerun.out.substr(rerun.out.size() - std::min(rerun.out.size(), creating.size())),
                  creating);
        EXPECT_EQ(ReadWholeFile(tree.Path(layout.pImage)), firstImage);
    }
}

// ---- odd runs: each must end either with its own complete image and status 0, or with one error
// line and status 1, and never destroy a source or an earlier image
// --------------------------------

namespace {

// Runs tarnvik on `arguments` in `workingDirectory` as `request` further sets it up.
RunResult RunTarnvikAs(tarnvik_test::RunRequest request, const std::vector<std::string>& arguments,
                       const std::string& workingDirectory) {
    request.arguments = {TARNVIK_PROGRAM};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    request.workingDirectory = workingDirectory;
    request.timeoutSeconds = 60;
    return tarnvik_test::RunProgram(request);
}

// A tree whose console text is larger than its image, so that text written into the image shows.
void MakeTreeWithLongNames(const TempTree& tree, const std::string& root) {
    for (int i = 0; i < 64; i++) {
        tree.WriteFile(root + "/file0" + std::to_string(10 + i) + std::string(40, 'x'), "ccccc");
    }
    tree.WriteFile(root + "/zyyyyyyyyyyyyyy", "d");
}

} // namespace

// A run started with standard output or error closed must not give the image the number of the
// closed descriptor: the banner, the progress lines and an error line would be written into it.
// One whose console text goes to a pipe that no one reads any more (`| head -n 1`) must not die of
// SIGPIPE part-way, after the image was truncated: its lost text is lost as on a full disk. Either
// way the run leaves the image, and the exit status, that open streams give.
TEST(OddRuns, ClosedOrBrokenStandardStreamsLeaveTheImageThatOpenStreamsGive) {
    struct Streams {
        std::vector<int> closed;
        std::vector<int> brokenPipes;
    };
    const std::vector<Streams> setups = {{{1}, {}},       {{2}, {}},    {{0}, {}},
                                         {{0, 1, 2}, {}}, {{1, 2}, {}}, {{}, {1}},
                                         {{}, {2}},       {{}, {1, 2}}, {{0}, {1}}};
    for (const bool failing : {false, true}) {
        const TempTree tree;
        MakeTreeWithLongNames(tree, "sc");
        if (failing) {
            // The copy of the last file fails, after every other file's contents were written.
            ASSERT_EQ(symlink("missing", tree.Path("sc/zzz-dangling").c_str()), 0);
        }
        const RunResult open = RunTarnvik({"sc", "open.img"}, tree.Root());
        ASSERT_EQ(open.exitStatus, failing ? 1 : 0) << open.err;
        const std::string openImage = ReadWholeFile(tree.Path("open.img"));
        for (const Streams& streams : setups) {
            SCOPED_TRACE(std::string(failing ? "a failing run" : "a good run") + ", closed " +
                         testing::PrintToString(streams.closed) + ", broken pipes " +
                         testing::PrintToString(streams.brokenPipes));
            // An earlier good image under the same name, which the run rewrites whole.
            tree.WriteFile("closed.img", ReadWholeFile(tree.Path("open.img")));
            tarnvik_test::RunRequest request;
            request.closedStandardDescriptors = streams.closed;
            request.brokenPipeDescriptors = streams.brokenPipes;
            const RunResult run = RunTarnvikAs(request, {"sc", "closed.img"}, tree.Root());
            EXPECT_EQ(run.signal, 0);
            EXPECT_EQ(run.exitStatus, open.exitStatus);
            EXPECT_TRUE(ReadWholeFile(tree.Path("closed.img")) == openImage)
                << "the image differs from the one the open streams give";
        }
    }
}

// /dev/null cannot tell the stream's position (it always says 0), so the image's positions are the
// ones the writer counted; the run prints what a run into a regular file prints.
TEST(OddRuns, AnImageWrittenToDevNullSucceedsWithTheCountedSize) {
    const TempTree tree;
    tree.WriteFile("src/index.html", PatternBytes(3000, 1));
    tree.WriteFile("src/sub/a.css", PatternBytes(200000, 2)); // past the stream's buffer
    tree.WriteFile("src/empty", "");
    const RunResult regular = RunTarnvik({"src", "out.img"}, tree.Root());
    ASSERT_EQ(regular.exitStatus, 0) << regular.err;
    const std::size_t imageSize = ReadWholeFile(tree.Path("out.img")).size();

    const RunResult devNull = RunTarnvik({"src", "/dev/null"}, tree.Root());
    EXPECT_EQ(devNull.exitStatus, 0);
    EXPECT_EQ(devNull.err, "");
    std::string expected = regular.out;
    const std::string creating = "Creating file system image in ";
    expected.replace(expected.find(creating) + creating.size(), std::strlen("out.img"),
                     "/dev/null");
    EXPECT_EQ(devNull.out, expected);
    EXPECT_NE(devNull.out.find("    Total Image Size: " + std::to_string(imageSize) + " bytes\n"),
              std::string::npos);
}

namespace {

// Reads a FIFO opened without blocking until its writer has gone, waiting for the writer to come.
std::string ReadFifoUntilItsWriterGoes(int descriptor) {
    std::string bytes;
    char block[65536];
    for (;;) {
        pollfd ready = {descriptor, POLLIN, 0};
        if (poll(&ready, 1, 30000) <= 0) {
            return bytes + "(no writer, or one that stopped)";
        }
        const ssize_t count = read(descriptor, block, sizeof(block));
        if (count == 0) {
            return bytes;
        }
        if (count > 0) {
            bytes.append(block, static_cast<std::size_t>(count));
        }
    }
}

} // namespace

// A FIFO as the output has no way back to the entry table, so a run into one ends with the rewind
// error; but with a reader, one that reads more slowly than the run writes included, every byte
// up to there arrives, none refused as a write that would block. Without a reader, opening it
// would wait for one for ever: the run fails at once instead, as for any output that cannot be
// opened.
TEST(OddRuns, AFifoAsTheOutputTakesEveryByteOrFailsWithoutAReader) {
    const TempTree tree;
    tree.WriteFile("src/index.html", PatternBytes(3000, 1));
    tree.WriteFile("src/big.bin", PatternBytes(300000, 2)); // several times a pipe's buffer
    ASSERT_EQ(RunTarnvik({"src", "regular.img"}, tree.Root()).exitStatus, 0);
    ASSERT_EQ(mkfifo(tree.Path("out.fifo").c_str(), 0600), 0);

    const RunResult unread = RunTarnvik({"src", "out.fifo"}, tree.Root(), 20);
    EXPECT_FALSE(unread.timedOut);
    EXPECT_EQ(unread.exitStatus, 1);
    EXPECT_EQ(unread.err, "Failed to open out.fifo for writing of the file system image.\n");

    const int reader = open(tree.Path("out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string received;
    std::thread readerThread([&] { received = ReadFifoUntilItsWriterGoes(reader); });
    const RunResult read = RunTarnvik({"src", "out.fifo"}, tree.Root(), 30);
    readerThread.join();
    close(reader);
    EXPECT_EQ(read.exitStatus, 1);
    EXPECT_EQ(read.err, "error: Failed to rewind to file entry location.\n");
    const std::string image = ReadWholeFile(tree.Path("regular.img"));
    ASSERT_EQ(received.size(), image.size());
    // All but the entry table, which holds the placeholders in the FIFO's bytes.
    const std::size_t contents = static_cast<std::size_t>(tarnvik::format::FilenameAreaOffset(2));
    EXPECT_TRUE(received.compare(contents, std::string::npos, image, contents) == 0);
}

// An output path that is a link, under another name, to the earlier image or to a source of the
// tree is resolved before the image is opened; the run is refused then, and nothing is truncated.
struct OutputLinkCase {
    const char* pWhat;
    std::vector<std::string> links; // "link=target" pairs, relative to the scratch folder
    bool packFirst;                 // the image T/out.img is packed before the run
    const char* pOutput;
    const char* pRefusedSource; // how the walk names the file the output resolves to
    bool hardLinks = false;     // the links are hard links, not symbolic ones
};

TEST(OddRuns, AnOutputLinkToAnEarlierImageOrASourceIsRefusedBeforeAnythingIsWritten) {
    const OutputLinkCase cases[] = {
        {"a link to the earlier image, under another name",
         {"x/alias.img=../T/out.img"},
         true,
         "x/alias.img",
         "T/out.img"},
        {"a link to a source file",
         {"out-link.img=T/data.bin"},
         false,
         "out-link.img",
         "T/data.bin"},
        {"a link to a link to a source file in a subfolder",
         {"hop.img=T/sub/deep.bin", "out.img=hop.img"},
         false,
         "out.img",
         "T/sub/deep.bin"},
        {"a hard link to a source file",
         {"out.img=T/data.bin"},
         false,
         "out.img",
         "T/data.bin",
         true},
        {"a hard link to a source file in a subfolder",
         {"x/site.img=T/sub/deep.bin"},
         false,
         "x/site.img",
         "T/sub/deep.bin",
         true},
    };
    for (const OutputLinkCase& testCase : cases) {
        SCOPED_TRACE(testCase.pWhat);
        const TempTree tree;
        tree.WriteFile("T/data.bin", "precious\n");
        tree.WriteFile("T/sub/deep.bin", "deeper\n");
        tree.WriteFile("T/z.txt", "o\n");
        tree.MakeDirectory("x");
        if (testCase.packFirst) {
            ASSERT_EQ(RunTarnvik({"T", "T/out.img"}, tree.Root()).exitStatus, 0);
        }
        for (const std::string& link : testCase.links) {
            const std::size_t equals = link.find('=');
            const std::string path = tree.Path(link.substr(0, equals));
            const std::string target = link.substr(equals + 1);
            ASSERT_EQ(testCase.hardLinks ? ::link(tree.Path(target).c_str(), path.c_str())
                                         : symlink(target.c_str(), path.c_str()),
                      0);
        }
        const std::string before = ReadWholeFile(tree.Path(testCase.pRefusedSource));
        const RunResult run = RunTarnvik({"T", testCase.pOutput}, tree.Root());
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.err, std::string("error: ") + testCase.pRefusedSource +
                               " is the file system image being written and cannot be added to "
                               "it.\n");
        EXPECT_EQ(ReadWholeFile(tree.Path(testCase.pRefusedSource)), before);
    }
}

namespace {

// Packs src into out.img with the fault shim making the listings lie as `setting` says.
RunAndImage PackWithLyingListing(const TempTree& tree, const std::string& setting) {
    return PackWithShim(tree, {setting});
}

} // namespace

// A listing that gives one name twice (a faulty file system, a rename during the walk) would make
// an image with two entries of one name, which no reader accepts: the run is refused as a changed
// tree, before the image is opened.
TEST(OddRuns, ANameListedTwiceIsAChangedTreeAndNoImage) {
    for (const char* pRepeated : {"b.txt", "deeper.txt", "sub"}) {
        for (const bool typed : {true, false}) {
            SCOPED_TRACE(std::string(pRepeated) + (typed ? "" : ", entry types hidden"));
            const TempTree tree;
            tree.WriteFile("src/a.txt", "a");
            tree.WriteFile("src/b.txt", "b");
            tree.WriteFile("src/sub/deeper.txt", "c");
            std::vector<std::string> settings = {std::string("TARNVIK_FAULT_REPEAT_ENTRY=") +
                                                 pRepeated};
            if (!typed) {
                settings.emplace_back("TARNVIK_FAULT_HIDE_ENTRY_TYPES=1");
            }
            const RunAndImage run = PackWithShim(tree, settings);
            EXPECT_EQ(run.run.exitStatus, 1);
            EXPECT_EQ(run.run.err, "error: File contents of src appear to have changed while "
                                   "creating file system image.\n");
            EXPECT_EQ(run.run.out.find("Creating file system image"), std::string::npos)
                << "the image was opened";
        }
    }
}

// A file that a writer cuts and grows back while it is read can hand the read the zeros the cut
// left, in a read that moved every byte asked for. The run must fail as a changed tree, never
// store those zeros in an image it reports complete, whether the file is the first or the last
// one copied.
TEST(OddRuns, AFileCutAndGrownBackAsItIsReadIsAChangedTree) {
    for (const char* pTorn : {"a.txt", "z.bin"}) {
        SCOPED_TRACE(pTorn);
        const TempTree tree;
        tree.WriteFile("src/a.txt", std::string(9000, 'a'));
        tree.WriteFile("src/z.bin", std::string(300, 'z'));
        const RunAndImage run =
            PackWithShim(tree, {std::string("TARNVIK_FAULT_CUT_DURING_READ=") + pTorn});
        EXPECT_EQ(run.run.exitStatus, 1);
        EXPECT_EQ(run.run.err, "error: File contents of src appear to have changed while "
                               "creating file system image.\n");
        EXPECT_EQ(ReadWholeFile(tree.Path(std::string("src/") + pTorn)).find('\0'),
                  std::string::npos)
            << "the shim's writer left the file as it was";
    }
}

// A listing that fails part-way is not its end: the files it did not give would be missing from an
// image reported complete. Either walk fails with the folder's path as the open of it names it.
TEST(OddRuns, AListingThatFailsPartWayFailsTheRun) {
    const struct {
        const char* pAfter;
        const char* pFolder;
    } cases[] = {{"a.txt", "src"}, {"deeper.txt", "src/sub"}, {"last.bin", "src/sub/deep"}};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.pAfter);
        const TempTree tree;
        tree.WriteFile("src/a.txt", "a");
        tree.WriteFile("src/b.txt", "b");
        tree.WriteFile("src/sub/deeper.txt", "c");
        tree.WriteFile("src/sub/deep/last.bin", "d");
        const RunAndImage run = PackWithLyingListing(
            tree, std::string("TARNVIK_FAULT_LISTING_ERROR_AFTER=") + testCase.pAfter);
        EXPECT_EQ(run.run.exitStatus, 1);
        EXPECT_EQ(run.run.err,
                  std::string("error: Failed to read directory ") + testCase.pFolder + "\n");
        EXPECT_EQ(run.run.out.find("Creating file system image"), std::string::npos)
            << "the image was opened";
    }
}

// A listing that types a folder as a regular file is trusted by the walks, which then meet the
// folder as a file; the writer, which holds the opened source's status, refuses it instead of
// storing it empty and dropping the files inside.
TEST(OddRuns, AFolderThatTheListingCallsAFileFailsTheRun) {
    const TempTree tree;
    tree.WriteFile("src/a.txt", "a");
    tree.WriteFile("src/dir/inside.txt", "lost if stored empty");
    const RunAndImage run = PackWithLyingListing(tree, "TARNVIK_FAULT_FOLDER_AS_FILE=dir");
    EXPECT_EQ(run.run.exitStatus, 1);
    EXPECT_EQ(run.run.err, "\nerror: Failed to determine file size of src/dir\n");
    EXPECT_NE(run.run.out.find("        src/dir -> dir "), std::string::npos) << run.run.out;
}

// The packer and `tarnvik-inspect verify IMAGE DIR` read a tree by the same rules: where packing a
// tree succeeds, its image verifies against it; where packing fails on an entry, an image of the
// same tree without that entry does not verify against it, and the failure names the entry. The
// runs are made without the permission override, so that root meets an unsearchable folder too.
struct PackerAndVerifyCase {
    const char* pWhat;
    const char* pEntry; // what the case adds to the tree, below "t"
    std::function<void(const TempTree&)> add;
    bool packs;
};

TEST(OddRuns, ThePackerAndVerifyAgreeAboutEveryTree) {
    const PackerAndVerifyCase cases[] = {
        {"a link to /dev/null", "null",
         [](const TempTree& t) { ASSERT_EQ(symlink("/dev/null", t.Path("t/null").c_str()), 0); },
         true},
        {"a dangling link", "dangling",
         [](const TempTree& t) { ASSERT_EQ(symlink("missing", t.Path("t/dangling").c_str()), 0); },
         false},
        {"a FIFO", "fifo",
         [](const TempTree& t) { ASSERT_EQ(mkfifo(t.Path("t/fifo").c_str(), 0600), 0); }, false},
        {"a link loop", "loop",
         [](const TempTree& t) { ASSERT_EQ(symlink("loop", t.Path("t/loop").c_str()), 0); }, false},
        {"an unsearchable folder", "locked",
         [](const TempTree& t) {
             t.WriteFile("t/locked/f", "f");
             ASSERT_EQ(chmod(t.Path("t/locked").c_str(), 0600), 0);
         },
         false},
        {"hidden files", ".hidden",
         [](const TempTree& t) {
             t.WriteFile("t/.hidden", "h");
             t.WriteFile("t/.config/.rc", "r");
         },
         true},
        {"an empty folder", "empty", [](const TempTree& t) { t.MakeDirectory("t/empty"); }, true},
        {"a link to a folder", "alias",
         [](const TempTree& t) { ASSERT_EQ(symlink("sub", t.Path("t/alias").c_str()), 0); }, true},
    };
    tarnvik_test::RunRequest restricted;
    restricted.withoutPermissionOverride = true;
    for (const PackerAndVerifyCase& testCase : cases) {
        SCOPED_TRACE(testCase.pWhat);
        const TempTree tree;
        tree.WriteFile("t/a.txt", "a");
        tree.WriteFile("t/sub/b.txt", PatternBytes(3000, 1));
        const RunResult without = RunTarnvikAs(restricted, {"t", "without.img"}, tree.Root());
        ASSERT_EQ(without.exitStatus, 0) << without.err;
        testCase.add(tree);

        const RunResult pack = RunTarnvikAs(restricted, {"t", "with.img"}, tree.Root());
        EXPECT_EQ(pack.exitStatus, testCase.packs ? 0 : 1) << pack.err;
        tarnvik_test::RunRequest verify = tarnvik_test::InspectRequest(
            {"verify", tree.Path(testCase.packs ? "with.img" : "without.img"), tree.Path("t")});
        verify.withoutPermissionOverride = true;
        const RunResult verified = tarnvik_test::RunProgram(verify);
        if (testCase.packs) {
            EXPECT_EQ(verified.exitStatus, 0) << verified.err;
        } else {
            EXPECT_NE(verified.exitStatus, 0);
            EXPECT_NE(verified.err.find(tree.Path("t/") + testCase.pEntry), std::string::npos)
                << verified.err;
        }
        chmod(tree.Path("t/locked").c_str(), 0755); // so that the scratch folder can be removed
    }
}
