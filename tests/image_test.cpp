// The image format, the entry order and the image writer, called directly on build records.
#include "driver/run_steps.hpp"
#include "image/byte_order.hpp"
#include "image/entry_order.hpp"
#include "image/image_writer.hpp"
#include "support/captured_call.hpp"
#include "support/test_tree.hpp"

#include <gtest/gtest.h>

#include <tarnvik/image_layout.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using tarnvik_test::CaptureOutput;
using tarnvik_test::LittleEndian32;
using tarnvik_test::Output;
using tarnvik_test::ReadEntryTable;
using tarnvik_test::ReadWholeFile;
using tarnvik_test::StoredEntry;
using tarnvik_test::TempTree;

namespace {

// Reduces a comparator's result to -1, 0 or 1. A comparator promises only the sign of what it
// returns, while the tests below expect exact values.
int Sign(int value) {
    return (value > 0) - (value < 0);
}

// Compares two names the way the sort does: through entries whose offsets point into one area.
int CompareNames(const std::string& first, const std::string& second) {
    // Both names keep their terminating NUL, as in an image's name area. For "a" and "aa" the area
    // is five bytes, the first name at offset 36 and the second at 36 + 2 = 38.
    const std::string area = first + '\0' + second + '\0';
    // The place of the name area in an image of two entries: 12 bytes of header and two records of
    // 12. Name offsets count from the start of the image, not of the area, so the comparison has
    // to know this base.
    const std::uint32_t areaOffset = 36;
    FileEntry entries[2] = {
        {areaOffset, 0xFFFFFFFF, 0},
        {areaOffset + static_cast<std::uint32_t>(first.size() + 1), 0xFFFFFFFF, 0}};
    // The comparator receives just the two records, so the area and its base must be set before it
    // is called, and the area must stay alive until it returns.
    SetEntryOrderBase(area.data(), areaOffset);
    return Sign(_CompareFileEntries(&entries[0], &entries[1]));
}

// A build record made from the tree by the driver's own steps, released at the end.
class Build {
  public:
    // Runs the walk at once and keeps its result for Status(). A test asserts that Status() is 0
    // before it hands the record to the writer, so that a failure of the walk is not taken for one
    // of the writer.
    explicit Build(const std::string& root, const std::string& output)
        : root_(root), output_(output) {
        // The record holds plain pointers into the two string members, not into the arguments,
        // which may be temporaries of the caller. The members must therefore stay unchanged as
        // long as the record is in use.
        build_.pRootSourceDirectory = root_.c_str();
        build_.pOutputBinaryFilename = output_.c_str();
        // The walk's output is captured apart from the writer's, so the text that RunWriter
        // returns later holds nothing printed here.
        const Output built = CaptureOutput([&] { return _BuildFileEntries(&build_); });
        status_ = built.status;
        std::fputs(built.err.c_str(), stderr); // shown, as a failing test's reason
    }
    // Runs whatever the status is, so a record left by a failed walk is released too.
    ~Build() { _FreeFileSystemBuild(&build_); }
    // A copy would hold pointers into the strings of the object it came from, and both destructors
    // would release the same tables.
    Build(const Build&) = delete;
    Build& operator=(const Build&) = delete;

    int Status() const { return status_; }
    FileSystemBuild* Get() { return &build_; }

  private:
    std::string root_;
    std::string output_;
    FileSystemBuild build_{};
    int status_ = -1;
};

// What the step under test returned and printed.
using WriterResult = Output;

// Runs the writer alone on a finished record and returns its status with both output streams, so
// that tests can compare whole messages, line breaks included.
WriterResult RunWriter(FileSystemBuild* pBuild) {
    return CaptureOutput([&] { return _CreateFileSystemImage(pBuild); });
}

} // namespace

// A pair of names in which the first must sort strictly before the second.
struct OrderCase {
    const char* first;
    const char* after;
};

