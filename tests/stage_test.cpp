// tarnvik-stage's pieces: the glob rules of EXCLUDE and GZIP, the gzip form every build must make
// alike, the CRC-32 of the image's identity, and a depfile that carries any byte of a name.
#include "stage/pack_outputs.hpp"
#include "stage/staging.hpp"
#include "support/captured_call.hpp"
#include "support/scratch_folder.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using tarnvik::stage::Crc32;
using tarnvik::stage::DepfileText;
using tarnvik::stage::GzipBytes;
using tarnvik::stage::MatchesAny;
using tarnvik::stage::StagedTree;
using tarnvik::stage::StageTree;

struct GlobCase {
    const char* glob;
    const char* name;
    bool isFolder;
    bool matches;
};

TEST(StageGlobs, MatchALastComponentAsFnmatchDoesAndATrailingSlashOnlyFolders) {
    const GlobCase cases[] = {
        {"*", ".DS_Store", false, true}, // a leading dot is no exception
        {"*.map", "app.js.map", false, true}, {"*.map", "app.js.MAP", false, false},
        {"*.map", "docs.map", true, true}, // a glob without "/" matches folders too
        {".git/", ".git", true, true},        {".git/", ".git", false, false},
        {"build/", "build.txt", true, false}, {"?.c", "a.c", false, true},
        {"?.c", "ab.c", false, false},        {"[ab].txt", "b.txt", false, true},
        {"[ab].txt", "c.txt", false, false},  {"*~", "notes.txt~", false, true},
    };
    for (const GlobCase& item : cases) {
        EXPECT_EQ(MatchesAny({item.glob}, item.name, item.isFolder), item.matches)
            << item.glob << " against " << item.name << (item.isFolder ? " (a folder)" : "");
    }
    EXPECT_FALSE(MatchesAny({}, "anything", false));
}

std::string Inflate(const std::string& packed) {
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
    std::string copy = packed;
    stream.next_in = reinterpret_cast<Bytef*>(&copy[0]);
    stream.avail_in = static_cast<uInt>(copy.size());
    std::string out;
    char buffer[4096];
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    EXPECT_EQ(status, Z_STREAM_END);
    inflateEnd(&stream);
    return out;
}

TEST(StageGzip, TheSameBytesEveryTimeWithNoNameNoTimeAndAFixedOsByte) {
    std::string text;
    for (int i = 0; i < 200; ++i) {
        text += "<p>line " + std::to_string(i % 7) + "</p>\n";
    }
    for (const std::string& input : {text, std::string(), std::string(1, '\0')}) {
        std::string first;
        std::string second;
        ASSERT_TRUE(GzipBytes(input, &first));
        ASSERT_TRUE(GzipBytes(input, &second));
        EXPECT_EQ(first, second);
        // ID1 ID2 CM FLG, MTIME 0, XFL 2 (the slowest level), OS 3.
        EXPECT_EQ(first.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10));
        EXPECT_EQ(Inflate(first), input);
    }
}

TEST(StageCrc32, IsTheIeeeCrcOfZlib) {
    EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(Crc32(""), 0u);
}

TEST(StageDepfile, CarriesEveryByteOfANameThroughALinkAndEscapesTheRest) {
    tarnvik_test::TempTree tree;
    std::vector<std::string> dependencies = {tree.Path("plain name.txt")};
    for (int code = 1; code < 256; ++code) {
        if (code != '/') {
            dependencies.push_back(tree.Path("n" + std::string(1, static_cast<char>(code)) + "e"));
        }
    }
    std::string text;
    ASSERT_TRUE(
        DepfileText(tree.Path("the stamp"), dependencies, tree.Path("links"), false, &text));
    const std::string plain = tree.Path("plain name.txt");
    std::string escapedPlain;
    for (char c : plain) {
        escapedPlain += c == ' ' ? std::string("\\ ") : std::string(1, c);
    }
    EXPECT_NE(text.find(escapedPlain), std::string::npos) << text;
    // The names of letters and digits are plain; every other goes through links/N, in order.
    std::size_t links = 0;
    for (std::size_t i = 1; i < dependencies.size(); ++i) {
        const char byte = dependencies[i][dependencies[i].size() - 2];
        const bool plainByte = std::isalnum(static_cast<unsigned char>(byte)) != 0 ||
                               std::string("_.+,@~ -").find(byte) != std::string::npos;
        if (plainByte) {
            continue;
        }
        const std::string link = tree.Path("links/" + std::to_string(links++));
        char target[PATH_MAX];
        const ssize_t length = readlink(link.c_str(), target, sizeof target);
        ASSERT_GT(length, 0) << link;
        EXPECT_EQ(std::string(target, static_cast<std::size_t>(length)), dependencies[i]);
        EXPECT_NE(text.find(link), std::string::npos);
    }
    EXPECT_GT(links, 150u);
    // Each line holds no byte that the build tools' depfile syntax would read otherwise.
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte < 0x7F))
            << "byte " << static_cast<int>(byte);
    }
}

// A listing that fails part-way is not its end: the entries it did not give would be missing from
// an image reported complete. Run as Stage.ListingsThatFailPartWay, with the fault shim breaking
// every listing after the entry of the name below.
TEST(StageWalk, AListingThatFailsPartWayRefusesTheStage) {
    const char* pAfter = std::getenv("TARNVIK_FAULT_LISTING_ERROR_AFTER");
    if (pAfter == nullptr) {
        GTEST_SKIP() << "needs the fault shim's broken listings";
    }
    const struct {
        const char* pFile;
        const char* pError; // after "label: "
    } cases[] = {
        {"", "DIRECTORY site cannot be listed: Input/output error\n"},
        {"sub/", "the folder site/sub cannot be listed: Input/output error\n"},
        {"sub/deeper/", "the folder site/sub/deeper cannot be listed: Input/output error\n"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.pFile);
        const tarnvik_test::TempTree tree;
        tree.WriteFile("site/index.html", "i");
        tree.WriteFile("site/sub/deeper/page.html", "p");
        tree.WriteFile(std::string("site/") + testCase.pFile + pAfter, "x");
        StagedTree staged;
        const tarnvik_test::Output stage = tarnvik_test::CaptureOutput([&] {
            return StageTree("label", tree.Path("site"), "site", {}, tree.Path("stage"), 5,
                             &staged);
        });
        EXPECT_EQ(stage.err, std::string("label: ") + testCase.pError);
        EXPECT_EQ(stage.status, 1);
    }
}

} // namespace
