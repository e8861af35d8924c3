// End to end: trees packed by the built tarnvik and read back by the reader and by the built
// tarnvik-inspect; damaged and hostile images; images inside FLASH binaries; the command line.
#include "hand_made_image.hpp"
#include "support/test_tree.hpp"

#include <tarnvik/image_reader.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

using tarnvik_test::FilesBelow;
using tarnvik_test::PatternBytes;
using tarnvik_test::ReadWholeFile;
using tarnvik_test::RunResult;
using tarnvik_test::TempTree;
using tarnvik_test::WriteWholeFile;

// A run of tarnvik-inspect that did not finish in time fails the test whatever it is checked for.
RunResult Inspect(const std::vector<std::string>& arguments) {
    // The check is an EXPECT because a function that returns a value cannot use ASSERT. The run is
    // handed back even after a timeout, so the caller's own checks still report.
    const RunResult run = tarnvik_test::RunInspect(arguments);
    EXPECT_FALSE(run.timedOut) << "tarnvik-inspect did not finish in time";
    return run;
}

// Packs `root` with the built tarnvik into `image`.
void Pack(const std::string& root, const std::string& image) {
    // Both outputs go into the failure message, as the tests that follow make no sense without the
    // packed image.
    const RunResult run = tarnvik_test::RunTarnvik({root, image});
    ASSERT_FALSE(run.timedOut) << "tarnvik did not finish in time";
    ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
}

// One error line with the prefix, and nothing else on standard error.
void ExpectOneErrorLine(const RunResult& run, const std::string& fragment) {
    EXPECT_EQ(run.err.rfind("error: ", 0), 0u) << run.err;
    // The first newline must also be the last character, which allows exactly one line. Empty text
    // would pass here, since both sides wrap to the same largest value; the prefix check above is
    // what rejects it.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_NE(run.err.find(fragment), std::string::npos) << run.err;
}

// Status 1 is for a request that was understood but failed. Command lines that cannot be
// understood end with 2 and are checked elsewhere.
void ExpectFailure(const RunResult& run, const std::string& fragment) {
    EXPECT_EQ(run.exitStatus, 1) << run.err;
    ExpectOneErrorLine(run, fragment);
}

// The files are keyed by path in a std::map, whose order of bytes taken as unsigned is the order
// of the image's table. Tests rely on this to walk both side by side. The empty directories are
// made on disk but must leave no trace in the image.
struct TreeCase {
    const char* what;
    std::map<std::string, std::string> files;
    std::vector<std::string> emptyDirectories;
};

std::vector<TreeCase> RoundTripTrees() {
    std::vector<TreeCase> trees;
    trees.push_back({"the worked example",
                     {{"web/index.htm", "<p>hi</p>\n"}, {"README", "read"}, {"web.cfg", ""}},
                     {}});
    trees.push_back({"one empty file", {{"a", ""}}, {}});
    // The names sit where orders tend to disagree: "Z" before "_x" before "a", "a.txt" before "a0"
    // before "ab", and the accented name, which starts with c3, after all the ASCII ones. An order
    // that followed the locale or signed chars would differ.
    trees.push_back({"names in byte order",
                     {{"Z", "1"},
                      {"_x", "2"},
                      {"a", "3"},
                      {"a.txt", "4"},
                      {"a0", "5"},
                      {"ab", "6"},
                      {"ab.txt", "7"},
                      {"z", "8"},
                      {"\xc3\xa9t\xc3\xa9", "9"},
                      {"with space", "10"},
                      {".hidden", "11"},
                      {"back\\slash", "12"}},
                     {"nothing/here"}});
    TreeCase binary{"binary contents in deep folders", {}, {"empty"}};
    // Forty files spread over the folders d0 to d4 and e0 to e2, from 0 bytes for i = 0 to 39 * 37
    // = 1443. The index also goes to PatternBytes as its second argument, so that contents differ
    // between files and a mix-up shows.
    for (unsigned i = 0; i < 40; i++) {
        const std::string folder = "d" + std::to_string(i % 5) + "/e" + std::to_string(i % 3);
        binary.files[folder + "/f" + std::to_string(i)] = PatternBytes(i * 37 % 3000, i);
    }
    binary.files["big"] = PatternBytes(200000, 99);
    trees.push_back(binary);
    return trees;
}

void MakeTree(const TempTree& scratch, const TreeCase& tree) {
    // Only the empty directories are created by hand below. Folders that hold files are left to
    // WriteWholeFile, which has to make them.
    for (const auto& [name, contents] : tree.files) {
        WriteWholeFile(scratch.Path("tree/" + name), contents);
    }
    for (const std::string& folder : tree.emptyDirectories) {
        fs::create_directories(scratch.Path("tree/" + folder));
    }
}

