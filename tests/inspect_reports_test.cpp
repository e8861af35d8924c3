// tarnvik-inspect's reports called in-process on images made by hand: the size table, its budget
// and its treemap, the differences between two images, and names as UTF-8 for JSON.
#include "hand_made_image.hpp"
#include "image_diff.hpp"
#include "image_file.hpp"
#include "image_size.hpp"
#include "json_output.hpp"
#include "size_treemap.hpp"
#include "support/captured_call.hpp"
#include "support/test_tree.hpp"
#include "utf8_name.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

using tarnvik_inspect::ImageOffset;
using tarnvik_inspect::LoadedImage;
using tarnvik_inspect::SizeRequest;
using tarnvik_inspect::TreemapRectangle;
using tarnvik_test::CaptureOutput;
using tarnvik_test::CaptureOutputOnAFullDisk;
using tarnvik_test::Output;
using tarnvik_test::TempTree;

// Writes `bytes` to `name` in the scratch folder and loads it; fails the test when it does not.
void Load(const TempTree& scratch, const std::string& name, const std::string& bytes,
          LoadedImage* pImage) {
    // ASSERT_EQ works only in a function that returns void, so the image comes back through
    // pImage. LoadImage's bool is turned into a status, which lets CaptureOutput keep its error
    // text for the failure message.
    scratch.WriteFile(name, bytes);
    const Output load = CaptureOutput([&] {
        return tarnvik_inspect::LoadImage(scratch.Path(name), ImageOffset{}, pImage) ? 0 : 1;
    });
    ASSERT_EQ(load.status, 0) << load.err;
}

// The image of these files takes 91 bytes: 12 for the header, 36 for three entries, 14 + 7 + 8 =
// 29 for the names with one ending byte each, and 10 + 4 for the contents. The files are listed
// out of name order on purpose of no test result: the table order is README, web.cfg,
// web/index.htm, since "." sorts before "/".
std::vector<hand_made::File> WorkedExampleFiles() {
    return {{"web/index.htm", "<p>hi</p>\n"}, {"README", "read"}, {"web.cfg", ""}};
}

TEST(Utf8Name, ReplacesEachIllFormedPartAsTheWebDoes) {
    // These three bytes are U+FFFD, the replacement character, in UTF-8.
    const std::string replacement = "\xef\xbf\xbd";
    struct Case {
        std::string bytes;
        std::string text; // what a decoder that replaces gives
    };
    // One replacement stands for the longest start of a valid sequence, or for a single byte where
    // there is none. So e2 82 gives one, but ed a0 80 gives three: after ed only 80 to 9f may
    // follow, so ed ends alone and a0 and 80 are stray. Literals such as "\xe2\x82" "A" are split
    // because a hex escape takes every hex digit after it, and A is one.
    const Case cases[] = {
        {"abc", "abc"},
        {"", ""},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}, // four bytes
        {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"}, // U+10FFFF, the last there is
        {"\xed\x9f\xbf", "\xed\x9f\xbf"},         // just below the surrogates
        {"\xff", replacement},                    // never in UTF-8
        {"\xc3", replacement},                    // cut short
        {"\xe2\x82", replacement},                // cut short: one part
        {"\xe2\x82"
         "A",
         replacement + "A"}, // ended by another character
        {"\xf0\x9f\x98", replacement},
        {"a\x80"
         "b",
         "a" + replacement + "b"},                                 // a lone continuation byte
        {"\xed\xa0\x80", replacement + replacement + replacement}, // a surrogate
        {"\xf4\x90\x80\x80", replacement + replacement + replacement + replacement},
        {"\xc0\xaf", replacement + replacement}, // overlong
        {"\xe0\x80\xaf", replacement + replacement + replacement},
        {"\xf0\x80\x80", replacement + replacement + replacement},
        {"\xf5\x80", replacement + replacement},
        {"\xc3\xa9\xff\xc3", "\xc3\xa9" + replacement + replacement},
    };
    for (const Case& test : cases) {
        // The bytes are traced in hex, because many cases are not text that a terminal could show.
        SCOPED_TRACE(tarnvik_inspect::HexBytes(test.bytes.data(), test.bytes.size()));
        EXPECT_EQ(tarnvik_inspect::ToUtf8Replacing(test.bytes), test.text);
        // Validity needs no column of its own: well-formed text comes through the replacing
        // unchanged, and an ill-formed part changes it, so the bytes equal the text exactly where
        // they are valid.
        EXPECT_EQ(tarnvik_inspect::IsValidUtf8(test.bytes.data(), test.bytes.size()),
                  test.bytes == test.text);
    }
    // The length is passed because the first byte is zero and would end a C string. Each byte
    // gives two lowercase digits, leading zero included.
    EXPECT_EQ(tarnvik_inspect::HexBytes("\x00\x7f\x80\xff", 4), "007f80ff");
}