// Names compare byte by byte as unsigned values; a proper prefix sorts first.
TEST(EntryOrder, SortsByUnsignedBytes) {
    // The pairs sit at the edges of the order. '.' (0x2E), '/' (0x2F) and '0' (0x30) are
    // neighbours, so "a.txt" < "a/b.txt" < "a0", with no special treatment of the path separator.
    // "\x7F" before "\x80" and "z" before "\xE9" would turn round if bytes were compared as signed
    // char, where 0xE9 is -23.
    const OrderCase cases[] = {
        {"ab", "ab.txt"},  {"a.txt", "a/b.txt"},
        {"a/b.txt", "a0"}, {"Z", "_x"},
        {"_x", "a"},       {"z", "\xE9"},
        {"\x7F", "\x80"},  {"A", "a"},
        {"a", "aa"},       {"web.cfg", "web/index.htm"},
        {"img/z", "img0"}, {"x\x01", "x\xFF"},
    };
    for (const OrderCase& c : cases) {
        // Each pair is tried both ways, and a name against itself, since a sort needs a comparator
        // that is antisymmetric and gives 0 for equal names.
        EXPECT_EQ(CompareNames(c.first, c.after), -1) << c.first << " before " << c.after;
        EXPECT_EQ(CompareNames(c.after, c.first), 1) << c.after << " after " << c.first;
        EXPECT_EQ(CompareNames(c.first, c.first), 0) << c.first;
    }
}

TEST(EntryOrder, SortMovesRecordsAndLeavesTheNamesInWalkOrder) {
    // The length is given because the literal contains NULs, at which a plain conversion would
    // stop: 14 + 7 + 8 = 29 bytes.
    const std::string area("web/index.htm\0README\0web.cfg\0", 29);
    // Three records put the name area at 12 + 3 * 12 = 48. The names then start at 48, 48 + 14 =
    // 62 and 62 + 7 = 69.
    FileEntry entries[3] = {{48, 0xFFFFFFFF, 0}, {62, 0xFFFFFFFF, 0}, {69, 0xFFFFFFFF, 0}};
    SortFileEntries(entries, 3, area.data(), 48);
    // README comes first because 'R' (0x52) is below 'w' (0x77), and web.cfg precedes
    // web/index.htm because '.' is below '/'.
    EXPECT_EQ(entries[0].FilenameOffset, 62u);
    EXPECT_EQ(entries[1].FilenameOffset, 69u);
    EXPECT_EQ(entries[2].FilenameOffset, 48u);
    // The offsets in the records stay valid only because the names themselves do not move.
    EXPECT_EQ(area, std::string("web/index.htm\0README\0web.cfg\0", 29));
}

// The documented three-file image, walked as web/index.htm, README, web.cfg.
struct LittleEndianCase {
    std::uint32_t value;
    unsigned char bytes[4];
};