TEST(RoundTrip, TheReaderFindsEveryFileOfAPackedTree) {
    for (const TreeCase& tree : RoundTripTrees()) {
        SCOPED_TRACE(tree.what);
        const TempTree scratch;
        MakeTree(scratch, tree);
        Pack(scratch.Path("tree"), scratch.Path("image.bin"));
        const std::string image = ReadWholeFile(scratch.Path("image.bin"));

        // The reader is given a pointer to the bytes, so image is kept alive and unchanged beside
        // it until the last lookup.
        tarnvik::ImageReader reader;
        ASSERT_EQ(reader.Open(image.data(), image.size()).fault, tarnvik::ImageFault::kNone);
        const tarnvik::ImageStatus status = reader.Verify(tarnvik::ImageEnd::kAtBound);
        ASSERT_EQ(status.fault, tarnvik::ImageFault::kNone)
            << tarnvik::DescribeFault(status.fault) << " at entry " << status.entry;
        EXPECT_EQ(status.imageSize, image.size());
        ASSERT_EQ(reader.FileCount(), tree.files.size());
        std::uint32_t index = 0;
        for (const auto& [name, contents] : tree.files) {
            // Find takes a name that ends in a zero byte, and gives both the contents and the
            // place in the table.
            const tarnvik::Lookup hit = reader.Find(name.c_str());
            ASSERT_TRUE(hit.found) << name;
            EXPECT_EQ(hit.index, index++) << name << ": std::map orders names as the table does";
            // The string is built from pointer and size, as the contents may hold zero bytes.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(hit.file.data), hit.file.size),
                      contents)
                << name;
        }
    }
}

TEST(RoundTrip, InspectListsVerifiesPrintsAndExtractsAPackedTree) {
    for (const TreeCase& tree : RoundTripTrees()) {
        SCOPED_TRACE(tree.what);
        const TempTree scratch;
        MakeTree(scratch, tree);
        const std::string image = scratch.Path("image.bin");
        Pack(scratch.Path("tree"), image);

        // list: sizes and names in name order, contents back to back after the filename area.
        const RunResult list = Inspect({"list", image});
        ASSERT_EQ(list.exitStatus, 0) << list.err;
        EXPECT_EQ(list.err, "");
        std::istringstream lines(list.out);
        std::size_t nameBytes = 0;
        for (const auto& file : tree.files) {
            nameBytes += file.first.size() + 1;
        }
        // Contents begin after the header, 12 bytes for each entry, and the names with one ending
        // byte each. In the worked example that is 12 + 36 + 29 = 77, so README lies at 77 and
        // both web.cfg, which is empty, and web/index.htm at 81.
        std::uint64_t expectedOffset = 12 + 12 * tree.files.size() + nameBytes;
        for (const auto& [name, contents] : tree.files) {
            std::uint64_t size = 0;
            std::uint64_t offset = 0;
            std::string listedName;
            lines >> size >> offset;
            // Two spaces separate the offset from the name. Exactly two characters are dropped and
            // the rest of the line is taken whole, so a name such as "with space" is not cut at
            // its own space.
            lines.get();
            lines.get();
            std::getline(lines, listedName);
            const std::string expectedName =
                name == "back\\slash" ? "back\\\\slash" : name; // backslashes are escaped
            EXPECT_EQ(listedName, expectedName);
            EXPECT_EQ(size, contents.size()) << name;
            EXPECT_EQ(offset, expectedOffset) << name;
            expectedOffset += contents.size();
        }
        // Looking for one more character sets apart a list that ends here from one with extra
        // rows, which the loop over the expected files would not see.
        EXPECT_TRUE(lines.peek() == EOF) << "nothing after the last file";

        const RunResult verify = Inspect({"verify", image, scratch.Path("tree")});
        EXPECT_EQ(verify.exitStatus, 0) << verify.err;
        EXPECT_NE(verify.out.find("verified"), std::string::npos) << verify.out;

        for (const auto& [name, contents] : tree.files) {
            const RunResult cat = Inspect({"cat", image, name});
            EXPECT_EQ(cat.exitStatus, 0) << name << cat.err;
            // Comparing inside EXPECT_TRUE makes a failure print the file's name and not up to
            // 200,000 binary bytes.
            EXPECT_TRUE(cat.out == contents) << name;
        }

        // The target does not exist yet, so this also relies on extract creating it.
        const RunResult extract = Inspect({"extract", image, scratch.Path("out")});
        ASSERT_EQ(extract.exitStatus, 0) << extract.err;
        // Comparing whole maps finds missing, changed and surplus files at once.
        EXPECT_EQ(FilesBelow(scratch.Path("out")), tree.files);
    }
}

// Each test gets its own folder with the three files of the worked example and the 91-byte image
// packed from them. Tests damage copies of bytes_ through Write and leave image_ as it was.
class WorkedExampleImage : public ::testing::Test {
  protected:
    void SetUp() override {
        WriteWholeFile(scratch_.Path("tree/web/index.htm"), "<p>hi</p>\n");
        WriteWholeFile(scratch_.Path("tree/README"), "read");
        WriteWholeFile(scratch_.Path("tree/web.cfg"), "");
        Pack(tree_, image_);
        bytes_ = ReadWholeFile(image_);
    }

