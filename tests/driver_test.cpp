// The driver's steps: the command line, building the entry table, and releasing the build record.
#include "driver/run_steps.hpp"
#include "image/file_entry.hpp"
#include "support/captured_call.hpp"
#include "support/test_tree.hpp"

#include <gtest/gtest.h>

#include <string>

using tarnvik_test::CaptureOutput;
using tarnvik_test::kUsage;
using tarnvik_test::ListingOrder;
using tarnvik_test::Output;
using tarnvik_test::TempTree;

namespace {

// What the step under test returned and printed.
using Captured = Output;

// Runs the parsing step with its console output captured; the step's return value becomes the
// status of the result. The vector's size stands in for argc, and unlike a real argv no null
// pointer follows the last argument. The vector is copied but the string pointers in it are the
// caller's, so a test can compare addresses afterwards.
Captured ParseArguments(std::vector<const char*> arguments, FileSystemBuild* pBuild) {
    return CaptureOutput([&] {
        return _ParseCommandLine(static_cast<int>(arguments.size()), arguments.data(), pBuild);
    });
}

// The caller sets pRootSourceDirectory first, and after a successful build releases the tables
// with _FreeFileSystemBuild.
Captured BuildEntries(FileSystemBuild* pBuild) {
    return CaptureOutput([&] { return _BuildFileEntries(pBuild); });
}

std::string EnumeratingLine(const std::string& root) {
    return "Enumerating the contents of the " + root +
           " directory to be placed in the file system image...\n";
}

} // namespace

TEST(ParseCommandLine, FewerThanTwoArgumentsPrintTheErrorAndTheUsageText) {
    // The program name counts as an argument, so these are argc 1 and 2, both below the 3 that a
    // run needs.
    for (const auto& arguments :
         {std::vector<const char*>{"tarnvik"}, std::vector<const char*>{"tarnvik", "root-only"}}) {
        // Value-initialised, so both paths start null and the checks below show that a refused
        // command line stored neither.
        FileSystemBuild build{};
        const Captured result = ParseArguments(arguments, &build);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "error: Must specify both RootSourceDirectory and "
                              "OutputBinaryFilename on command line.\n");
        EXPECT_EQ(result.out, kUsage);
        EXPECT_EQ(build.pRootSourceDirectory, nullptr);
        EXPECT_EQ(build.pOutputBinaryFilename, nullptr);
    }
}

TEST(ParseCommandLine, TakesTheFirstTwoArgumentsAndIgnoresTheRest) {
    const std::vector<const char*> arguments = {"tarnvik", "root", "out.img", "extra", "more"};
    FileSystemBuild build{};
    const Captured result = ParseArguments(arguments, &build);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    // Borrowed, not copied.
    EXPECT_EQ(build.pRootSourceDirectory, arguments[1]);
    EXPECT_EQ(build.pOutputBinaryFilename, arguments[2]);
}

// A root with the file x and the subdirectory d holding yy.
TEST(BuildFileEntries, SizesAllocatesFillsAndSortsTheTable) {
    const TempTree tree;
    tree.WriteFile("x", "1");
    tree.WriteFile("d/yy", "22");
    FileSystemBuild build{};
    build.pRootSourceDirectory = tree.Root().c_str();

    const Captured result = BuildEntries(&build);
    // Stops the test on failure, because the checks below read through the table pointers.
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, EnumeratingLine(tree.Root()));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(build.FileEntryCount, 2u);
    // "x" and its NUL take 2 bytes, "d/yy" and its NUL take 5.
    EXPECT_EQ(build.FilenameBufferSize, 7u);
    // The names follow the 12-byte header and two 12-byte entries: 12 + 2 * 12 = 36.
    EXPECT_EQ(build.FilenameImageOffset, 36u);
    // No slot left over and all 7 name bytes used: what was counted for the allocation is exactly
    // what was filled in.
    EXPECT_EQ(build.FileEntriesLeft, 0u);
    EXPECT_EQ(build.FilenameBufferUsed, 7u);

    // The names stay in walk order; the sorted table puts d/yy before x either way.
    const bool xFirst = ListingOrder(tree.Root()).front() == "x";
    // The explicit length 7 is needed on both sides, as a string built from the pointer alone
    // would end at the first NUL.
    EXPECT_EQ(std::string(build.pFilenameBuffer, 7),
              xFirst ? std::string("x\0d/yy\0", 7) : std::string("d/yy\0x\0", 7));
    // Offsets count from the start of the image: behind "x" and its NUL, d/yy starts at 36 + 2 =
    // 38, and x behind d/yy starts at 36 + 5 = 41.
    EXPECT_EQ(build.pFileEntries[0].FilenameOffset, xFirst ? 38u : 36u); // d/yy
    EXPECT_EQ(build.pFileEntries[1].FilenameOffset, xFirst ? 36u : 41u); // x
    for (std::uint32_t i = 0; i < 2; i++) {
        // This step places no contents, so each entry still holds placeholders; the size is 0 even
        // for yy, which has 2 bytes.
        EXPECT_EQ(build.pFileEntries[i].FileBinaryOffset, 0xFFFFFFFFu);
        EXPECT_EQ(build.pFileEntries[i].FileBinarySize, 0u);
    }
    _FreeFileSystemBuild(&build);
}