// Every integer of the image is stored least significant byte first, whatever the host's order.
TEST(ByteOrder, PutsAndGetsEveryValueLeastSignificantByteFirst) {
    // 0x01020304 has four different bytes, so a wrong order of any two shows. The values with the
    // top bit set would reveal a sign extension on the way through a signed type.
    const LittleEndianCase cases[] = {
        {0x00000000u, {0x00, 0x00, 0x00, 0x00}}, {0x00000003u, {0x03, 0x00, 0x00, 0x00}},
        {0x0000004Du, {0x4D, 0x00, 0x00, 0x00}}, {0x00000100u, {0x00, 0x01, 0x00, 0x00}},
        {0x01020304u, {0x04, 0x03, 0x02, 0x01}}, {0x7FFFFFFFu, {0xFF, 0xFF, 0xFF, 0x7F}},
        {0x80000000u, {0x00, 0x00, 0x00, 0x80}}, {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const LittleEndianCase& testCase : cases) {
        SCOPED_TRACE(testCase.value);
        // None of the expected bytes is 0xAA, so a byte that was left unwritten fails the
        // comparison.
        unsigned char put[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        tarnvik::PutLittleEndian32(testCase.value, put);
        EXPECT_EQ(std::memcmp(put, testCase.bytes, 4), 0);
        EXPECT_EQ(tarnvik_read_u32(testCase.bytes), testCase.value);

        // The swapped value lies in memory as the image's bytes, and swapping again restores it.
        const std::uint32_t swapped = tarnvik::SwapToImageOrder(testCase.value);
        EXPECT_EQ(std::memcmp(&swapped, testCase.bytes, 4), 0);
        // On a little-endian host the swap leaves the value alone, and on a big-endian one it
        // reverses the four bytes. Either way a second swap undoes the first, so the check holds
        // on both.
        EXPECT_EQ(tarnvik::SwapToImageOrder(swapped), testCase.value);
    }
}

TEST(ByteOrder, StoresTheHeaderAndTurnsTheTableIntoImageBytesAndBack) {
    FileSystemHeader header;
    // The magic fills its eight bytes exactly and has no terminator, hence a copy by length.
    std::memcpy(header.Magic, "Vantorin", 8);
    header.FileCount = 0x00010203u;
    unsigned char headerBytes[12];
    tarnvik::StoreHeader(header, headerBytes);
    // Compared with an explicit length because the highest byte of the count is zero: 0x00010203
    // is stored as 03 02 01 00.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(headerBytes), 12),
              std::string("Vantorin\x03\x02\x01\x00", 12));

    // The first record is README's from the three-file example: name at 62, contents at 77, size
    // 4. The second has large values in all three fields, so a field that was skipped or treated
    // as signed would show.
    FileEntry table[2] = {{0x3E, 0x4D, 0x04}, {0x11223344u, 0xFFFFFFFFu, 0x80000001u}};
    tarnvik::SwapEntryTableToImageOrder(table, 2);
    const unsigned char expected[24] = {
        0x3E, 0,    0,    0,    0x4D, 0,    0,    0,    0x04, 0,    0,    0,
        0x44, 0x33, 0x22, 0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x80,
    };
    // Comparing the table as raw memory relies on records without padding: three 32-bit fields
    // make 12 bytes, two records 24.
    EXPECT_EQ(std::memcmp(table, expected, sizeof(expected)), 0);
    tarnvik::SwapEntryTableToImageOrder(table, 2);
    EXPECT_EQ(table[1].FilenameOffset, 0x11223344u);
    EXPECT_EQ(table[1].FileBinarySize, 0x80000001u);
}

TEST(ImageWriter, WritesTheThreeFileExampleByteForByte) {
    const TempTree tree;
    tree.WriteFile("README", "abcd");
    tree.WriteFile("web.cfg", "");
    tree.WriteFile("web/index.htm", "0123456789");
    const std::string output = tree.Path("out.img");

    std::string area("web/index.htm\0README\0web.cfg\0", 29);
    FileEntry entries[3] = {{48, 0xFFFFFFFF, 0}, {62, 0xFFFFFFFF, 0}, {69, 0xFFFFFFFF, 0}};
    // The record is filled by hand instead of by a walk, so the order of the names in the area is
    // fixed and the image can be compared byte for byte. The arrays belong to the test, and no
    // release step is called on them.
    FileSystemBuild build{};
    build.pRootSourceDirectory = tree.Root().c_str();
    build.pOutputBinaryFilename = output.c_str();
    build.pFilenameBuffer = area.data();
    build.pFileEntries = entries;
    build.FilenameBufferSize = 29;
    build.FileEntryCount = 3;
    // Puts the records in table order before the writer sees them. The names stay as they were,
    // which is why the image has web/index.htm first in the name area but last in the table.
    SortFileEntries(entries, 3, area.data(), 48);

    const WriterResult result = RunWriter(&build);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string root = tree.Root();
    EXPECT_EQ(result.out, "Creating file system image in " + output +
                              "...\n"
                              "    Adding header (12 bytes) to file system image.\n"
                              "    Adding file entry descriptors (36 bytes) to file system image.\n"
                              "    Adding filenames (29 bytes) to file system image.\n"
                              "    Adding 3 entries to file system image.\n"
                              "        " +
                              root + "/README -> README (4 bytes)\n        " + root +
                              "/web.cfg -> web.cfg (0 bytes)\n        " + root +
                              "/web/index.htm -> web/index.htm (10 bytes)\n"
                              "    Total Image Size: 91 bytes\n");

    // The contents start after header, table and names, at 12 + 36 + 29 = 77 (0x4D). README takes
    // 4 bytes, so web.cfg is at 81 (0x51). Being empty it moves nothing, so web/index.htm is at 81
    // too, and its 10 bytes end the image at 91.
    const unsigned char head[] = {
        'V',  'a', 'n', 't', 'o',  'r', 'i', 'n', 0x03, 0, 0, 0, // header
        0x3E, 0,   0,   0,   0x4D, 0,   0,   0,   0x04, 0, 0, 0, // README
        0x45, 0,   0,   0,   0x51, 0,   0,   0,   0x00, 0, 0, 0, // web.cfg
        0x30, 0,   0,   0,   0x51, 0,   0,   0,   0x0A, 0, 0, 0, // web/index.htm
    };
    const std::string expected = std::string(reinterpret_cast<const char*>(head), sizeof(head)) +
                                 area + "abcd" + "0123456789";
    ASSERT_EQ(expected.size(), 91u);
    EXPECT_EQ(ReadWholeFile(output), expected);
    // The record keeps the final values it wrote.
    EXPECT_EQ(entries[2].FileBinaryOffset, 81u);
    EXPECT_EQ(entries[2].FileBinarySize, 10u);
}

TEST(ImageWriter, OneEmptyFileMakesA26ByteImage) {
    const TempTree tree;
    tree.WriteFile("src/a", "");
    Build build(tree.Path("src"), tree.Path("a.img"));
    ASSERT_EQ(build.Status(), 0);
    ASSERT_EQ(RunWriter(build.Get()).status, 0);
    const std::string image = ReadWholeFile(tree.Path("a.img"));
    // 12 bytes of header, 12 of one record and 2 for "a" with its NUL. The empty file adds
    // nothing, so its contents offset is 26, just past the last byte.
    ASSERT_EQ(image.size(), 26u);
    const std::vector<StoredEntry> entries = ReadEntryTable(image);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "a");
    EXPECT_EQ(entries[0].filenameOffset, 24u);
    EXPECT_EQ(entries[0].binaryOffset, 26u);
    EXPECT_EQ(entries[0].binarySize, 0u);
}