    std::string Write(const std::string& name, const std::string& bytes) const {
        const std::string path = scratch_.Path(name);
        WriteWholeFile(path, bytes);
        return path;
    }

    // This must stay the first member. Members are initialised in the order of their declaration,
    // and the two paths below are computed from it.
    TempTree scratch_;
    const std::string tree_ = scratch_.Path("tree");
    const std::string image_ = scratch_.Path("image.bin");
    std::string bytes_;
};

TEST_F(WorkedExampleImage, VerifyNamesTheFirstDifferenceFromTheTree) {
    struct Change {
        const char* what;
        // A plain function pointer is enough, because the lambdas capture nothing and get the
        // tree's path as their argument.
        void (*apply)(const std::string& tree);
        const char* message;
    };
    // Each change breaks one rule of the comparison. "rEad" is as long as "read", so only a
    // comparison of the bytes finds it; "web.cfg" grows from 0 bytes to 1, so its size gives it
    // away; the others add a file on one side or take it from the other.
    const Change changes[] = {
        {"a changed byte", [](const std::string& t) { WriteWholeFile(t + "/README", "rEad"); },
         "README differs from"},
        {"a longer file", [](const std::string& t) { WriteWholeFile(t + "/web.cfg", "x"); },
         "web.cfg holds 0 bytes"},
        {"a new file", [](const std::string& t) { WriteWholeFile(t + "/web/new.htm", ""); },
         "web/new.htm is not in the image"},
        {"a new last file", [](const std::string& t) { WriteWholeFile(t + "/zz", ""); },
         "zz is not in the image"},
        {"a removed file", [](const std::string& t) { fs::remove(t + "/README"); },
         "the image holds README, which"},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        // Every change works on a fresh copy, so one case cannot show through in the next and the
        // packed tree stays intact.
        const TempTree copy;
        fs::copy(tree_, copy.Path("tree"), fs::copy_options::recursive);
        change.apply(copy.Path("tree"));
        const RunResult run = Inspect({"verify", image_, copy.Path("tree")});
        ExpectFailure(run, change.message);
        EXPECT_EQ(run.out, "");
    }
}

TEST_F(WorkedExampleImage, EveryCommandRefusesADamagedImage) {
    std::string placeholders = bytes_;
    // In name order README is entry 0, web.cfg entry 1 and web/index.htm entry 2. Setting four
    // bytes at offset 4 of an entry to all ones makes the reader report its contents as never
    // recorded.
    hand_made::PutU32(&placeholders, hand_made::EntryField(1, 4), 0xFFFFFFFFu);
    struct Damage {
        const char* what;
        std::string bytes;
        const char* message;
    };
    // Cutting at 85 keeps the header, table and names whole and leaves 4 of the last file's 10
    // bytes, which start at 81. The fault therefore lies in the last entry, and an intact README
    // must not make "cat" succeed. The appended byte shows that the image has to end where the
    // file does.
    const Damage damages[] = {
        {"cut short", bytes_.substr(0, 85), "entry 2 (web/index.htm): contents run past"},
        {"a byte appended", bytes_ + "x",
         "the image ends after 91 bytes, but 1 more byte follows it"},
        {"no magic", "X" + bytes_.substr(1), "does not begin with the magic"},
        {"an unfinished build", placeholders, "entry 1 (web.cfg): contents were never recorded"},
        {"empty", "", "too short to hold the 12-byte header"},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        const std::string path = Write("damaged.bin", damage.bytes);
        // Every command checks the whole image first, so all five forms must give the same
        // message. Only the first list spells out its type; the others take theirs from it.
        for (const std::vector<std::string>& command : {std::vector<std::string>{"list", path},
                                                        {"verify", path},
                                                        {"verify", path, tree_},
                                                        {"cat", path, "README"},
                                                        {"extract", path, scratch_.Path("out")}}) {
            const RunResult run = Inspect(command);
            ExpectFailure(run, damage.message);
            EXPECT_EQ(run.out, "") << command[0];
        }
        // Even the target directory must not appear, so the check comes before extract creates
        // anything.
        EXPECT_FALSE(fs::exists(scratch_.Path("out"))) << "nothing extracted";
    }
}

TEST_F(WorkedExampleImage, CatAndListReportMissingFilesAndUnreadableImages) {
    // "web" exists only as a folder in the names of other files, and an image holds no entries for
    // folders.
    ExpectFailure(Inspect({"cat", image_, "web"}), "holds no file named web");
    // Names match byte for byte, so a difference in case is a different name.
    ExpectFailure(Inspect({"cat", image_, "readme"}), "holds no file named readme");
    ExpectFailure(Inspect({"list", scratch_.Path("missing.bin")}), "cannot open");
    ExpectFailure(Inspect({"list", tree_}), "is a directory");
    ExpectFailure(Inspect({"verify", image_, scratch_.Path("missing")}), "cannot open directory");
}