TEST(BuildFileEntries, OneFileWithAFiveCharacterName) {
    const TempTree tree;
    tree.WriteFile("abcde", "");
    FileSystemBuild build{};
    build.pRootSourceDirectory = tree.Root().c_str();
    ASSERT_EQ(BuildEntries(&build).status, 0);
    EXPECT_EQ(build.FileEntryCount, 1u);
    EXPECT_EQ(build.FilenameBufferSize, 6u);
    // One entry only: 12 + 12 = 24, which is also where the first name starts.
    EXPECT_EQ(build.FilenameImageOffset, 24u);
    EXPECT_EQ(build.pFileEntries[0].FilenameOffset, 24u);
    // The fill position ends just past the NUL of the last name, five characters plus one.
    EXPECT_EQ(build.pCurrFilename, build.pFilenameBuffer + 6);
    _FreeFileSystemBuild(&build);
}

TEST(BuildFileEntries, AnEmptyTreeAllocatesUsableEmptyTables) {
    const TempTree tree;
    FileSystemBuild build{};
    build.pRootSourceDirectory = tree.Root().c_str();
    const Captured result = BuildEntries(&build);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_NE(build.pFilenameBuffer, nullptr);
    EXPECT_NE(build.pFileEntries, nullptr);
    EXPECT_EQ(build.FileEntryCount, 0u);
    // With no entries the name area starts right after the 12-byte header.
    EXPECT_EQ(build.FilenameImageOffset, 12u);
    _FreeFileSystemBuild(&build);
}

TEST(BuildFileEntries, AMissingRootFailsAfterTheEnumeratingLine) {
    const TempTree tree;
    FileSystemBuild build{};
    // Kept in a named string because the build only borrows the pointer.
    const std::string root = tree.Path("missing");
    build.pRootSourceDirectory = root.c_str();
    const Captured result = BuildEntries(&build);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, EnumeratingLine(root));
    EXPECT_EQ(result.err, "error: Failed to open directory " + root + "\n");
    EXPECT_EQ(build.pFilenameBuffer, nullptr);
    EXPECT_EQ(build.pFileEntries, nullptr);
}

TEST(FreeFileSystemBuild, ReleasesWhatWasAllocatedAndNothingElse) {
    FileSystemBuild never{};
    _FreeFileSystemBuild(&never); // usage error: nothing was allocated
    EXPECT_EQ(never.pFilenameBuffer, nullptr);

    const TempTree tree;
    tree.WriteFile("f", "1");
    FileSystemBuild build{};
    build.pRootSourceDirectory = tree.Root().c_str();
    ASSERT_EQ(BuildEntries(&build).status, 0);
    _FreeFileSystemBuild(&build);
    EXPECT_EQ(build.pFilenameBuffer, nullptr);
    EXPECT_EQ(build.pFileEntries, nullptr);
    // Relies on the first call having set both pointers to null, as checked above.
    _FreeFileSystemBuild(&build); // released once: a second call finds nothing
}

// Each death check runs its statement in a child process, so the abort does not end the test
// program, and matches the message against the child's stderr.
TEST(DriverAssertions, NullArgumentsAbortWithAReport) {
    FileSystemBuild build{};
    EXPECT_DEATH(_ParseCommandLine(3, nullptr, &build),
                 "Assertion failed: argv && pFileSystemBuild");
    // The build itself is not null here; its root path still is, which fails the second half of
    // the condition.
    EXPECT_DEATH(_BuildFileEntries(&build),
                 "Assertion failed: pFileSystemBuild && pFileSystemBuild->pRootSourceDirectory");
}