// Contents follow the table order whatever the walk met first; equal contents are stored twice;
// empty files in a row share one offset, and the last empty one points at the image's end.
TEST(ImageWriter, LaysContentsBackToBackInTableOrder) {
    const TempTree tree;
    // Created out of order on purpose, and in a subfolder, so that table order cannot come from
    // the order of creation.
    tree.WriteFile("src/zz/late", "LATE");
    tree.WriteFile("src/b", "same");
    tree.WriteFile("src/c", "same");
    tree.WriteFile("src/d0", "");
    tree.WriteFile("src/d1", "");
    tree.WriteFile("src/e", std::string(300, 'e'));
    tree.WriteFile("src/zzz", "");
    Build build(tree.Path("src"), tree.Path("o.img"));
    ASSERT_EQ(build.Status(), 0);
    ASSERT_EQ(RunWriter(build.Get()).status, 0);

    const std::string image = ReadWholeFile(tree.Path("o.img"));
    const std::vector<StoredEntry> entries = ReadEntryTable(image);
    std::vector<std::string> names;
    for (const StoredEntry& entry : entries) {
        names.push_back(entry.name);
    }
    // "zz/late" precedes "zzz" because '/' is below 'z' at the third byte.
    ASSERT_EQ(names, (std::vector<std::string>{"b", "c", "d0", "d1", "e", "zz/late", "zzz"}));
    // The sum in brackets is the length of each name plus its NUL, in table order: 24 bytes. With
    // 12 for the header and 84 for seven records the contents start at 120.
    const std::uint32_t contentsStart = 12 + 12 * 7 + (2 + 2 + 3 + 3 + 2 + 8 + 4);
    std::uint32_t expectedOffset = contentsStart;
    // Adds up the sizes in table order, which leaves no room for gaps or padding. The offsets run
    // 120, 124, 128, 128, 128, 428 and 432, and the image must end at 432 as well.
    for (const StoredEntry& entry : entries) {
        EXPECT_EQ(entry.binaryOffset, expectedOffset) << entry.name;
        expectedOffset += entry.binarySize;
    }
    EXPECT_EQ(image.size(), expectedOffset);
    EXPECT_EQ(entries[1].binaryOffset, entries[0].binaryOffset + 4); // "same" stored twice
    EXPECT_EQ(image.substr(entries[0].binaryOffset, 4), "same");
    EXPECT_EQ(image.substr(entries[1].binaryOffset, 4), "same");
    EXPECT_EQ(entries[2].binaryOffset, entries[3].binaryOffset);
    EXPECT_EQ(entries[6].binaryOffset, image.size());
    EXPECT_EQ(image.substr(entries[5].binaryOffset, 4), "LATE");
}