TEST(PutName, GivesNameHexOnlyWhereTheNameIsNotUtf8) {
    // The name is given by pointer and length, here two bytes for the accented letter and four for
    // ".txt". A valid name gets no name_hex, so the presence of that key tells a reader that
    // "name" is not exact.
    tarnvik_inspect::Json valid = tarnvik_inspect::Json::object();
    tarnvik_inspect::PutName("\xc3\xa9.txt", 6, &valid);
    EXPECT_EQ(valid.dump(), "{\"name\":\"\xc3\xa9.txt\"}");
    tarnvik_inspect::Json invalid = tarnvik_inspect::Json::object();
    // The byte e9 opens a three-byte sequence that the quote breaks off, so it becomes one
    // replacement character. The quote and the newline are valid and are merely escaped by the
    // dump. The hex 61 e9 22 0a keeps all four original bytes, which "name" alone no longer does.
    tarnvik_inspect::PutName("a\xe9\"\n", 4, &invalid);
    EXPECT_EQ(invalid.dump(), "{\"name\":\"a\xef\xbf\xbd\\\"\\n\",\"name_hex\":\"61e9220a\"}");
}

TEST(SizeImage, PrintsEachFolderTheLargestFilesAndTheOverheadToTheExactTotal) {
    const TempTree scratch;
    LoadedImage image;
    Load(scratch, "image.bin", hand_made::BuildImage(WorkedExampleFiles()), &image);
    // A default request has no budget, no JSON and no page, so the plain table is all that comes
    // out. Folder rows overlap: the 14 bytes of "./" include the 10 of "web/". Only the contents
    // and the overhead add up to the whole, 14 + 77 = 91, and each percentage is of those 91
    // bytes, such as 10 / 91 = 11.0%.
    const Output size =
        CaptureOutput([&] { return tarnvik_inspect::SizeImage(image, SizeRequest{}); });
    EXPECT_EQ(size.status, 0) << size.err;
    EXPECT_EQ(size.err, "");
    // 91 bytes: the header, 3 entries of 12, 29 bytes of names, 14 of contents.
    EXPECT_EQ(size.out, "     bytes       %  folders, each with every folder below it\n"
                        "        14   15.4%  ./\n"
                        "        10   11.0%  web/\n"
                        "\n"
                        "     bytes       %  files, the largest first\n"
                        "        10   11.0%  web/index.htm\n"
                        "         4    4.4%  README\n"
                        "         0    0.0%  web.cfg\n"
                        "\n"
                        "     bytes       %  overhead\n"
                        "        12   13.2%  header\n"
                        "        36   39.6%  entry table, 3 entries\n"
                        "        29   31.9%  filename area\n"
                        "        77   84.6%  overhead in all\n"
                        "\n"
                        "        91  100.0%  the image: 3 files and the overhead\n");
}