TEST_F(WorkedExampleImage, OffsetFindsAnImageInsideALargerFile) {
    // The image starts right after these 1000 bytes, which is 0x3e8 in hex, and the whole file is
    // 1091 bytes long.
    const std::string firmware = PatternBytes(1000, 7);
    const std::string flash = Write("flash.bin", firmware + bytes_);
    // Each form is used once as two words before the command and once joined by "=" after the
    // operands, so both spellings and both places are covered.
    for (const char* pOffset : {"1000", "0x3e8", "0X3E8", "auto"}) {
        SCOPED_TRACE(pOffset);
        const RunResult cat = Inspect({"--offset", pOffset, "cat", flash, "README"});
        EXPECT_EQ(cat.exitStatus, 0) << cat.err;
        EXPECT_EQ(cat.out, "read");
        const RunResult verify =
            Inspect({"verify", flash, tree_, std::string("--offset=") + pOffset});
        EXPECT_EQ(verify.exitStatus, 0) << verify.err;
        EXPECT_NE(verify.out.find("at offset 1000"), std::string::npos) << verify.out;
    }
    // One byte too early the magic does not match, and the message must name the offset, since
    // that is the likely mistake.
    ExpectFailure(Inspect({"--offset", "999", "list", flash}), "(image at offset 999)");
    ExpectFailure(Inspect({"--offset", "1092", "list", flash}), "offset 1092 lies past the end");
    // 1091 is the end of the file itself. It is accepted as an offset, but no byte is left there
    // for a header, so the message differs from that for 1092.
    ExpectFailure(Inspect({"--offset", "1091", "list", flash}), "too short to hold");
    // This is the largest 64-bit value. It is a valid number, so it must fail as an offset and not
    // as a usage error, and adding anything to it would wrap round to a small one.
    ExpectFailure(Inspect({"--offset", "18446744073709551615", "list", flash}), "past the end");
}

// The number of entries is stored at byte 8 of the header. The image is taken by value, so the
// caller's bytes do not change.
std::string WithEntryCount(std::string image, std::uint32_t count) {
    hand_made::PutU32(&image, 8, count);
    return image;
}

TEST_F(WorkedExampleImage, OffsetAutoTakesTheImageThatEndsTheFile) {
    // Firmware holding the magic in many shapes: bare, with a header, with a whole other image
    // that verifies but does not end the file, and right at the end of the firmware.
    const std::string other =
        hand_made::BuildImage({{"README", "other firmware's copy"}, {"x", ""}});
    // The 48 bytes cut from the real image are its header and its three entries without names or
    // contents, here claiming one entry. The last piece puts a false magic directly in front of
    // the real image, so a search that gives up at the first failed candidate, or skips too far
    // after one, misses it.
    const std::string firmware = PatternBytes(300, 1) + "Vantorin" + PatternBytes(50, 2) +
                                 WithEntryCount(bytes_.substr(0, 48), 1) + PatternBytes(20, 3) +
                                 other + PatternBytes(64, 4) + "Vantorin\x01";
    const std::string flash = Write("flash.bin", firmware + bytes_);

    const RunResult cat = Inspect({"cat", "--offset", "auto", flash, "README"});
    EXPECT_EQ(cat.exitStatus, 0) << cat.err;
    EXPECT_EQ(cat.out, "read");
    const RunResult verify = Inspect({"verify", "--offset", "auto", flash, tree_});
    EXPECT_EQ(verify.exitStatus, 0) << verify.err;
    // The offset reported must be exactly the length of the firmware. Status 0 alone would not
    // tell which of the candidates was taken.
    EXPECT_NE(verify.out.find("at offset " + std::to_string(firmware.size())), std::string::npos)
        << verify.out;

    // Without the appended image, nothing ends the file, though one image inside verifies.
    ExpectFailure(Inspect({"--offset", "auto", "list", Write("firmware.bin", firmware)}),
                  "no image that verifies ends at the end of the file");
    // Two bytes of ff after the image are enough to refuse it: the search does not skip padding at
    // the end of a file.
    ExpectFailure(Inspect({"--offset", "auto", "list", Write("erased.bin", flash + "\xff\xff")}),
                  "no image that verifies ends at the end of the file");
}

TEST_F(WorkedExampleImage, OffsetAutoPrefersTheOutermostImage) {
    // An image whose last file is itself an image: both end the file; the outer one is the image.
    const std::string outer = hand_made::BuildImage({{"a", "x"}, {"zz-inner.img", bytes_}});
    const std::string flash = Write("flash.bin", PatternBytes(100, 5) + outer);
    const RunResult list = Inspect({"--offset", "auto", "list", flash});
    EXPECT_EQ(list.exitStatus, 0) << list.err;
    // The inner image would list README and web.cfg. Only the outer one, which starts at byte 100,
    // holds a file of this name.
    EXPECT_NE(list.out.find("zz-inner.img"), std::string::npos) << list.out;
}