TEST(ImageWriter, AnImageThatCannotBeOpenedIsReportedWithoutPrefix) {
    const TempTree tree;
    tree.WriteFile("src/f", "x");
    const std::string output = tree.Path("no-such-folder/out.img");
    Build build(tree.Path("src"), output);
    // The walk does not need the output's folder, so the missing folder first matters when the
    // writer opens the image.
    ASSERT_EQ(build.Status(), 0);
    const WriterResult result = RunWriter(build.Get());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Creating file system image in " + output + "...\n");
    EXPECT_EQ(result.err, "Failed to open " + output + " for writing of the file system image.\n");
}

TEST(ImageWriter, AnEmptyTreeFailsAfterTheHeaderWithTheEntryTableMessage) {
    const TempTree tree;
    // A folder without files gives no record, and the walk still succeeds. The writer is then the
    // step that fails, at a table of zero bytes.
    tree.MakeDirectory("src/empty");
    Build build(tree.Path("src"), tree.Path("e.img"));
    ASSERT_EQ(build.Status(), 0);
    const WriterResult result = RunWriter(build.Get());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              "Creating file system image in " + tree.Path("e.img") +
                  "...\n"
                  "    Adding header (12 bytes) to file system image.\n"
                  "    Adding file entry descriptors (0 bytes) to file system image.\n");
    EXPECT_EQ(result.err, "error: Failed to write file entries to file system image.\n");
    // The header is already in the file when the table fails, and it is left there: the magic and
    // a count of zero, 12 bytes.
    EXPECT_EQ(ReadWholeFile(tree.Path("e.img")), std::string("Vantorin\0\0\0\0", 12));
}

TEST(ImageWriter, ASourceFileRemovedAfterTheWalkFailsAndLeavesPlaceholders) {
    const TempTree tree;
    tree.WriteFile("src/a", "aaaa");
    tree.WriteFile("src/b", "bbbb");
    Build build(tree.Path("src"), tree.Path("r.img"));
    ASSERT_EQ(build.Status(), 0);
    // The record still names src/b, so the writer meets the missing file only when it comes to
    // copy it.
    tree.Remove("src/b");

    const WriterResult result = RunWriter(build.Get());
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("/src/b -> b "), std::string::npos);
    EXPECT_EQ(result.out.find("Total Image Size"), std::string::npos);
    // The message starts with a line break because the progress line for src/b has been begun and
    // not ended.
    EXPECT_EQ(result.err, "\nerror: Failed to open " + tree.Path("src/b") + " for read.\n");
    const std::string image = ReadWholeFile(tree.Path("r.img"));
    // Entry a was copied before b failed, yet it holds placeholders too. The final offsets and
    // sizes thus reach the table only after the copying is through, and a reader can tell an
    // unfinished image by them.
    for (const StoredEntry& entry : ReadEntryTable(image)) {
        EXPECT_EQ(entry.binaryOffset, 0xFFFFFFFFu) << entry.name;
        EXPECT_EQ(entry.binarySize, 0u) << entry.name;
    }
}