TEST(MeasureImage, TotalsEveryFolderBelowItsParentAndKeepsTheTenLargest) {
    const TempTree scratch;
    // The names "a.b/y" and "ab/w" stand beside the folder "a" to catch a match by bare prefix,
    // which would count them into it. In the table "a.b/y" also comes before "a/x", as "." is the
    // byte before "/", so the folders cannot simply be kept in the order in which the files first
    // name them.
    std::vector<hand_made::File> files = {
        {"a/x", std::string(5, 'x')},     {"a.b/y", std::string(7, 'y')},
        {"a/b/z", std::string(3, 'z')},   {"ab/w", std::string(11, 'w')},
        {"a/b/c/v", std::string(2, 'v')}, {"top", ""},
    };
    // Six more of one size: a tie is broken by table order.
    for (const char* pName : {"t6", "t1", "t5", "t2", "t4", "t3"}) {
        files.push_back({pName, std::string(4, 't')});
    }
    LoadedImage image;
    Load(scratch, "image.bin", hand_made::BuildImage(files), &image);
    const tarnvik_inspect::ImageSizes sizes = tarnvik_inspect::MeasureImage(image);

    // One pass fills the order of the folders and, keyed by full path, their totals. The root has
    // the empty path.
    std::vector<std::string> folders;
    std::map<std::string, std::uint64_t> bytes;
    std::map<std::string, std::uint32_t> counts;
    for (std::uint32_t f = 0; f < sizes.folders.size(); f++) {
        const tarnvik_inspect::FolderTotal& folder = sizes.folders[f];
        const std::string path = tarnvik_inspect::FolderPath(sizes, f);
        folders.push_back(path);
        bytes[path] = folder.bytes;
        counts[path] = folder.files;
        // Each folder is named by its own name, below a parent that stands before it.
        if (f == 0) {
            EXPECT_EQ(folder.parent, tarnvik_inspect::kNoFolder);
            EXPECT_EQ(folder.depth, 0u);
            continue;
        }
        // This must be an ASSERT: the next check uses parent as an index, which a value such as
        // kNoFolder would take out of range. A parent before its children also lets a forward walk
        // find every parent already seen.
        ASSERT_LT(folder.parent, f) << path;
        EXPECT_EQ(folder.depth, sizes.folders[folder.parent].depth + 1) << path;
        // A folder keeps only its last component, and FolderPath joins the components up to the
        // root. For "a/b" the last byte of the path must be the name "b".
        EXPECT_EQ(path.substr(path.size() - folder.name.size()), folder.name);
    }
    // "/" sorts before every other byte, so each folder stands right above those below it.
    EXPECT_EQ(folders, (std::vector<std::string>{"", "a", "a/b", "a/b/c", "a.b", "ab"}));
    // The bytes of a file count in each folder above it, so the root holds all 52. Folder "a" gets
    // 5 of its own, 3 from "a/b" and 2 from "a/b/c", which makes 10.
    EXPECT_EQ(bytes[""], 5u + 7 + 3 + 11 + 2 + 6 * 4);
    EXPECT_EQ(bytes["a"], 5u + 3 + 2);
    EXPECT_EQ(bytes["a/b"], 3u + 2);
    EXPECT_EQ(counts["a"], 3u);
    // The empty file "top" adds no bytes but is counted: six named files and six of the "t" ones.
    EXPECT_EQ(counts[""], 12u);

    std::vector<std::string> largest;
    // The entries of largest are indexes into the image's table, not names. A name comes back as a
    // pointer and a length, so both are needed to build the string.
    for (const std::uint32_t index : sizes.largest) {
        const char* pName = nullptr;
        std::size_t length = 0;
        ASSERT_TRUE(image.reader.Name(index, &pName, &length));
        largest.emplace_back(pName, length);
    }
    // The sizes run 11, 7, 5, six times 4, then 3, which makes ten. The files of 2 and 0 bytes,
    // "a/b/c/v" and "top", fall off the end.
    EXPECT_EQ(largest, (std::vector<std::string>{"ab/w", "a.b/y", "a/x", "t1", "t2", "t3", "t4",
                                                 "t5", "t6", "a/b/z"}));
    // In numbers: 12 for the header, 144 for 12 entries and 51 for the names give 207 of overhead,
    // and 52 of contents make 259.
    EXPECT_EQ(sizes.Overhead() + sizes.contents, sizes.image);
    EXPECT_EQ(sizes.image, image.size);
    const std::string table = tarnvik_inspect::SizeTable(image, sizes);
    // With more than ten files the table says how many it shows of how many. The spaces before and
    // the newline after "a.b/" tie the second search to a whole folder row, not to the file
    // "a.b/y".
    EXPECT_NE(table.find("  the 10 largest of 12 files\n"), std::string::npos) << table;
    EXPECT_NE(table.find("  a.b/\n"), std::string::npos) << table;
}

