// tarnvik-inspect's commands called below main, on images made by hand in a scratch folder: what
// each prints on standard output, its one error line and its status, captured in-process.
#include "hand_made_image.hpp"
#include "image_file.hpp"
#include "image_search.hpp"
#include "inspect_commands.hpp"
#include "mapped_file.hpp"
#include "printable_name.hpp"
#include "support/captured_call.hpp"
#include "support/test_tree.hpp"

#include <tarnvik/crc32.h>
#include <tarnvik/image_reader.hpp>
#include <tarnvik/update_file.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using tarnvik_inspect::ImageOffset;
using tarnvik_inspect::LoadedImage;
using tarnvik_test::CaptureOutput;
using tarnvik_test::CaptureOutputOnAFullDisk;
using tarnvik_test::Output;
using tarnvik_test::PatternBytes;
using tarnvik_test::TempTree;

// `text` with every "{key}" replaced by its value: the expected lines name paths in the scratch
// folder.
std::string Fill(std::string text, const std::map<std::string, std::string>& values) {
    // Keys are replaced one after another in the map's order, so a value put in for an earlier key
    // is still searched for the markers of later ones. A marker whose key is not in the map stays
    // in the text.
    for (const auto& [key, value] : values) {
        const std::string marker = "{" + key + "}";
        // Goes on behind the value just put in, not at its start, so a value that contains its own
        // marker cannot make the loop run for ever.
        for (std::size_t at = text.find(marker); at != std::string::npos;
             at = text.find(marker, at + value.size())) {
            text.replace(at, marker.size(), value);
        }
    }
    return text;
}

// Differs from OffsetOf(0), although both read from byte 0: only when no offset was given does the
// message about missing magic bytes suggest --offset auto.
ImageOffset NoOffsetGiven() {
    return {};
}

ImageOffset OffsetOf(std::uint64_t bytes) {
    ImageOffset offset;
    offset.given = true;
    offset.bytes = bytes;
    return offset;
}

// Leaves `bytes` alone, since the search is what finds the offset.
ImageOffset AutomaticOffset() {
    ImageOffset offset;
    offset.given = true;
    offset.automatic = true;
    return offset;
}

// The search with an allowance of its own in place of the default, counted in bytes read per byte
// of the file. 0 makes it give up before it has read anything.
ImageOffset SearchAllowing(std::uint64_t bytesPerFileByte) {
    ImageOffset offset = AutomaticOffset();
    offset.searchBytesPerFileByte = bytesPerFileByte;
    return offset;
}

// Three files, a folder among them, in the order a walk met them: an image of 91 bytes whose
// contents start at byte 77.
std::vector<hand_made::File> WorkedExampleFiles() {
    // The header takes 12 bytes and the three entries 12 each, 48 together. The names with their
    // NULs take 14 + 7 + 8 = 29, so the contents start at 77, and 10 + 4 + 0 bytes of contents end
    // the image at 91. Expected listings, byte counts and the CRC-32 in the tests below are
    // written out for exactly these files, so a change here means changing them all.
    return {{"web/index.htm", "<p>hi</p>\n"}, {"README", "read"}, {"web.cfg", ""}};
}

std::string WorkedExampleImage() {
    return hand_made::BuildImage(WorkedExampleFiles());
}

// The worked example as a tree below `root`.
void MakeWorkedExampleTree(const TempTree& scratch, const std::string& root) {
    for (const hand_made::File& file : WorkedExampleFiles()) {
        scratch.WriteFile(root + "/" + file.name, file.contents);
    }
}

// Loads `bytes`, written to a file in `scratch`, and fails the test when it does not load.
void LoadFromFile(const TempTree& scratch, const std::string& bytes, const ImageOffset& offset,
                  LoadedImage* pImage) {
    scratch.WriteFile("image.bin", bytes);
    // LoadImage reports by a bool, while the capture wants a status, hence the turn into 0 or 1.
    const Output load = CaptureOutput([&] {
        return tarnvik_inspect::LoadImage(scratch.Path("image.bin"), offset, pImage) ? 0 : 1;
    });
    // ASSERT needs a function that returns void, and it leaves only this helper. The calling test
    // is marked as failed but carries on with an image that did not load.
    ASSERT_EQ(load.status, 0) << load.err;
    ASSERT_EQ(load.err, "");
}

// The head of an image of one file "a" whose contents end the image at `end`: with the rest of
// the file sparse, a whole image of that size.
std::string ImageEndingAt(std::uint64_t end) {
    // This image is 26 bytes long: 24 of header and entry, then "a" and its NUL. The empty
    // contents therefore begin at byte 26.
    std::string head = hand_made::BuildImage({{"a", ""}});
    // Rewrites the entry's size field so that the contents reach from byte 26 to `end`. For
    // 0x80000000 that is 2147483622 bytes, and the image ends one byte past the 2^31 - 1 that the
    // format allows.
    hand_made::PutU32(&head, hand_made::EntryField(0, 8),
                      static_cast<std::uint32_t>(end - head.size()));
    return head;
}