TEST(ImageWriter, CopiesAFileAtTheSizeItHasWhenCopied) {
    const TempTree tree;
    tree.WriteFile("src/grows", "12");
    Build build(tree.Path("src"), tree.Path("g.img"));
    ASSERT_EQ(build.Status(), 0);
    // The file grows from 2 to 7 bytes between the walk and the copy. A size remembered from the
    // walk would cut the contents short.
    tree.WriteFile("src/grows", "1234567");
    ASSERT_EQ(RunWriter(build.Get()).status, 0);
    const std::string image = ReadWholeFile(tree.Path("g.img"));
    const std::vector<StoredEntry> entries = ReadEntryTable(image);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].binarySize, 7u);
    EXPECT_EQ(image.substr(entries[0].binaryOffset), "1234567");
}

// Special files must never hang the writer; a FIFO cannot be sized.
TEST(ImageWriter, AFifoIsReportedAsAFileThatCannotBeSized) {
    const TempTree tree;
    tree.WriteFile("src/a", "a");
    // A blocking open of a FIFO for reading waits until somebody opens it for writing, which
    // nobody does here, so a plain open would hang the test.
    ASSERT_EQ(mkfifo(tree.Path("src/pipe").c_str(), 0600), 0);
    Build build(tree.Path("src"), tree.Path("f.img"));
    // The walk accepts the FIFO as an entry, and it is the writer that reports it.
    ASSERT_EQ(build.Status(), 0);
    const WriterResult result = RunWriter(build.Get());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "\nerror: Failed to determine file size of " + tree.Path("src/pipe") + "\n");
}

// The image among its sources is refused before the image is opened, so that an earlier image
// stays whole: under its own name, and under another, which the population pass tells by identity
// (a hard link, a symbolic link).
TEST(ImageWriter, RefusesTheImageAmongItsSourcesBeforeOpeningIt) {
    const struct {
        const char* pWhat;
        const char* pRoot;   // relative to the scratch folder, as the image is
        const char* pSource; // the source that is the image
        // link and symlink share this signature, existing path first and new name second, so both
        // can stand in the table directly.
        int (*makeLink)(const char* pImage, const char* pLink); // nullptr: the image itself
    } cases[] = {
        {"the image inside the tree", ".", "self.img", nullptr},
        {"a hard link to it", "src", "src/b", link},
        {"a symbolic link to it", "src", "src/b", symlink},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.pWhat);
        const TempTree tree;
        tree.WriteFile("src/a", "a");
        // The image must exist before the walk: in the first case the walk then finds it as a
        // source, and in the others the links need something to point at.
        tree.WriteFile("self.img", "an image from an earlier run");
        if (testCase.makeLink != nullptr) {
            ASSERT_EQ(testCase.makeLink(tree.Path("self.img").c_str(),
                                        tree.Path(testCase.pSource).c_str()),
                      0);
        }
        Build build(tree.Path(testCase.pRoot), tree.Path("self.img"));
        ASSERT_EQ(build.Status(), 0);
        const WriterResult result = RunWriter(build.Get());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "Creating file system image in " + tree.Path("self.img") + "...\n");
        // The message joins the root as it was given and the name below it, so the first case
        // expects the "." to remain in the path.
        const std::string source =
            tree.Path(testCase.pRoot) + "/" +
            (testCase.makeLink != nullptr ? std::string("b") : std::string(testCase.pSource));
        // No line break comes first here, unlike in the failures during copying, because no
        // entry's progress line has been begun.
        EXPECT_EQ(result.err, "error: " + source +
                                  " is the file system image being written and cannot be added "
                                  "to it.\n");
        EXPECT_EQ(ReadWholeFile(tree.Path("self.img")), "an image from an earlier run");
    }
}