TEST(SizeImage, AnswersABudgetWithTheRoomLeftOrTheExcessAndStatus1) {
    const TempTree scratch;
    LoadedImage image;
    Load(scratch, "image.bin", hand_made::BuildImage(WorkedExampleFiles()), &image);
    struct Case {
        std::uint64_t budget;
        int status;
        const char* lastLine; // on standard output
        const char* error;
    };
    // The budget is inclusive: 91 bytes fit 91 and fail at 90. Zero is a real budget, which is why
    // the request needs budgetGiven as well as the number. The excess of 1 is worded "1 byte".
    const Case cases[] = {
        {4096, 0, "{image}: 91 bytes fit the budget of 4096 bytes with 4005 bytes to spare\n", ""},
        {91, 0, "{image}: 91 bytes fit the budget of 91 bytes with 0 bytes to spare\n", ""},
        {90, 1, "        91  100.0%  the image: 3 files and the overhead\n",
         "error: {image}: 91 bytes exceed the budget of 90 bytes by 1 byte\n"},
        {0, 1, "        91  100.0%  the image: 3 files and the overhead\n",
         "error: {image}: 91 bytes exceed the budget of 0 bytes by 91 bytes\n"},
    };
    // The path of the image is known only once the scratch folder exists, so the cases hold a mark
    // of seven characters that is replaced here. Text without the mark, such as an empty error, is
    // returned as it is.
    auto fill = [&](std::string text) {
        const std::size_t at = text.find("{image}");
        return at == std::string::npos ? text : text.replace(at, 7, image.path);
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.budget);
        SizeRequest request;
        request.budgetGiven = true;
        request.budget = test.budget;
        const Output size =
            CaptureOutput([&] { return tarnvik_inspect::SizeImage(image, request); });
        EXPECT_EQ(size.status, test.status);
        const std::string last = fill(test.lastLine);
        // Without this the subtraction below would wrap round for output shorter than the expected
        // line, and substr would throw.
        ASSERT_GE(size.out.size(), last.size());
        // A budget that is met adds its verdict as the last line of standard output. One that is
        // exceeded still prints the whole table, so the last line there is the total, and the
        // verdict goes to standard error.
        EXPECT_EQ(size.out.substr(size.out.size() - last.size()), last);
        EXPECT_EQ(size.err, fill(test.error));
    }
}

TEST(SizeImage, ReportsStandardOutputThatCannotBeWritten) {
    const TempTree scratch;
    LoadedImage image;
    Load(scratch, "image.bin", hand_made::BuildImage(WorkedExampleFiles()), &image);
    // Both forms must notice the failed write and report it in the same words, status 1 included,
    // instead of ending as if the output had arrived.
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "table");
        SizeRequest request;
        request.json = json;
        const Output size =
            CaptureOutputOnAFullDisk([&] { return tarnvik_inspect::SizeImage(image, request); });
        EXPECT_EQ(size.status, 1);
        EXPECT_EQ(size.err, "error: cannot write the table to standard output: No space left on "
                            "device\n");
    }
    const Output list =
        CaptureOutputOnAFullDisk([&] { return tarnvik_inspect::ListImageAsJson(image); });
    EXPECT_EQ(list.status, 1);
    EXPECT_EQ(list.err, "error: cannot write the listing: No space left on device\n");
}