// Whether this test, and so the programs it runs, is built with AddressSanitizer, which reserves
// far more address space than any limit below allows.
bool UnderAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
    // GCC defines this macro, while Clang is asked through __has_feature. That question stands in
    // an #if of its own, because a preprocessor that lacks __has_feature could not parse it in one
    // condition with the defined test.
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// Files no image can come from: each is refused at once with one error line and status 1,
// neither waiting for a writer nor reading until memory runs out. Every run has an address space
// limit far below what reading such a file whole would take, so a program that tried fails
// instead of filling the machine.
TEST(HostileFiles, AreRefusedInOneErrorLineWithoutWaitingOrRunningOutOfMemory) {
    // The type is 64 bits wide so that the multiples below are computed without overflow on any
    // platform.
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    using Make = std::string (*)(const TempTree& scratch); // the IMAGE argument
    // Each case makes its own file in the scratch folder and returns the path, which then takes
    // the place of {image} in the expected error. A device needs no file, so its maker ignores the
    // folder.
    struct Case {
        const char* what;
        Make make;
        std::vector<std::string> before; // the arguments before IMAGE
        const char* error;
        std::uint64_t addressSpaceLimit;
    };
    const Case cases[] = {
        {"a named pipe that no one writes",
         [](const TempTree& s) {
             // Opening a pipe for reading normally blocks until someone opens it for writing.
             // Nobody does here, so a program that opened it that way would run into the timeout.
             EXPECT_EQ(mkfifo(s.Path("fifo").c_str(), 0600), 0);
             return s.Path("fifo");
         },
         {"--offset", "auto", "list"},
         "cannot read {image}: it is a named pipe, not a regular file",
         1024 * kMiB},
        {"an endless device",
         [](const TempTree&) { return std::string("/dev/zero"); },
         {"list"},
         "cannot read {image}: it is a character device, not a regular file",
         1024 * kMiB},
        {"a sparse file of 100 GiB",
         [](const TempTree& s) {
             WriteWholeFile(s.Path("sparse.bin"), "");
             // Extending an empty file by truncate gives it a length without writing data, so 100
             // GiB cost almost no disk space. The refusal has to come from the length alone.
             EXPECT_EQ(truncate(s.Path("sparse.bin").c_str(), off_t{100} << 30), 0);
             return s.Path("sparse.bin");
         },
         {"verify"},
         "{image}: 107374182400 bytes, more than the 4294967296 bytes (4 GiB) an image can span",
         1024 * kMiB},
        {"a file larger than the memory the program may take",
         [](const TempTree& s) {
             WriteWholeFile(s.Path("large.bin"), "");
             // At 256 MiB the file is below the 4 GiB that an image can span, so it passes the
             // check on length. It then fails for memory, because the program may take only 128
             // MiB.
             EXPECT_EQ(truncate(s.Path("large.bin").c_str(), off_t{256} << 20), 0);
             return s.Path("large.bin");
         },
         {"cat"},
         "cannot read {image}: no memory for its 268435456 bytes",
         128 * kMiB},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // No limit is set under the sanitizer, so the 256 MiB would be read and the expected
        // message would not come. The other cases are refused without needing the limit.
        if (UnderAddressSanitizer() && test.addressSpaceLimit < 1024 * kMiB) {
            continue; // the limit is what makes this case
        }
        const TempTree scratch;
        const std::string image = test.make(scratch);
        std::vector<std::string> arguments = test.before;
        arguments.push_back(image);
        // Only "cat" takes a name after the image. Without it the run would end as a usage error
        // with status 2.
        if (arguments.front() == "cat") {
            arguments.push_back("README");
        }
        tarnvik_test::RunRequest request = tarnvik_test::InspectRequest(arguments);
        request.timeoutSeconds = 20;
        if (!UnderAddressSanitizer()) {
            request.addressSpaceLimit = test.addressSpaceLimit;
        }
        const RunResult run = tarnvik_test::RunProgram(request);
        EXPECT_FALSE(run.timedOut) << "waited for the file";
        // A program that ran out of memory and was killed or aborted would end by a signal, which
        // is told apart here from an orderly refusal.
        EXPECT_EQ(run.signal, 0) << "ended by a signal";
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.out, "");
        std::string expected = std::string("error: ") + test.error + "\n";
        expected.replace(expected.find("{image}"), 7, image);
        // The whole of standard error is compared, so a second line or a stray warning fails the
        // case as well.
        EXPECT_EQ(run.err, expected);
    }
}