// A source that becomes the image after the walk is still never copied into it: the copy refuses
// it, once the image was truncated, and leaves what it wrote.
TEST(ImageWriter, RefusesASourceThatBecameTheImageAfterTheWalkWhenItMeetsIt) {
    const TempTree tree;
    tree.WriteFile("src/a", "a");
    tree.WriteFile("src/b", "b");
    tree.WriteFile("out.img", "an image from an earlier run");
    Build build(tree.Path("src"), tree.Path("out.img"));
    ASSERT_EQ(build.Status(), 0);
    // The name has to be free before link can create it again. Afterwards src/b and out.img are
    // one file, so opening the image for writing empties both.
    tree.Remove("src/b");
    ASSERT_EQ(link(tree.Path("out.img").c_str(), tree.Path("src/b").c_str()), 0);
    const WriterResult result = RunWriter(build.Get());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "\nerror: " + tree.Path("src/b") +
                              " is the file system image being written and cannot be added to "
                              "it.\n");
    const std::vector<StoredEntry> entries = ReadEntryTable(ReadWholeFile(tree.Path("out.img")));
    ASSERT_EQ(entries.size(), 2u);
    // The table still has its placeholder for b, since the run stopped before the final values
    // were written.
    EXPECT_EQ(entries[1].binaryOffset, tarnvik::format::kPlaceholderBinaryOffset);
}

TEST(ImageWriter, AFullDiskIsReportedNamingTheImage) {
    const TempTree tree;
    tree.WriteFile("src/small", "tiny");
    // On Linux this device opens normally and fails writes with "no space left". The image would
    // be just 12 + 12 + 6 + 4 = 34 bytes, so with buffered output the failure may not show until
    // the buffer is flushed.
    Build build(tree.Path("src"), "/dev/full");
    ASSERT_EQ(build.Status(), 0);
    const WriterResult result = RunWriter(build.Get());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "error: Failed to write file system image /dev/full.\n");
    EXPECT_EQ(result.out.find("Total Image Size"), std::string::npos);
}

TEST(ImageWriter, PositionsAbove2GiBCountAsUntellable) {
    const TempTree tree;
    std::FILE* pStream = std::fopen(tree.Path("sparse").c_str(), "wb");
    ASSERT_NE(pStream, nullptr);
    // Seeking past the end writes nothing, so the file takes no space. 0x7FFFFFFF is the last
    // position that is reported as it is, and one byte further gives -1, the value ftell uses for
    // failure, so callers need a single check for both.
    ASSERT_EQ(fseeko(pStream, 0x7FFFFFFF, SEEK_SET), 0);
    EXPECT_EQ(TellPosition(pStream), 0x7FFFFFFFL);
    ASSERT_EQ(fseeko(pStream, 0x80000000LL, SEEK_SET), 0);
    EXPECT_EQ(TellPosition(pStream), -1L);
    std::fclose(pStream);
}

TEST(ImageWriter, AFileOfAtLeast2GiBCannotBeSized) {
    const TempTree tree;
    tree.WriteFile("src/a", "a");
    tree.WriteFile("src/huge", "");
    // 0x80000000 is the smallest size beyond that limit. The walk still lists the file, and the
    // failure comes when the writer sizes it.
    ASSERT_EQ(truncate(tree.Path("src/huge").c_str(), 0x80000000LL), 0); // sparse: no disk used
    Build build(tree.Path("src"), tree.Path("h.img"));
    ASSERT_EQ(build.Status(), 0);
    const WriterResult result = RunWriter(build.Get());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "\nerror: Failed to determine file size of " + tree.Path("src/huge") + "\n");
}

TEST(ImageWriterAssertions, NullTablesAbortWithAReport) {
    // All other fields are zero, so the name buffer is null. Both paths are set, which leaves the
    // missing buffer as the condition that the report must name.
    FileSystemBuild build{};
    build.pRootSourceDirectory = "r";
    build.pOutputBinaryFilename = "o";
    EXPECT_DEATH(_CreateFileSystemImage(&build), "Assertion failed: "
                                                 "pFileSystemBuild->pFilenameBuffer");
}