// Whether `inner` lies inside `outer`, but for rounding.
bool Inside(const TreemapRectangle& inner, const TreemapRectangle& outer) {
    // Positions reach 1000 here, where neighbouring doubles lie about 1e-13 apart, so this allows
    // for many roundings and is still far below any visible error. It widens the outer rectangle.
    const double slack = 1e-9;
    return inner.x >= outer.x - slack && inner.y >= outer.y - slack &&
           inner.x + inner.width <= outer.x + outer.width + slack &&
           inner.y + inner.height <= outer.y + outer.height + slack;
}

// The slack works the other way here: two rectangles must reach into each other by more than it,
// on both axes. Neighbours that share the edge x = 500 do not overlap, as 500 + 1e-9 is not below
// 500.
bool Overlap(const TreemapRectangle& a, const TreemapRectangle& b) {
    const double slack = 1e-9;
    return a.x + slack < b.x + b.width && b.x + slack < a.x + a.width &&
           a.y + slack < b.y + b.height && b.y + slack < a.y + a.height;
}

TEST(LayOutTreemap, GivesEveryNonEmptyFileAnAreaInProportionInsideItsFolder) {
    std::vector<std::vector<hand_made::File>> trees;
    trees.push_back(WorkedExampleFiles());
    trees.push_back({{"one", "x"}});
    std::vector<hand_made::File> mixed;
    // The index picks the folder by its remainder by 3 and the size by its square, so the tree
    // repeats exactly on every run. For i = 5 this is "js/lib/f5" with 1 + 925 = 926 bytes; each
    // multiple of 7 gives an empty file, six of the 40.
    for (int i = 0; i < 40; i++) {
        const std::string folder = i % 3 == 0 ? "" : i % 3 == 1 ? "img/" : "js/lib/";
        // Sizes from 1 byte to a few thousand, and some empty files among them.
        const std::size_t size = i % 7 == 0 ? 0 : static_cast<std::size_t>(1 + (i * i * 37) % 4000);
        mixed.push_back({folder + "f" + std::to_string(i), std::string(size, 'm')});
    }
    trees.push_back(mixed);
    // Folders deeper than the depth shown: their files lie in the deepest frame shown.
    std::string deep;
    for (int level = 0; level < 12; level++) {
        deep += "d" + std::to_string(level) + "/";
    }
    trees.push_back({{deep + "a", "aaaa"}, {deep + "b/c", "cc"}, {"d0/e", "e"}, {"top", "t"}});
    for (const std::vector<hand_made::File>& files : trees) {
        SCOPED_TRACE(files.size());
        const TempTree scratch;
        LoadedImage image;
        Load(scratch, "image.bin", hand_made::BuildImage(files), &image);
        const tarnvik_inspect::ImageSizes sizes = tarnvik_inspect::MeasureImage(image);
        const double width = 1000;
        const double height = 600;
        const std::vector<TreemapRectangle> rectangles =
            tarnvik_inspect::LayOutTreemap(image, sizes, width, height);

        // The maps and leaves hold pointers into rectangles, which is const and outlives them, so
        // no growth of the vector can move what they point to.
        std::map<std::string, const TreemapRectangle*> folders;
        std::map<std::string, int> fileRectangles;
        std::vector<const TreemapRectangle*> leaves; // files and the overhead
        double leafArea = 0;
        for (const TreemapRectangle& rectangle : rectangles) {
            // The share is of the whole image, overhead included. In the worked example the file
            // of 10 bytes gets 10 / 91 of 600,000, about 65,934. Folders are held to the same
            // rule, so their frames may take no area for borders or titles.
            const double share =
                static_cast<double>(rectangle.bytes) / static_cast<double>(sizes.image);
            EXPECT_NEAR(rectangle.width * rectangle.height, share * width * height, 1e-6)
                << rectangle.name;
            EXPECT_GE(rectangle.width, 0);
            EXPECT_GE(rectangle.height, 0);
            if (rectangle.kind == TreemapRectangle::Kind::kFolder) {
                // Folders stay out of the leaves, since their area is that of the files in them
                // and would be counted twice.
                folders[rectangle.name] = &rectangle;
                continue;
            }
            if (rectangle.kind == TreemapRectangle::Kind::kFile) {
                fileRectangles[rectangle.name]++;
                // Inside the rectangle of every folder on its way down to the depth shown, which
                // came before it.
                std::uint32_t depth = 0;
                // Each slash ends one folder path: "js/lib/f5" looks up "js" and then "js/lib".
                // The depth is raised inside the condition, so the walk stops at the first folder
                // too deep to have a frame.
                for (std::size_t slash = rectangle.name.find('/');
                     slash != std::string::npos && ++depth <= tarnvik_inspect::kFolderDepthShown;
                     slash = rectangle.name.find('/', slash + 1)) {
                    const auto folder = folders.find(rectangle.name.substr(0, slash));
                    ASSERT_NE(folder, folders.end()) << rectangle.name;
                    EXPECT_TRUE(Inside(rectangle, *folder->second)) << rectangle.name;
                }
            } else {
                // Whatever is neither folder nor file must be the overhead. A second such
                // rectangle would show in the area sum below, which would then exceed the map.
                EXPECT_EQ(rectangle.bytes, sizes.Overhead());
            }
            leaves.push_back(&rectangle);
            leafArea += rectangle.width * rectangle.height;
        }
        // Every byte of the image is in exactly one leaf, and the leaves tile the map.
        EXPECT_NEAR(leafArea, width * height, 1e-6);
        // Area alone would not prove a tiling, as an overlap could make up for a gap. Lying inside
        // the map, not overlapping and adding up to its area do so together.
        for (std::size_t i = 0; i < leaves.size(); i++) {
            EXPECT_TRUE(Inside(*leaves[i], TreemapRectangle{TreemapRectangle::Kind::kFolder, "", 0,
                                                            0, 0, width, height, 0}));
            for (std::size_t j = i + 1; j < leaves.size(); j++) {
                EXPECT_FALSE(Overlap(*leaves[i], *leaves[j]))
                    << leaves[i]->name << " and " << leaves[j]->name;
            }
        }
        for (const hand_made::File& file : files) {
            // Looking up an absent name in the map gives 0, which is what an empty file must have:
            // it has no rectangle at all.
            EXPECT_EQ(fileRectangles[file.name], file.contents.empty() ? 0 : 1) << file.name;
        }
    }
}