// An image of a deep tree: one file below 15,999 folders (a name of 16,000 components in 32,025
// bytes), and 2,000 files in one folder 500 levels down (2 MB). Every form of `size`, and `diff`
// against a copy with one changed file, must answer in a run bounded in time and in memory (128
// MiB of address space, where each takes a few tens of MB at most), with output in proportion to
// the image: every full folder path of the first took 256 MB, its treemap 772 MB.
TEST(HostileFiles, DeepImagesAreSizedAndComparedInBoundedRunsAndOutput) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    std::string deepest;
    // Each level adds two bytes, so the name has 31,998 + 1 bytes. With its ending byte, the
    // 12-byte header, one 12-byte entry and one byte of contents the image is 32,025 bytes long.
    for (int level = 0; level < 15999; level++) {
        deepest += "a/";
    }
    std::vector<hand_made::File> wide;
    std::string folder;
    // This gives a folder path of 1,000 bytes. Repeated in 2,000 names it makes up nearly all of
    // the image's 2 MB.
    for (int level = 0; level < 500; level++) {
        folder += "d/";
    }
    for (int i = 0; i < 2000; i++) {
        wide.push_back({folder + "file" + std::to_string(i), std::to_string(i)});
    }
    struct Image {
        const char* what;
        std::vector<hand_made::File> files;
        std::vector<hand_made::File> changed; // the same but one file's bytes
    };
    std::vector<hand_made::File> wideChanged = wide;
    // The file held the four digits "1234", so here the size changes too, while the other image
    // swaps one byte for another and keeps its size.
    wideChanged[1234].contents = "changed";
    const Image images[] = {
        {"one name of 16,000 components", {{deepest + "f", "x"}}, {{deepest + "f", "y"}}},
        {"2,000 files 500 levels down", wide, wideChanged},
    };
    for (const Image& image : images) {
        SCOPED_TRACE(image.what);
        const TempTree scratch;
        const std::string bytes = hand_made::BuildImage(image.files);
        const std::string path = scratch.Path("deep.img");
        const std::string changed = scratch.Path("changed.img");
        const std::string page = scratch.Path("deep.html");
        WriteWholeFile(path, bytes);
        WriteWholeFile(changed, hand_made::BuildImage(image.changed));
        // Output in proportion to the image: a few times its bytes, and a few MB.
        const std::size_t bound = 4 * bytes.size() + 4 * kMiB;
        // The expected statuses are answers, not failures: no image fits a budget of 1 byte, and
        // the diff finds the one changed file. For the smaller image the bound on output is 4 *
        // 32,025 + 4 MiB, about 4.3 MB.
        const struct {
            std::vector<std::string> arguments;
            int status;
        } runs[] = {
            {{"size", path}, 0},
            {{"size", "--json", path}, 0},
            {{"size", "--html", page, path}, 0},
            {{"size", "--budget", "1", path}, 1},
            {{"diff", path, changed}, 1},
        };
        for (const auto& run : runs) {
            SCOPED_TRACE(run.arguments[0] + " " + run.arguments[1]);
            tarnvik_test::RunRequest request = tarnvik_test::InspectRequest(run.arguments);
            request.timeoutSeconds = 30;
            if (!UnderAddressSanitizer()) {
                request.addressSpaceLimit = 128 * kMiB;
            }
            const RunResult result = tarnvik_test::RunProgram(request);
            EXPECT_FALSE(result.timedOut);
            EXPECT_EQ(result.signal, 0);
            // Only the start of the error is shown, since a message that quotes the deep name
            // could run to tens of thousands of characters.
            EXPECT_EQ(result.exitStatus, run.status) << result.err.substr(0, 300);
            EXPECT_LE(result.out.size(), bound);
            EXPECT_LE(result.err.size(), bound);
        }
        // The page is written by the "--html" run and goes to a file, so the checks on standard
        // output inside the loop do not cover it.
        EXPECT_LE(fs::file_size(page), bound);
    }
}

TEST(Extract, RefusesNamesThatLeaveTheTargetDirectory) {
    const TempTree scratch;
    const std::string outside = scratch.Path("outside");
    fs::create_directories(outside);
    // These cover an absolute path, ".." at the start, in the middle and at the end, a "."
    // component, an empty component in the middle and at the end, and a name with no bytes.
    const std::vector<std::string> hostile = {outside + "/absolute",
                                              "../outside/dotdot",
                                              "a/../../outside/inner-dotdot",
                                              "a/..",
                                              "./dot",
                                              "a//b",
                                              "a/",
                                              ""};
    for (const std::string& name : hostile) {
        SCOPED_TRACE(name);
        const std::string image = scratch.Path("hostile.bin");
        // The harmless "a/ok" comes along in every image. It must not be extracted either, which
        // shows that all names are checked before the first file is written.
        WriteWholeFile(image, hand_made::BuildImage({{"a/ok", "fine"}, {name, "pwned"}}));
        const std::string target = scratch.Path("target/inner");
        fs::create_directories(target);
        const RunResult run = Inspect({"extract", image, target});
        ExpectFailure(run, "name is empty, absolute, or has an empty");
        EXPECT_TRUE(fs::is_empty(outside)) << "written outside the target";
        EXPECT_TRUE(fs::is_empty(target)) << "nothing is extracted from a refused image";
        // The target is removed so that the next name starts from an empty one, and anything left
        // behind is charged to the right case.
        fs::remove_all(scratch.Path("target"));
    }
}