TEST(LoadImage, FindsTheImageOrNamesWhatIsWrongWithIt) {
    const std::string image = WorkedExampleImage();
    const std::string firmware = PatternBytes(1000, 7);
    std::string nameOutside = image;
    // Byte 5000 is far outside a file of 91 bytes, so the name of entry 0 cannot be read and the
    // message has to do without it.
    hand_made::PutU32(&nameOutside, hand_made::EntryField(0, 0), 5000);
    // What is put at the path before the load. Nothing is done for kMissing, so the path stays
    // free.
    enum class Fixture { kFile, kMissing, kDirectory, kNamedPipe, kSparseFile };
    constexpr std::uint64_t kFourGiB = std::uint64_t{1} << 32;
    struct Case {
        const char* what;
        Fixture fixture;
        std::string bytes;
        ImageOffset offset;
        const char* error; // "" when the image loads
        std::size_t offsetFound;
        std::uint64_t sparseSize = 0; // the size of a sparse file, which holds no bytes
    };
    // The offset rows stand on both sides of a limit. The file is 1091 bytes long, so offset 1091
    // leaves an empty image that is too short for a header, and only 1092 lies past the end. The 4
    // GiB limit is on what follows the offset: a file of 4 GiB and one byte is refused from byte
    // 0, but with offset 1 exactly 4 GiB remain and the load gets as far as the magic bytes.
    const Case cases[] = {
        {"an image file", Fixture::kFile, image, NoOffsetGiven(), "", 0},
        {"an image file at offset 0 given", Fixture::kFile, image, OffsetOf(0), "", 0},
        {"an image at the offset given", Fixture::kFile, firmware + image, OffsetOf(1000), "",
         1000},
        {"an image found by the search", Fixture::kFile, firmware + image, AutomaticOffset(), "",
         1000},
        {"an image after a firmware, no offset given", Fixture::kFile, firmware + image,
         NoOffsetGiven(),
         "{image}: does not begin with the magic bytes \"Vantorin\" (if the image is appended to a "
         "firmware, try --offset auto)",
         0},
        {"an image after a firmware, offset 0 given", Fixture::kFile, firmware + image, OffsetOf(0),
         "{image}: does not begin with the magic bytes \"Vantorin\"", 0},
        {"an offset one byte short", Fixture::kFile, firmware + image, OffsetOf(999),
         "{image} (image at offset 999): does not begin with the magic bytes \"Vantorin\"", 0},
        {"an offset at the end of the file", Fixture::kFile, firmware + image, OffsetOf(1091),
         "{image} (image at offset 1091): too short to hold the 12-byte header", 0},
        {"an offset past the end of the file", Fixture::kFile, firmware + image, OffsetOf(1092),
         "{image}: offset 1092 lies past the end of the file (1091 bytes)", 0},
        {"the search in a firmware alone", Fixture::kFile, firmware, AutomaticOffset(),
         "{image}: no image that verifies ends at the end of the file", 0},
        {"one byte after the image", Fixture::kFile, image + "x", NoOffsetGiven(),
         "{image}: the image ends after 91 bytes, but 1 more byte follows it", 0},
        {"two bytes after the image", Fixture::kFile, image + "xy", NoOffsetGiven(),
         "{image}: the image ends after 91 bytes, but 2 more bytes follow it", 0},
        {"one byte after an image at an offset", Fixture::kFile, firmware + image + "\xff",
         OffsetOf(1000),
         "{image} (image at offset 1000): the image ends after 91 bytes, but 1 more byte "
         "follows it",
         0},
        {"an empty file", Fixture::kFile, "", NoOffsetGiven(),
         "{image}: too short to hold the 12-byte header", 0},
        {"an image cut short", Fixture::kFile, image.substr(0, 85), NoOffsetGiven(),
         "{image}: entry 2 (web/index.htm): contents run past the end of the image", 0},
        {"a name offset outside the file", Fixture::kFile, nameOutside, NoOffsetGiven(),
         "{image}: entry 0: name offset lies outside the filename area", 0},
        {"a missing file", Fixture::kMissing, "", NoOffsetGiven(),
         "cannot open {image}: No such file or directory", 0},
        {"a folder", Fixture::kDirectory, "", NoOffsetGiven(),
         "cannot read {image}: it is a directory", 0},
        {"a named pipe, which no one writes", Fixture::kNamedPipe, "", AutomaticOffset(),
         "cannot read {image}: it is a named pipe, not a regular file", 0},
        {"more than 4 GiB", Fixture::kSparseFile, "", NoOffsetGiven(),
         "{image}: 4294967297 bytes, more than the 4294967296 bytes (4 GiB) an image can span", 0,
         kFourGiB + 1},
        {"an image that ends past 2^31 - 1 bytes", Fixture::kSparseFile, ImageEndingAt(0x80000000),
         NoOffsetGiven(), "{image}: image is longer than 2^31 - 1 bytes", 0, 0x80000000},
        {"4 GiB after the offset", Fixture::kSparseFile, "", OffsetOf(1),
         "{image} (image at offset 1): does not begin with the magic bytes \"Vantorin\"", 0,
         kFourGiB + 1},
        {"a search that may read nothing", Fixture::kFile, firmware + image, SearchAllowing(0),
         "{image}: --offset auto gave up after 0 bytes of search; give the offset with --offset N",
         0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const TempTree scratch;
        const std::string path = scratch.Path("image.bin");
        if (test.fixture == Fixture::kFile) {
            scratch.WriteFile("image.bin", test.bytes);
        } else if (test.fixture == Fixture::kDirectory) {
            scratch.MakeDirectory("image.bin");
        } else if (test.fixture == Fixture::kNamedPipe) {
            // No one ever opens the other end. A plain blocking open for reading would wait for a
            // writer, and the test would hang instead of failing.
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else if (test.fixture == Fixture::kSparseFile) {
            scratch.WriteFile("image.bin", test.bytes);
            // Extends the file without writing the new bytes, which read as zeros, so a file of
            // more than 4 GiB takes next to no room on a file system with sparse files. The bytes
            // written just before stay at its front.
            ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(test.sparseSize)), 0);
        }
        LoadedImage loaded;
        const Output load = CaptureOutput(
            [&] { return tarnvik_inspect::LoadImage(path, test.offset, &loaded) ? 0 : 1; });
        EXPECT_EQ(load.out, "");
        if (std::string(test.error).empty()) {
            EXPECT_EQ(load.status, 0) << load.err;
            EXPECT_EQ(load.err, "");
            EXPECT_EQ(loaded.path, path);
            EXPECT_EQ(loaded.offset, test.offsetFound);
            // The size is that of the image alone. For an image behind the 1000 bytes of firmware
            // it is still 91, not 1091.
            EXPECT_EQ(loaded.size, image.size());
            EXPECT_EQ(loaded.reader.FileCount(), 3u);
            EXPECT_TRUE(loaded.reader.Find("web/index.htm").found);
        } else {
            EXPECT_EQ(load.status, 1);
            EXPECT_EQ(load.err,
                      Fill(std::string("error: ") + test.error + "\n", {{"image", path}}));
        }
    }
}