TEST(SizeImage, WritesTheTreemapPageButNeverOverTheImage) {
    const TempTree scratch;
    LoadedImage image;
    // The name holds each of the five characters that HTML gives a meaning, and the second file is
    // empty, so it has no area and can appear on the page only in a list.
    Load(scratch, "image.bin", hand_made::BuildImage({{"a<b>&\"'", "12"}, {"empty", ""}}), &image);
    SizeRequest request;
    request.htmlPath = scratch.Path("map.html");
    const Output size = CaptureOutput([&] { return tarnvik_inspect::SizeImage(image, request); });
    EXPECT_EQ(size.status, 0) << size.err;
    EXPECT_NE(size.out.find("the image: 2 files and the overhead"), std::string::npos);
    const std::string page = tarnvik_test::ReadWholeFile(request.htmlPath);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // page begins with the doctype.
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(page.find("data-name=\"a&lt;b&gt;&amp;&quot;&#39;\""), std::string::npos);
    EXPECT_NE(page.find("<li>empty</li>"), std::string::npos);
    // Self-contained: nothing is fetched, nothing runs.
    for (const char* pFetch : {"src=", "href=", "url(", "@import", "<script", "<link"}) {
        EXPECT_EQ(page.find(pFetch), std::string::npos) << pFetch;
    }

    // Kept to prove at the end that the refusal came before the image was opened for writing,
    // which could have emptied it.
    const std::string before = tarnvik_test::ReadWholeFile(image.path);
    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {image.path,
         "error: cannot write the treemap to " + image.path + ": it is the image itself\n"},
        {scratch.Path("no/such/map.html"), "error: cannot write the treemap to " +
                                               scratch.Path("no/such/map.html") +
                                               ": No such file or directory\n"},
        {"/dev/full", "error: cannot write the treemap to /dev/full: No space left on device\n"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.path);
        request.htmlPath = test.path;
        const Output refused =
            CaptureOutput([&] { return tarnvik_inspect::SizeImage(image, request); });
        EXPECT_EQ(refused.status, 1);
        // A page that cannot be written leaves standard output empty, so a caller does not take a
        // printed table for success.
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, test.error);
    }
    EXPECT_EQ(tarnvik_test::ReadWholeFile(image.path), before);
}