TEST(Extract, NeverWritesThroughWhatIsAlreadyInTheTarget) {
    struct Plant {
        const char* what;
        void (*plant)(const std::string& target, const std::string& outside);
        const char* message;
    };
    // Each plant takes the place of something the image wants to write. The folder link would send
    // index.htm outside, the dangling link would let a create make a new file there, and the hard
    // link shares its bytes with "precious", so emptying README would empty that too. The last one
    // has nothing outside and tests the plain clash of a file with a folder.
    const Plant plants[] = {
        {"a symbolic link to a folder",
         [](const std::string& t, const std::string& o) {
             fs::create_directory_symlink(o, t + "/web");
         },
         "web is not a directory that can be entered"},
        {"a symbolic link to a file",
         [](const std::string& t, const std::string& o) {
             fs::create_symlink(o + "/precious", t + "/README");
         },
         "cannot create"},
        {"a dangling symbolic link",
         [](const std::string& t, const std::string& o) {
             fs::create_symlink(o + "/new", t + "/web.cfg");
         },
         "cannot create"},
        {"a hard link to a file",
         [](const std::string& t, const std::string& o) {
             fs::create_hard_link(o + "/precious", t + "/README");
         },
         "File exists"},
        {"a file where a folder must go",
         [](const std::string& t, const std::string&) { WriteWholeFile(t + "/web", "file"); },
         "web is not a directory"},
    };
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.what);
        const TempTree scratch;
        WriteWholeFile(scratch.Path("tree/web/index.htm"), "<p>hi</p>\n");
        WriteWholeFile(scratch.Path("tree/README"), "read");
        WriteWholeFile(scratch.Path("tree/web.cfg"), "");
        Pack(scratch.Path("tree"), scratch.Path("image.bin"));
        const std::string outside = scratch.Path("outside");
        WriteWholeFile(outside + "/precious", "keep me");
        const std::string target = scratch.Path("target");
        fs::create_directories(target);
        // The plant must come after the target exists and before extract runs, which has to accept
        // a directory that is already there.
        plant.plant(target, outside);

        ExpectFailure(Inspect({"extract", scratch.Path("image.bin"), target}), plant.message);
        EXPECT_EQ(ReadWholeFile(outside + "/precious"), "keep me");
        // One entry means that "precious" is still alone. This catches new files, which the
        // comparison of its contents cannot see.
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1)
            << "nothing new outside the target";
    }
}

TEST(Extract, CreatesTheTargetAndRefusesToOverwrite) {
    const TempTree scratch;
    WriteWholeFile(scratch.Path("image.bin"),
                   hand_made::BuildImage({{"a/b/c", "deep"}, {"d", "top"}}));
    // The target is created here, as are the folders "a" and "a/b" inside it.
    const RunResult first = Inspect({"extract", scratch.Path("image.bin"), scratch.Path("new")});
    ASSERT_EQ(first.exitStatus, 0) << first.err;
    EXPECT_EQ(ReadWholeFile(scratch.Path("new/a/b/c")), "deep");
    // The second run meets the files of the first. It fails even though they hold the same bytes,
    // so existing files are refused without being compared.
    const RunResult again = Inspect({"extract", scratch.Path("image.bin"), scratch.Path("new")});
    ExpectFailure(again, "File exists");
    // Only the last component of the target may be missing. The parents "no" and "no/such" are not
    // created for it.
    ExpectFailure(Inspect({"extract", scratch.Path("image.bin"), scratch.Path("no/such/dir")}),
                  "cannot create directory");
}