TEST(ListImage, PrintsOneLinePerEntryInTableOrderWithNamesEscaped) {
    struct Case {
        const char* what;
        std::vector<hand_made::File> files;
        const char* listing;
    };
    // The files are given out of order and the listing comes out sorted by the bytes of the names.
    // The columns are size, offset of the contents and name. In the last row the table ends at 12
    // + 4 * 12 = 60 and the names take 31 bytes, which puts the first contents at 91. Control
    // bytes and the backslash are escaped, while UTF-8 passes through unchanged.
    const Case cases[] = {
        {"the worked example", WorkedExampleFiles(),
         "         4         77  README\n"
         "         0         81  web.cfg\n"
         "        10         81  web/index.htm\n"},
        {"one empty file", {{"a", ""}}, "         0         26  a\n"},
        {"control bytes, a backslash and UTF-8 in names",
         {{"tab\there", "1"}, {"back\\slash", "22"}, {"\xc3\xa9t\xc3\xa9", ""}, {"del\x7f", "3"}},
         "         2         91  back\\\\slash\n"
         "         1         93  del\\x7f\n"
         "         1         94  tab\\x09here\n"
         "         0         95  \xc3\xa9t\xc3\xa9\n"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const TempTree scratch;
        LoadedImage image;
        LoadFromFile(scratch, hand_made::BuildImage(test.files), NoOffsetGiven(), &image);
        const Output list = CaptureOutput([&] { return tarnvik_inspect::ListImage(image); });
        EXPECT_EQ(list.status, 0) << list.err;
        EXPECT_EQ(list.out, test.listing);
        EXPECT_EQ(list.err, "");
    }
}

// One file is "1 file" in every summary line.
TEST(VerifyImage, CountsOneFileInTheSingularAsExtractDoes) {
    // The image is 27 bytes long: 24 of header and entry, 2 for the name and its NUL, 1 of
    // contents. Both commands run on the one loaded image.
    const TempTree scratch;
    LoadedImage image;
    LoadFromFile(scratch, hand_made::BuildImage({{"a", "x"}}), NoOffsetGiven(), &image);
    const Output verify =
        CaptureOutput([&] { return tarnvik_inspect::VerifyImage(image, nullptr); });
    EXPECT_EQ(verify.out, image.path + ": verified: 1 file, 27 bytes\n");
    const Output extract =
        CaptureOutput([&] { return tarnvik_inspect::ExtractImage(image, scratch.Path("out")); });
    EXPECT_EQ(extract.out, image.path + ": extracted 1 file into " + scratch.Path("out") + "\n");
}

TEST(VerifyImage, ComparesTheImageWithATreeAndNamesTheFirstDifference) {
    using Change = void (*)(const TempTree& scratch);
    struct Case {
        const char* what;
        Change change;         // made to the worked example's tree in "tree"
        const char* directory; // the DIR argument, nullptr for none
        const char* out;
        const char* error; // "" when the image verifies
    };
    // The rows fix what counts as a difference. Empty folders do not, since an image holds only
    // files, and links to folders are followed. A name on one side only is reported from the side
    // that has it, and the byte in a message is counted from 0: "rEad" against "read" differs at
    // byte 1. The summary repeats the folder as it was typed, trailing slash included, while the
    // paths in error lines have the extra slashes removed.
    const Case cases[] = {
        {"no folder", [](const TempTree&) {}, nullptr, "{image}: verified: 3 files, 91 bytes\n",
         ""},
        {"the same tree", [](const TempTree&) {}, "{tree}",
         "{image}: verified: 3 files, 91 bytes, the same as {tree}\n", ""},
        {"the same tree, named with a trailing /", [](const TempTree&) {}, "{tree}/",
         "{image}: verified: 3 files, 91 bytes, the same as {tree}/\n", ""},
        {"an empty folder added", [](const TempTree& s) { s.MakeDirectory("tree/empty/too"); },
         "{tree}", "{image}: verified: 3 files, 91 bytes, the same as {tree}\n", ""},
        {"a folder reached through a symbolic link",
         [](const TempTree& s) {
             // The file moves out of the tree and comes back through the link, so the contents
             // match only if the link to the folder is followed.
             s.WriteFile("elsewhere/index.htm", "<p>hi</p>\n");
             s.Remove("tree/web");
             ASSERT_EQ(symlink(s.Path("elsewhere").c_str(), s.Path("tree/web").c_str()), 0);
         },
         "{tree}", "{image}: verified: 3 files, 91 bytes, the same as {tree}\n", ""},
        {"a changed byte", [](const TempTree& s) { s.WriteFile("tree/README", "rEad"); }, "{tree}",
         "", "README differs from {tree}/README at byte 1"},
        {"a longer file", [](const TempTree& s) { s.WriteFile("tree/web.cfg", "x"); }, "{tree}", "",
         "web.cfg holds 0 bytes, but {tree}/web.cfg holds 1"},
        {"a new file, the folder named with a trailing //",
         [](const TempTree& s) { s.WriteFile("tree/web/new.htm", ""); }, "{tree}//", "",
         "{tree}/web/new.htm is not in the image"},
        {"a new last file", [](const TempTree& s) { s.WriteFile("tree/zz", ""); }, "{tree}", "",
         "{tree}/zz is not in the image"},
        {"a removed file", [](const TempTree& s) { s.Remove("tree/README"); }, "{tree}", "",
         "the image holds README, which {tree} does not"},
        {"a named pipe in place of a file",
         [](const TempTree& s) {
             s.Remove("tree/web.cfg");
             // Opening this pipe to compare its contents would wait for a writer, so the command
             // has to look at what kind of file it is first.
             ASSERT_EQ(mkfifo(s.Path("tree/web.cfg").c_str(), 0600), 0);
         },
         "{tree}", "", "{tree}/web.cfg is not a regular file, so no image can hold its contents"},
        {"a dangling symbolic link in place of a file",
         [](const TempTree& s) {
             s.Remove("tree/web.cfg");
             ASSERT_EQ(symlink("nowhere", s.Path("tree/web.cfg").c_str()), 0);
         },
         "{tree}", "", "{tree}/web.cfg is not a regular file, so no image can hold its contents"},
        {"a missing folder", [](const TempTree&) {}, "{tree}/missing", "",
         "cannot open directory {tree}/missing: No such file or directory"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const TempTree scratch;
        MakeWorkedExampleTree(scratch, "tree");
        test.change(scratch);
        LoadedImage image;
        LoadFromFile(scratch, WorkedExampleImage(), NoOffsetGiven(), &image);
        const std::map<std::string, std::string> paths = {{"image", image.path},
                                                          {"tree", scratch.Path("tree")}};
        // A null directory means that no DIR was given, which is not the same as an empty one. The
        // pointer passed below keeps the two apart, and this string is then not used.
        const std::string directory = test.directory != nullptr ? Fill(test.directory, paths) : "";
        const Output verify = CaptureOutput([&] {
            return tarnvik_inspect::VerifyImage(image,
                                                test.directory != nullptr ? &directory : nullptr);
        });
        EXPECT_EQ(verify.out, Fill(test.out, paths));
        if (std::string(test.error).empty()) {
            EXPECT_EQ(verify.status, 0) << verify.err;
            EXPECT_EQ(verify.err, "");
        } else {
            EXPECT_EQ(verify.status, 1);
            EXPECT_EQ(verify.err, Fill(std::string("error: ") + test.error + "\n", paths));
        }
    }
}

TEST(VerifyImage, NamesTheOffsetOfAnImageInsideALargerFile) {
    const TempTree scratch;
    MakeWorkedExampleTree(scratch, "tree");
    LoadedImage image;
    // The image lies behind 300 bytes of other data and is found by the search. The summary has to
    // name that offset, yet count only the 91 bytes of the image.
    LoadFromFile(scratch, PatternBytes(300, 3) + WorkedExampleImage(), AutomaticOffset(), &image);
    const std::string tree = scratch.Path("tree");
    const Output verify = CaptureOutput([&] { return tarnvik_inspect::VerifyImage(image, &tree); });
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_EQ(verify.out, image.path +
                              ": verified: 3 files, 91 bytes, at offset 300, the same as " + tree +
                              "\n");
}

// An update file of `image`: the header <tarnvik/update_file.h> writes, then the image.
std::string UpdateFileOf(const std::string& image) {
    // The header's size comes from the library and is 24 bytes in this format, as the messages in
    // the test below show. Its length and CRC-32 cover the image alone, not the header.
    unsigned char header[TARNVIK_UPDATE_HEADER_SIZE];
    tarnvik_write_update_header(header, static_cast<std::uint32_t>(image.size()),
                                tarnvik_crc32(0, image.data(), image.size()));
    return std::string(reinterpret_cast<const char*>(header), sizeof(header)) + image;
}

// The update file with its header's fields rewritten, its header CRC made to match again.
std::string WithHeaderField(std::string file, std::size_t at, std::uint32_t value) {
    // The order matters: the field is written first, and then the CRC is taken over all the header
    // bytes before the CRC's own place. Done the other way round, the load would stop at the
    // header's CRC and never reach the check of the field.
    hand_made::PutU32(&file, at, value);
    hand_made::PutU32(&file, TARNVIK_UPDATE_HEADER_CRC_OFFSET,
                      tarnvik_crc32(0, file.data(), TARNVIK_UPDATE_HEADER_CRC_OFFSET));
    return file;
}

TEST(VerifyImage, ChecksAnUpdateFileWholeAndNamesWhatIsWrongWithIt) {
    const std::string image = WorkedExampleImage();
    const std::string update = UpdateFileOf(image);
    std::string broken = image;
    // A count of 4 moves the end of the table from byte 48 to byte 60. The names were laid out
    // from byte 48 on, so one of them now lies inside the table and outside the filename area.
    broken[8] = 4; // one entry more than the table holds
    std::string damaged = update;
    // Changes the image's length but leaves the header's CRC as it was. The expected message is
    // about that CRC and not about the length, because the fields are not used until the CRC has
    // vouched for them.
    damaged[TARNVIK_UPDATE_LENGTH_OFFSET] ^= 1;
    struct Case {
        const char* what;
        std::string bytes;
        const char* out;
        const char* err;
    };
    // The size rows count what follows the 24-byte header: one byte cut off leaves 90, one byte
    // added makes 92. In the last row the update header is right in every field, so the fault is
    // found in the image itself, which the message places at offset 24.
    const Case cases[] = {
        {"an update file", update,
         "{image}: verified: 3 files, 91 bytes, an update file with CRC-32 d6ff2d0d\n", ""},
        {"a wrong CRC-32", WithHeaderField(update, TARNVIK_UPDATE_IMAGE_CRC_OFFSET, 0x12345678), "",
         "{image}: update file: the image's CRC-32 is d6ff2d0d, but the header gives 12345678"},
        {"an image cut short", update.substr(0, update.size() - 1), "",
         "{image}: update file: the header gives an image of 91 bytes, but 90 bytes follow it"},
        {"a byte after the image", update + "x", "",
         "{image}: update file: the header gives an image of 91 bytes, but 92 bytes follow it"},
        {"a header whose fields were changed", damaged, "",
         "{image}: update file: the update header's CRC-32 does not match its fields"},
        {"a later format", WithHeaderField(update, TARNVIK_UPDATE_VERSION_OFFSET, 2), "",
         "{image}: update file: the update file's format version is not 1"},
        {"a header cut short", update.substr(0, 20), "",
         "{image}: update file: too short to hold the 24-byte update header"},
        {"an image that does not verify, with its own CRC-32", UpdateFileOf(broken), "",
         "{image} (image at offset 24): entry 2: name offset lies outside the filename area"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const TempTree scratch;
        scratch.WriteFile("site.upd", test.bytes);
        const std::map<std::string, std::string> paths = {{"image", scratch.Path("site.upd")}};
        LoadedImage loaded;
        // Loading and verifying run as one step, so a row does not depend on which of the two
        // finds the fault. Either way there has to be a single error line and status 1.
        const Output verify = CaptureOutput([&] {
            return tarnvik_inspect::LoadImage(scratch.Path("site.upd"), NoOffsetGiven(), &loaded)
                       ? tarnvik_inspect::VerifyImage(loaded, nullptr)
                       : 1;
        });
        EXPECT_EQ(verify.out, Fill(test.out, paths));
        // An empty expected text means no error line at all, not a line that holds just "error: ".
        EXPECT_EQ(verify.err,
                  Fill(test.err, paths).empty() ? "" : "error: " + Fill(test.err, paths) + "\n");
        EXPECT_EQ(verify.status, test.err[0] == '\0' ? 0 : 1);
    }
}

TEST(VerifyImage, StopsAtASymbolicLinkLoopWithOneErrorLine) {
    const TempTree scratch;
    MakeWorkedExampleTree(scratch, "tree");
    // The link points to the folder it stands in, so tree/loop/loop/... names the same folder
    // again at any depth, and a walk that follows links finds no bottom.
    ASSERT_EQ(symlink(".", scratch.Path("tree/loop").c_str()), 0);
    LoadedImage image;
    LoadFromFile(scratch, WorkedExampleImage(), NoOffsetGiven(), &image);
    const std::string tree = scratch.Path("tree");
    const Output verify = CaptureOutput([&] { return tarnvik_inspect::VerifyImage(image, &tree); });
    EXPECT_EQ(verify.status, 1);
    EXPECT_EQ(verify.out, "");
    EXPECT_EQ(verify.err.rfind("error: ", 0), 0u) << verify.err;
    // The first newline has to be the last character, which makes it one line. For empty output
    // both sides would be npos and agree; the check of the prefix above rules that case out.
    EXPECT_EQ(verify.err.find('\n'), verify.err.size() - 1) << verify.err;
    // Only a piece of the path is compared. How deep the walk gets before the system refuses the
    // path, and with which error, depends on the platform.
    EXPECT_NE(verify.err.find(tree + "/loop/loop/"), std::string::npos) << verify.err;
}

TEST(CatFile, WritesTheNamedFileOrSaysThatThereIsNone) {
    struct Case {
        std::string name;
        const char* out;
        const char* error; // "" when the file is there
    };
    // A name has to match an entry byte for byte: a folder's name, another case or a leading slash
    // finds nothing. The newline in the last name is escaped in the message, so that the error
    // stays on one line.
    const Case cases[] = {
        {"README", "read", ""},
        {"web/index.htm", "<p>hi</p>\n", ""},
        {"web.cfg", "", ""},
        {"web", "", "{image} holds no file named web"},
        {"readme", "", "{image} holds no file named readme"},
        {"/README", "", "{image} holds no file named /README"},
        {"", "", "{image} holds no file named "},
        {"line\nbreak", "", "{image} holds no file named line\\x0abreak"},
    };
    const TempTree scratch;
    LoadedImage image;
    LoadFromFile(scratch, WorkedExampleImage(), NoOffsetGiven(), &image);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const Output cat =
            CaptureOutput([&] { return tarnvik_inspect::CatFile(image, test.name); });
        EXPECT_EQ(cat.out, test.out);
        if (std::string(test.error).empty()) {
            EXPECT_EQ(cat.status, 0) << cat.err;
            EXPECT_EQ(cat.err, "");
        } else {
            EXPECT_EQ(cat.status, 1);
            EXPECT_EQ(cat.err,
                      Fill(std::string("error: ") + test.error + "\n", {{"image", image.path}}));
        }
    }
}

// Standard output on a full disk: every command says so in one error line and fails, whatever
// it has done before.
TEST(EveryCommand, ReportsStandardOutputThatCannotBeWritten) {
    using Command = int (*)(const LoadedImage& image, const TempTree& scratch);
    struct Case {
        const char* what;
        Command command;
        const char* error;
    };
    // The messages differ because each names what was lost. For extract the files are on disk by
    // the time the summary fails, so its message adds that all 3 were extracted, and the status is
    // still 1.
    const Case cases[] = {
        {"list",
         [](const LoadedImage& image, const TempTree&) {
             return tarnvik_inspect::ListImage(image);
         },
         "cannot write the listing: No space left on device"},
        {"verify",
         [](const LoadedImage& image, const TempTree&) {
             return tarnvik_inspect::VerifyImage(image, nullptr);
         },
         "cannot write the result to standard output: No space left on device"},
        {"verify with a tree",
         [](const LoadedImage& image, const TempTree& scratch) {
             const std::string tree = scratch.Path("tree");
             return tarnvik_inspect::VerifyImage(image, &tree);
         },
         "cannot write the result to standard output: No space left on device"},
        {"cat",
         [](const LoadedImage& image, const TempTree&) {
             return tarnvik_inspect::CatFile(image, "README");
         },
         "cannot write README to standard output: No space left on device"},
        {"extract",
         [](const LoadedImage& image, const TempTree& scratch) {
             return tarnvik_inspect::ExtractImage(image, scratch.Path("out"));
         },
         "cannot write the summary to standard output: No space left on device (all 3 files "
         "were extracted)"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const TempTree scratch;
        MakeWorkedExampleTree(scratch, "tree");
        LoadedImage image;
        LoadFromFile(scratch, WorkedExampleImage(), NoOffsetGiven(), &image);
        // Only standard output behaves as if the disk were full. The scratch folder can still be
        // written, which extract needs in order to get as far as its summary.
        const Output run = CaptureOutputOnAFullDisk([&] { return test.command(image, scratch); });
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, std::string("error: ") + test.error + "\n");
    }
}

TEST(ExtractImage, WritesEveryFileOrStopsAtTheFirstThatCannotBeWritten) {
    using Prepare = void (*)(const TempTree& scratch);
    struct Case {
        const char* what;
        std::vector<hand_made::File> files;
        Prepare prepare;
        const char* target; // below the scratch folder
        const char* out;
        const char* error; // "" when every file is written
    };
    const std::vector<hand_made::File> workedExample = WorkedExampleFiles();
    const std::vector<hand_made::File> versioned = {{".version", "1.0\n"}, {"bin/app", "\x7f"}};
    // A target is made when only its last folder is missing, and an existing one may be empty. A
    // file in the way is never overwritten, and a link below the target is not entered, even when
    // it leads to a real folder. As with verify, the summary repeats the target as typed, and
    // paths in errors have the extra slashes removed.
    const Case cases[] = {
        {"into a new folder", workedExample, [](const TempTree&) {}, "out",
         "{image}: extracted 3 files into {scratch}/out\n", ""},
        {"into an empty folder named with a trailing /", workedExample,
         [](const TempTree& s) { s.MakeDirectory("out"); }, "out/",
         "{image}: extracted 3 files into {scratch}/out/\n", ""},
        {"onto a file that is already there", versioned,
         [](const TempTree& s) { s.WriteFile("unpacked/.version", "0.9\n"); }, "unpacked/", "",
         "cannot create {scratch}/unpacked/.version: File exists; no file was extracted"},
        {"a file where a folder must go, the target named with a trailing //", workedExample,
         [](const TempTree& s) { s.WriteFile("out/web", "a file"); }, "out//", "",
         "cannot extract web/index.htm: {scratch}/out/web is not a directory that can be "
         "entered (symbolic links are not followed): Not a directory; no file was extracted"},
        {"a symbolic link where a folder must go", workedExample,
         [](const TempTree& s) {
             s.MakeDirectory("outside");
             // The link leads to a real folder that can be written, so an extraction that followed
             // it would succeed and put index.htm into outside.
             s.MakeDirectory("out");
             ASSERT_EQ(symlink(s.Path("outside").c_str(), s.Path("out/web").c_str()), 0);
         },
         "out", "",
         "cannot extract web/index.htm: {scratch}/out/web is not a directory that can be "
         "entered (symbolic links are not followed): Not a directory; no file was extracted"},
        {"a target that is a file", workedExample,
         [](const TempTree& s) { s.WriteFile("out", ""); }, "out", "",
         "cannot open directory {scratch}/out: Not a directory; no file was extracted"},
        {"a target whose parent is missing", workedExample, [](const TempTree&) {}, "no/such/out",
         "",
         "cannot create directory {scratch}/no/such/out: No such file or directory; no file was "
         "extracted"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const TempTree scratch;
        test.prepare(scratch);
        LoadedImage image;
        LoadFromFile(scratch, hand_made::BuildImage(test.files), NoOffsetGiven(), &image);
        const std::map<std::string, std::string> paths = {{"image", image.path},
                                                          {"scratch", scratch.Root()}};
        const std::string target = scratch.Path(test.target);
        const Output extract =
            CaptureOutput([&] { return tarnvik_inspect::ExtractImage(image, target); });
        EXPECT_EQ(extract.out, Fill(test.out, paths));
        if (std::string(test.error).empty()) {
            EXPECT_EQ(extract.status, 0) << extract.err;
            EXPECT_EQ(extract.err, "");
            // Reads the files back from out, so a row that expects success must have out or out/
            // as its target.
            for (const hand_made::File& file : test.files) {
                EXPECT_EQ(tarnvik_test::ReadWholeFile(scratch.Path("out/" + file.name)),
                          file.contents)
                    << file.name;
            }
        } else {
            EXPECT_EQ(extract.status, 1);
            EXPECT_EQ(extract.err, Fill(std::string("error: ") + test.error + "\n", paths));
        }
        // Checked for every row, though only the row with the link makes the folder outside. lstat
        // looks at the name itself and does not follow it, so even a dangling link left there
        // would count as something written.
        struct stat status;
        EXPECT_NE(lstat(scratch.Path("outside/index.htm").c_str(), &status), 0)
            << "written through the symbolic link";
    }
}

// Files in table order: "a", then "b/c", then "z", so that whatever stands in the way of a later
// file would stop the extraction after "a" had been written, were it not checked first.
TEST(ExtractImage, WritesNothingWhenSomethingIsInTheWayOfAnyFile) {
    using Plant = void (*)(const TempTree& scratch);
    struct Case {
        const char* what;
        Plant plant;
        const char* error;
    };
    // Both kinds of obstacle are covered, one in the place of a file and one in the place of a
    // folder on the way to it. The dangling link is one that a check following links would take
    // for a free name, so the name itself has to be looked at.
    const Case cases[] = {
        {"a file in place of the last file", [](const TempTree& s) { s.WriteFile("out/z", "old"); },
         "cannot create {out}/z: File exists"},
        {"a folder in place of the last file", [](const TempTree& s) { s.MakeDirectory("out/z"); },
         "cannot create {out}/z: File exists"},
        {"a dangling symbolic link in place of the last file",
         [](const TempTree& s) {
             s.MakeDirectory("out");
             ASSERT_EQ(symlink("nowhere", s.Path("out/z").c_str()), 0);
         },
         "cannot create {out}/z: File exists"},
        {"a file in place of a later file's folder",
         [](const TempTree& s) { s.WriteFile("out/b", "old"); },
         "cannot extract b/c: {out}/b is not a directory that can be entered (symbolic links are "
         "not followed): Not a directory"},
        {"a symbolic link in place of a later file's folder",
         [](const TempTree& s) {
             s.MakeDirectory("elsewhere");
             s.MakeDirectory("out");
             ASSERT_EQ(symlink(s.Path("elsewhere").c_str(), s.Path("out/b").c_str()), 0);
         },
         "cannot extract b/c: {out}/b is not a directory that can be entered (symbolic links are "
         "not followed): Not a directory"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const TempTree scratch;
        test.plant(scratch);
        LoadedImage image;
        // Given in reverse on purpose: the image's table is sorted by name, so the order of
        // extraction is a, b/c, z however the files were passed in.
        LoadFromFile(scratch, hand_made::BuildImage({{"z", "3"}, {"b/c", "2"}, {"a", "1"}}),
                     NoOffsetGiven(), &image);
        const std::string out = scratch.Path("out");
        const Output extract =
            CaptureOutput([&] { return tarnvik_inspect::ExtractImage(image, out); });
        EXPECT_EQ(extract.status, 1);
        EXPECT_EQ(extract.out, "");
        EXPECT_EQ(extract.err,
                  Fill(std::string("error: ") + test.error + "; no file was extracted\n",
                       {{"out", out}}));
        struct stat status;
        // The file a is first in the table and has nothing in its way. If it exists, the check of
        // the later files came too late.
        EXPECT_NE(lstat(scratch.Path("out/a").c_str(), &status), 0) << "the first file written";
        EXPECT_NE(lstat(scratch.Path("elsewhere/c").c_str(), &status), 0)
            << "written through the symbolic link";
    }
}

// The largest file this process may write, for the life of the object: a write past it fails
// with EFBIG as on a full disk, rather than raising SIGXFSZ.
class FileSizeLimit {
  public:
    // Lowers the limit for the whole process, so every file written during the object's life falls
    // under it, not only those of the code being tested.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // The signal is ignored before the limit is lowered. Its default action ends the process,
        // so there must be no moment at which the low limit holds and the signal still has its
        // default.
        savedHandler_ = signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit changes. A process without privileges cannot raise a hard limit
        // again once it has lowered it, and the destructor could then not put the old one back.
        const rlimit limit{bytes, saved_.rlim_max};
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit() {
        // The reverse of the constructor's order, for the same reason: the limit goes up again
        // before the signal gets its old handler back.
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, savedHandler_);
    }
    // A copy would restore the limit and the handler a second time, possibly in the middle of
    // another object's life.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit saved_{};
    void (*savedHandler_)(int) = SIG_DFL;
};

TEST(ExtractImage, RemovesTheFileItWasWritingAndNamesThoseWrittenBefore) {
    struct Case {
        const char* what;
        std::vector<hand_made::File> files;
        const char* out;
        const char* error;
        std::vector<std::string> left; // the files below the target afterwards
    };
    // Far above the 4096 bytes allowed below, so writing this file fails part of the way through,
    // while the files of one or two bytes beside it are written whole.
    const std::string big = PatternBytes(100000, 1);
    // The big file stands first, in the middle and last in table order. The files completed before
    // it stay on disk and are listed on standard output, one path on each line, so that the user
    // can tell what is there; the one that was cut off is removed. The count in the error line is
    // that of the listed files.
    const Case cases[] = {
        {"the first file too large",
         {{"a", big}, {"b", "2"}},
         "",
         "cannot write {out}/a: File too large (the incomplete file was removed); no file was "
         "extracted",
         {}},
        {"the second file too large",
         {{"a", "1"}, {"b", big}, {"c", "3"}},
         "{out}/a\n",
         "cannot write {out}/b: File too large (the incomplete file was removed); 1 file was "
         "extracted before it",
         {"a"}},
        {"the last file too large, in a folder",
         {{"a", "1"}, {"b/c", "22"}, {"d/e/f", big}},
         "{out}/a\n{out}/b/c\n",
         "cannot write {out}/d/e/f: File too large (the incomplete file was removed); 2 files "
         "were extracted before it",
         {"a", "b/c"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const TempTree scratch;
        LoadedImage image;
        LoadFromFile(scratch, hand_made::BuildImage(test.files), NoOffsetGiven(), &image);
        const std::string out = scratch.Path("out");
        // Declared outside the block so that the limit is already lifted when the results are
        // checked. The limit also has to begin after LoadFromFile, which writes the image of more
        // than 100000 bytes to the scratch folder.
        Output extract;
        {
            const FileSizeLimit limit(4096);
            extract = CaptureOutput([&] { return tarnvik_inspect::ExtractImage(image, out); });
        }
        EXPECT_EQ(extract.status, 1);
        EXPECT_EQ(extract.out, Fill(test.out, {{"out", out}}));
        EXPECT_EQ(extract.err, Fill(std::string("error: ") + test.error + "\n", {{"out", out}}));
        // Takes the contents from the case's own files, so the surviving files are compared byte
        // for byte and not only by name.
        std::map<std::string, std::string> left;
        for (const hand_made::File& file : test.files) {
            if (std::find(test.left.begin(), test.left.end(), file.name) != test.left.end()) {
                left[file.name] = file.contents;
            }
        }
        // Comparing whole maps catches a file left over, such as the cut-off one, as well as a
        // file that is missing.
        EXPECT_EQ(tarnvik_test::FilesBelow(out), left);
    }
}

// The image has verified before any command sees it, so such a name never reaches extraction
// through tarnvik-inspect; extraction refuses it all the same, as the last guard of the target.
// A hostile name never reaches the extraction: the reader refuses the image when it is opened and
// then hands out no file at all.
TEST(ExtractImage, GetsNothingToWriteFromAnImageWhoseNameLeavesTheTarget) {
    const TempTree scratch;
    scratch.MakeDirectory("outside");
    scratch.MakeDirectory("target");
    // Filled in by hand, because LoadImage would refuse this image and the extraction would never
    // be called.
    LoadedImage image;
    image.path = scratch.Path("hostile.bin");
    const std::string bytes = hand_made::BuildImage({{"../outside/x", "pwned"}, {"a", "fine"}});
    // The image only points into `bytes`, which therefore has to stay alive and unchanged until
    // the extraction below has run.
    image.pImage = reinterpret_cast<const std::uint8_t*>(bytes.data());
    image.size = bytes.size();
    EXPECT_EQ(image.reader.Open(image.pImage, image.size).fault,
              tarnvik::ImageFault::kNameMalformed);
    // A refused image counts no files, not even the well-formed "a" beside the bad name. The
    // extraction loops over what the reader offers, so it has nothing to write.
    EXPECT_EQ(image.reader.FileCount(), 0u);

    // The result is dropped, since this test is about what lands on the disk and not about how the
    // command reports it.
    CaptureOutput([&] { return tarnvik_inspect::ExtractImage(image, scratch.Path("target")); });
    struct stat status;
    EXPECT_NE(lstat(scratch.Path("outside/x").c_str(), &status), 0) << "written outside";
    EXPECT_NE(lstat(scratch.Path("target/a").c_str(), &status), 0)
        << "written from a refused image";
}

TEST(FindAppendedImage, TakesTheLowestOffsetOfAnImageThatEndsTheFile) {
    const std::string image = WorkedExampleImage();
    const std::string other = hand_made::BuildImage({{"README", "another copy"}, {"x", ""}});
    // The header and table of the worked example without names or contents. With its count set to
    // 1 it keeps only README's entry, 4 bytes at 77, and so describes an image that ends after 81
    // bytes, well before the end of the file.
    std::string header = image.substr(0, 48);
    hand_made::PutU32(&header, 8, 1);
    // Every kind of false start in one blob of 556 bytes: the bare magic, a header with nothing
    // behind it, a whole valid image at 426 that ends at 483, and last the magic with one byte of
    // a count, which the first bytes of the image that follows complete into a full count.
    const std::string busyFirmware = PatternBytes(300, 1) + "Vantorin" + PatternBytes(50, 2) +
                                     header + PatternBytes(20, 3) + other + PatternBytes(64, 4) +
                                     "Vantorin\x01";
    // The name zz-inner.img sorts last, so the inner image's contents end the outer image and both
    // end at the same byte.
    const std::string outer = hand_made::BuildImage({{"a", "x"}, {"zz-inner.img", image}});
    struct Case {
        const char* what;
        std::string bytes;
        bool found;
        std::size_t offset;
    };
    // An image counts only if it ends exactly where the file ends, and of several the one at the
    // lowest offset is taken. Behind 100 bytes the outer image starts at 100 and the inner one at
    // 152, so the answer is 100. In "xxVant" the search has to drop a partial match and still see
    // the magic that begins at byte 6.
    const Case cases[] = {
        {"an image alone", image, true, 0},
        {"an image after a firmware", PatternBytes(1000, 7) + image, true, 1000},
        {"a firmware ending in part of the magic", "xxVant" + image, true, 6},
        {"a firmware holding the magic, a header and a whole other image", busyFirmware + image,
         true, busyFirmware.size()},
        {"an image holding an image as its last file", PatternBytes(100, 5) + outer, true, 100},
        {"a firmware whose image does not end the file", busyFirmware, false, 0},
        {"an image followed by erased FLASH", image + "\xff\xff", false, 0},
        {"the magic alone", "Vantorin", false, 0},
        {"nothing", "", false, 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const auto* pBytes = reinterpret_cast<const std::uint8_t*>(test.bytes.data());
        const tarnvik_inspect::AppendedImageSearch search = tarnvik_inspect::FindAppendedImage(
            pBytes, test.bytes.size(),
            test.bytes.size() * tarnvik_inspect::kSearchBytesPerFileByte);
        EXPECT_EQ(search.found, test.found);
        // Not finding an image and giving up are separate answers. These files are small enough
        // for the search to finish, so even the rows without an image must not report that it gave
        // up.
        EXPECT_FALSE(search.gaveUp);
        if (test.found) {
            EXPECT_EQ(search.offset, test.offset);
        }
    }
}

// A fake header every 64 bytes of a `size`-byte blob, the appended image after it: the magic, a
// count of 1 and one entry whose name begins right after the table, 0x01 bytes up to the next
// header and one NUL just before the image. Each fake's filename area runs to the end of the
// blob, over every later fake; a verifier that reads it before the contents costs the square
// of the size. `contentsEnd` says where each fake's contents end: at the end of the blob (the
// image's own bytes then follow the fake's end), or at the end of the file.
enum class ContentsEnd { kAtBlobEnd, kAtFileEnd };

std::string FakeHeadersBefore(std::size_t size, const std::string& image, ContentsEnd contentsEnd) {
    std::string blob(size, '\x01');
    // The last fake starts at size - 128 when `size` is a multiple of 64, which leaves the end of
    // the blob free of headers for the two bytes set there below.
    for (std::size_t at = 0; at + 64 < size; at += 64) {
        std::string header("Vantorin", 8);
        header.resize(24);
        // Offsets inside an image count from its own magic, so the end of the blob lies at size -
        // at as seen from this fake.
        const auto areaEnd = static_cast<std::uint32_t>(size - at);
        hand_made::PutU32(&header, 8, 1);
        // The name starts at 24, right behind the 12-byte header and the single 12-byte entry.
        hand_made::PutU32(&header, hand_made::EntryField(0, 0), 24);
        hand_made::PutU32(&header, hand_made::EntryField(0, 4), areaEnd);
        // With the image's size as the length of the contents, the fake ends exactly at the end of
        // the file, so its end alone does not rule it out. With 0 it ends at the blob's end, short
        // of the file's end, and can be dropped without reading its names.
        hand_made::PutU32(
            &header, hand_made::EntryField(0, 8),
            contentsEnd == ContentsEnd::kAtFileEnd ? static_cast<std::uint32_t>(image.size()) : 0);
        blob.replace(at, header.size(), header);
    }
    // With contents up to the end of the file, the last fake would be a real image of one file,
    // the appended image, but for a name that ends in "/".
    blob[size - 2] = '/';
    // Ends the name that runs up to the blob's end. Earlier fakes meet NULs sooner, in the fields
    // of the headers that follow them.
    blob[size - 1] = '\0';
    return blob + image;
}

TEST(FindAppendedImage, ReadsAFewBytesPerByteOfAFileFullOfFakeHeaders) {
    // 8 MiB hold 131071 fakes. Reading each one's filename area to the end would cost about size *
    // size / 128, some 550 thousand million bytes, so a search that does so cannot meet the bound
    // below.
    constexpr std::size_t kSize = 8 << 20;
    const std::string image = WorkedExampleImage();
    for (const ContentsEnd contentsEnd : {ContentsEnd::kAtBlobEnd, ContentsEnd::kAtFileEnd}) {
        SCOPED_TRACE(contentsEnd == ContentsEnd::kAtBlobEnd ? "contents end at the blob's end"
                                                            : "contents end at the file's end");
        const std::string file = FakeHeadersBefore(kSize, image, contentsEnd);
        const tarnvik_inspect::AppendedImageSearch search = tarnvik_inspect::FindAppendedImage(
            reinterpret_cast<const std::uint8_t*>(file.data()), file.size(),
            file.size() * tarnvik_inspect::kSearchBytesPerFileByte);
        EXPECT_TRUE(search.found);
        // The blob is exactly kSize bytes long, so the real image starts there, behind all the
        // fakes.
        EXPECT_EQ(search.offset, kSize);
        // The magic search reads every byte once; each fake is ruled out within the 64 bytes up
        // to the next, at its end or at the second NUL of its filename area.
        EXPECT_LE(search.bytesExamined, 3 * file.size())
            << search.bytesExamined << " bytes read for " << file.size();
    }
}

TEST(FindAppendedImage, GivesUpRatherThanReadMoreThanItsAllowance) {
    // Uses the fakes that end at the end of the file, which cannot be dropped by their end alone
    // and so cost the most to rule out.
    const std::string file =
        FakeHeadersBefore(1 << 20, WorkedExampleImage(), ContentsEnd::kAtFileEnd);
    // Even the largest allowance is half the file, less than the single pass that looking for the
    // magic takes, so the search can never reach the image at the end.
    for (const std::uint64_t allowance : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{4096},
                                          std::uint64_t{file.size() / 2}}) {
        SCOPED_TRACE(allowance);
        const tarnvik_inspect::AppendedImageSearch search = tarnvik_inspect::FindAppendedImage(
            reinterpret_cast<const std::uint8_t*>(file.data()), file.size(), allowance);
        EXPECT_FALSE(search.found);
        EXPECT_TRUE(search.gaveUp);
        // The allowance is a hard limit: the search has to stop before a read that would pass it,
        // not notice afterwards. With an allowance of 0 it may not examine a single byte.
        EXPECT_LE(search.bytesExamined, allowance);
    }
}

// A mapped file that shrinks under the reader: a bus error where the pages are gone, which must
// end the program with one error line instead of a crash.
TEST(MappedFile, ReportsAFileThatShrinksWhileItIsReadInOneErrorLine) {
    const TempTree scratch;
    const std::string path = scratch.Path("image.bin");
    scratch.WriteFile("image.bin", PatternBytes(1 << 20, 5));
    // The statement runs in a child process, so its bus error, its handlers and its exit do not
    // touch the other tests. Cutting the file to 0 bytes takes away every mapped page, and reading
    // the last byte then raises the signal. The exit with 2 at the end is reached when a step of
    // the setup fails or the read goes through, and does not match the 1 that is expected.
    EXPECT_EXIT(
        {
            tarnvik_inspect::ReportFilesShrinkingWhileReadAsErrors();
            tarnvik::FileDescriptor file;
            std::uint64_t size = 0;
            tarnvik_inspect::MappedFile bytes;
            if (tarnvik_inspect::OpenRegularFile(path, &file, &size) &&
                bytes.Load(file, path, 0, static_cast<std::size_t>(size)) &&
                truncate(path.c_str(), 0) == 0) {
                // Printing the byte gives the read a visible effect, so that it cannot be
                // optimised away.
                std::fprintf(stderr, "%d", bytes.Data()[size - 1]);
            }
            std::exit(2);
        },
        testing::ExitedWithCode(1),
        "^error: cannot read " + path + ": it shrank while it was being read\n$");
}

TEST(JoinPath, PutsExactlyOneSlashBetweenAFolderAndAName) {
    struct Case {
        const char* directory;
        const char* joined;
    };
    // Only slashes at the end of the folder are gathered into one; those inside, as in a//b, stay
    // as they are. A folder made of nothing but slashes is the root and has to keep one, since
    // without it "/" would become the relative name .version.
    const Case cases[] = {
        {"out", "out/.version"},   {"out/", "out/.version"}, {"out///", "out/.version"},
        {"/", "/.version"},        {"//", "/.version"},      {"/srv/out/", "/srv/out/.version"},
        {"a//b", "a//b/.version"},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(tarnvik_inspect::JoinPath(test.directory, ".version"), test.joined)
            << test.directory;
    }
}

} // namespace