TEST(DiffImages, ListsWhatChangedInNameOrderThenTheTotalAndTheOverhead) {
    struct Case {
        const char* what;
        std::vector<hand_made::File> oldFiles;
        std::vector<hand_made::File> newFiles;
        int status;
        const char* out;
    };
    // Status 0 goes with no output and 1 with a difference. In the mixed case the old names take 8
    // bytes, so 12 + 36 + 8 = 56 of overhead and 7 of contents make 63; the new image has 71 + 8 =
    // 79. The unchanged "d/x" is not listed, while the added empty "e" is. The byte 01 in a name
    // is printed escaped.
    const Case cases[] = {
        {"the same image", WorkedExampleFiles(), WorkedExampleFiles(), 0, ""},
        {"the same files, the filename area in another order",
         WorkedExampleFiles(),
         {{"web.cfg", ""}, {"README", "read"}, {"web/index.htm", "<p>hi</p>\n"}},
         0,
         ""},
        {"one byte other, the size the same",
         {{"a", "abc"}},
         {{"a", "abd"}},
         1,
         "changed   3 -> 3 bytes (+0)  a\n"
         "total     29 -> 29 bytes (+0)\n"
         "overhead  26 -> 26 bytes (+0)\n"},
        {"added, removed and changed, in name order",
         {{"b", "1"}, {"d/x", "4444"}, {"c", "22"}},
         {{"a\x01", "new"}, {"c", "2"}, {"d/x", "4444"}, {"e", ""}},
         1,
         "added     3 bytes  a\\x01\n"
         "removed   1 bytes  b\n"
         "changed   2 -> 1 bytes (-1)  c\n"
         "added     0 bytes  e\n"
         "total     63 -> 79 bytes (+16)\n"
         "overhead  56 -> 71 bytes (+15)\n"},
        {"an empty file becomes one with bytes",
         {{"e", ""}},
         {{"e", "x"}},
         1,
         "changed   0 -> 1 bytes (+1)  e\n"
         "total     26 -> 27 bytes (+1)\n"
         "overhead  26 -> 26 bytes (+0)\n"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const TempTree scratch;
        LoadedImage oldImage;
        LoadedImage newImage;
        Load(scratch, "old.bin", hand_made::BuildImage(test.oldFiles), &oldImage);
        Load(scratch, "new.bin", hand_made::BuildImage(test.newFiles), &newImage);
        const Output diff =
            CaptureOutput([&] { return tarnvik_inspect::DiffImages(oldImage, newImage); });
        EXPECT_EQ(diff.status, test.status);
        EXPECT_EQ(diff.out, test.out);
        // A difference is an answer and not an error, so standard error stays empty even with
        // status 1.
        EXPECT_EQ(diff.err, "");
    }
}

TEST(DiffImages, AnswersStandardOutputThatCannotBeWrittenAsTrouble) {
    const TempTree scratch;
    LoadedImage oldImage;
    LoadedImage newImage;
    Load(scratch, "old.bin", hand_made::BuildImage({{"a", "1"}}), &oldImage);
    Load(scratch, "new.bin", hand_made::BuildImage({{"a", "2"}}), &newImage);
    const Output diff =
        CaptureOutputOnAFullDisk([&] { return tarnvik_inspect::DiffImages(oldImage, newImage); });
    // The images do differ, so 1 would be the plain answer. The failed write must win with 2, or a
    // caller would trust a list of differences that was never delivered.
    EXPECT_EQ(diff.status, 2);
    EXPECT_EQ(diff.err,
              "error: cannot write the differences to standard output: No space left on device\n");
}

} // namespace