TEST(CommandLine, RefusesWhatItCannotUnderstandWithOneLineAndStatus2) {
    // The lines cover missing, surplus and unknown words, an option without its value or given
    // twice, and numbers that do not parse. 18446744073709551616 is 2^64, one more than fits in 64
    // bits, so it is refused here, while 2^64 - 1 counts as a number and fails later with status
    // 1.
    const std::vector<std::vector<std::string>> lines = {
        {},
        {"lst", "image.bin"},
        {"list"},
        {"list", "a", "b"},
        {"verify"},
        {"verify", "a", "b", "c"},
        {"cat", "image.bin"},
        {"extract", "image.bin"},
        {"--bogus", "list", "image.bin"},
        {"-x", "list", "image.bin"},
        {"list", "image.bin", "--offset"},
        {"--offset", "", "list", "image.bin"},
        {"--offset", "-1", "list", "image.bin"},
        {"--offset", "12k", "list", "image.bin"},
        {"--offset", "0x", "list", "image.bin"},
        {"--offset", "0xg", "list", "image.bin"},
        {"--offset", "18446744073709551616", "list", "image.bin"},
        {"--offset", "Auto", "list", "image.bin"},
        {"--offset", "1", "--offset", "2", "list", "image.bin"},
    };
    for (const std::vector<std::string>& line : lines) {
        // The brackets make an empty argument visible in the trace, as "[]".
        std::string joined;
        for (const std::string& word : line) {
            joined += "[" + word + "] ";
        }
        SCOPED_TRACE(joined);
        const RunResult run = Inspect(line);
        // No image.bin is made for this test. Status 2 and the hint about help show that the line
        // was refused for its form, before the file mattered.
        EXPECT_EQ(run.exitStatus, 2);
        EXPECT_EQ(run.err.rfind("error: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("Try 'tarnvik-inspect --help'"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

TEST(CommandLine, PrintsHelpAndTakesNamesAfterDoubleDash) {
    const RunResult help = Inspect({"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_EQ(help.out.rfind("Usage: tarnvik-inspect", 0), 0u);
    EXPECT_EQ(help.err, "");

    const TempTree scratch;
    WriteWholeFile(scratch.Path("image.bin"), hand_made::BuildImage({{"-dash", "d"}}));
    // After the double dash a word is a name even if it starts with a dash. Without it "-dash"
    // would be read as an option, and unknown ones are refused.
    const RunResult cat = Inspect({"cat", scratch.Path("image.bin"), "--", "-dash"});
    EXPECT_EQ(cat.exitStatus, 0) << cat.err;
    EXPECT_EQ(cat.out, "d");
}

TEST(CommandLine, SizeAndDiffAnswerWithTheirOwnStatusesThroughTheBuiltProgram) {
    const TempTree scratch;
    const std::string site = scratch.Path("site.img");
    const std::string other = scratch.Path("other.img");
    const std::string reordered = scratch.Path("reordered.img");
    WriteWholeFile(site, hand_made::BuildImage({{"a", "1"}, {"b/c", "22"}}));
    // The same two files in another order give an image with other bytes but equal contents, which
    // diff must answer with 0.
    WriteWholeFile(reordered, hand_made::BuildImage({{"b/c", "22"}, {"a", "1"}}));
    WriteWholeFile(other, hand_made::BuildImage({{"a", "1"}}));
    struct Case {
        std::vector<std::string> arguments;
        int status;
    };
    // For diff, 1 means that the images differ, so a missing image gives 2 and not the 1 that
    // other commands use. The site image is 12 + 24 + 6 + 3 = 45 bytes long: it fits 1000, but
    // neither 10 nor 0x10, which is 16.
    const Case cases[] = {
        {{"diff", site, site}, 0},
        {{"diff", site, reordered}, 0},
        {{"diff", site, other}, 1},
        {{"diff", site, scratch.Path("missing.img")}, 2},
        {{"diff", site}, 2},
        {{"size", "--budget", "1000", site}, 0},
        {{"size", "--budget", "10", site}, 1},
        {{"size", "--json", site}, 0},
        {{"size", "--json", "--budget=0x10", site}, 1},
        {{"size", "--html", scratch.Path("map.html"), site}, 0},
        {{"list", "--json", site}, 0},
    };
    for (const Case& test : cases) {
        std::string joined;
        for (const std::string& word : test.arguments) {
            joined += "[" + word + "] ";
        }
        SCOPED_TRACE(joined);
        EXPECT_EQ(Inspect(test.arguments).exitStatus, test.status);
    }
    const RunResult version = Inspect({"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    EXPECT_EQ(version.out.rfind("tarnvik-inspect ", 0), 0u) << version.out;
    // The search starts at 16, the length of "tarnvik-inspect " with its space. From there only
    // digits, dots and the newline may follow.
    EXPECT_EQ(version.out.find_first_not_of("0123456789.\n", 16), std::string::npos) << version.out;
}

TEST(CommandLine, ListsControlBytesInNamesEscaped) {
    const TempTree scratch;
    WriteWholeFile(scratch.Path("image.bin"),
                   hand_made::BuildImage({{"line\nbreak", "1"}, {"tab\there", ""}}));
    // A raw newline in a name would split its row in two, so control bytes are printed as a
    // backslash, x and two hex digits. The contents start at 12 + 24 + 11 + 9 = 56, and the empty
    // second file sits at 57, right behind the one byte of the first.
    const RunResult list = Inspect({"list", scratch.Path("image.bin")});
    EXPECT_EQ(list.exitStatus, 0) << list.err;
    EXPECT_EQ(list.out, "         1         56  line\\x0abreak\n"
                        "         0         57  tab\\x09here\n");
}

} // namespace
