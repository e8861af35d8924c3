// The lookup a device's web server makes: request paths against an image of a small site.
#include "hand_made_image.hpp"

#include <tarnvik/url_lookup.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A site with an index in the root, a folder with only the older index name, a folder without any
// index, gzip forms beside some files, and a file that is stored only as ".gz".
std::string SiteImage() {
    // Each pair is a stored name and its contents. Some entries matter for what they lack:
    // style.CSS and img/logo.png have no gzip form, so a client that accepts gzip must still get
    // the plain file, and data/archive.tar.gz has no plain data/archive.tar beside it. The dot in
    // a.b/readme belongs to the folder and must not be taken for an extension.
    return hand_made::BuildImage({
        {"index.html", "<root>"},
        {"index.html.gz", "gz<root>"},
        {"app.js", "js"},
        {"app.js.gz", "gz-js"},
        {"style.CSS", "css"},
        {"old/index.htm", "<old>"},
        {"old/index.htm.gz", "gz<old>"},
        {"img/logo.png", "png"},
        {"data/archive.tar.gz", "tgz"},
        {"noext", "?"},
        {"a.b/readme", "r"},
    });
}

// Opens a fresh site image before each test. The bytes are kept in a member beside the opened
// image, so they stay in place for as long as a test makes lookups.
class UrlLookup : public testing::Test {
  protected:
    void SetUp() override {
        image_ = SiteImage();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no lookup runs on an
        // image that did not open.
        ASSERT_EQ(tarnvik_open(&opened_, image_.data(), image_.size(), nullptr),
                  TARNVIK_FAULT_NONE);
    }

    // Passes the length of the string rather than relying on a terminator, so a NUL byte inside a
    // path reaches the lookup. A path given as a plain C string is cut at its first NUL on
    // conversion to std::string.
    int Find(const std::string& path, unsigned flags, tarnvik_url_match* pMatch) const {
        return tarnvik_find_url(&opened_, path.data(), path.size(), flags, pMatch);
    }

    std::string image_;
    tarnvik_image opened_{};
};

// One request that must be answered with a file. The expected name is the stored one, without a
// leading slash. In these rows gzip is 1 where the ".gz" form stands in for the path asked for,
// and mimeType is then that of the path without ".gz".
struct FoundCase {
    const char* path;
    unsigned flags;
    const char* name;
    int gzip;
    const char* mimeType;
};

// Asking for /app.js with gzip accepted gives app.js.gz with gzip 1 and text/javascript, while
// asking for /app.js.gz by name gives the same file with gzip 0 and application/gzip. The path
// ends at the first "?" or "#", whichever comes first, and a missing leading slash makes no
// difference.
TEST_F(UrlLookup, FindsFilesIndexPagesAndGzipFormsWithTheirMimeTypes) {
    const FoundCase cases[] = {
        {"/", 0, "index.html", 0, "text/html"},
        {"", 0, "index.html", 0, "text/html"},
        {"/", TARNVIK_ACCEPT_GZIP, "index.html.gz", 1, "text/html"},
        {"/index.html", 0, "index.html", 0, "text/html"},
        {"/app.js", 0, "app.js", 0, "text/javascript"},
        {"/app.js", TARNVIK_ACCEPT_GZIP, "app.js.gz", 1, "text/javascript"},
        {"app.js", TARNVIK_ACCEPT_GZIP, "app.js.gz", 1, "text/javascript"},
        {"/app.js?v=3#top", TARNVIK_ACCEPT_GZIP, "app.js.gz", 1, "text/javascript"},
        {"/app.js#x?y", 0, "app.js", 0, "text/javascript"},
        {"/app.js.gz", TARNVIK_ACCEPT_GZIP, "app.js.gz", 0, "application/gzip"},
        {"/style.CSS", TARNVIK_ACCEPT_GZIP, "style.CSS", 0, "text/css"},
        {"/old/", 0, "old/index.htm", 0, "text/html"},
        {"/old/", TARNVIK_ACCEPT_GZIP, "old/index.htm.gz", 1, "text/html"},
        {"/img/logo.png", TARNVIK_ACCEPT_GZIP, "img/logo.png", 0, "image/png"},
        {"/data/archive.tar.gz", 0, "data/archive.tar.gz", 0, "application/gzip"},
        {"/data/archive.tar", TARNVIK_ACCEPT_GZIP, "data/archive.tar.gz", 1,
         "application/octet-stream"},
        {"/noext", 0, "noext", 0, "application/octet-stream"},
        {"/a.b/readme", 0, "a.b/readme", 0, "application/octet-stream"},
    };
    for (const FoundCase& testCase : cases) {
        // Names the row in failure messages, since all rows share the same assertions.
        SCOPED_TRACE(std::string(testCase.path) + (testCase.flags != 0 ? " (gzip)" : ""));
        tarnvik_url_match match{};
        // Ends the test on a miss, because the fields compared below mean something only after a
        // hit.
        ASSERT_EQ(Find(testCase.path, testCase.flags, &match), 1);
        EXPECT_EQ(std::string(match.file.name, match.file.name_length), testCase.name);
        EXPECT_EQ(match.gzip, testCase.gzip);
        // Compares the text; EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(match.mime_type, testCase.mimeType);
    }
}

// A NULL path of no bytes is the empty path: the root's index page, found without handing NULL to
// a comparison (the sanitizers' build holds it to that).
TEST_F(UrlLookup, TakesANullPathOfNoBytesForTheEmptyPath) {
    // The braces around the flag give both list elements the type unsigned, which a loop over a
    // braced list needs to deduce its element type.
    for (const unsigned flags : {0u, unsigned{TARNVIK_ACCEPT_GZIP}}) {
        tarnvik_url_match fromNull{};
        tarnvik_url_match fromEmpty{};
        ASSERT_EQ(tarnvik_find_url(&opened_, nullptr, 0, flags, &fromNull), 1);
        ASSERT_EQ(tarnvik_find_url(&opened_, "", 0, flags, &fromEmpty), 1);
        // Equal indexes show that both calls reached the same stored file, whichever form of the
        // index page the flags select.
        EXPECT_EQ(fromNull.file.index, fromEmpty.file.index);
        EXPECT_EQ(fromNull.gzip, fromEmpty.gzip);
    }
}

TEST_F(UrlLookup, TellsAbsentPathsFromRefusedOnes) {
    // Near misses that are well formed: /APP.JS differs from app.js in case, /index.htm is not
    // stored in the root, and the slash after /app.js/ asks for a folder. /old has an index page
    // but lacks its final slash, so it is absent too, not found.
    const char* const absent[] = {
        "/missing.html", "/img",       "/img/",    "/old",           "/app",
        "/APP.JS",       "/index.htm", "/app.js/", "/img/logo.png/",
    };
    for (const char* pPath : absent) {
        SCOPED_TRACE(pPath);
        tarnvik_url_match match{};
        EXPECT_EQ(Find(pPath, TARNVIK_ACCEPT_GZIP, &match), 0);
    }
    // A file stored only in its gzip form exists only for a client that accepts gzip.
    tarnvik_url_match match{};
    EXPECT_EQ(Find("/data/archive.tar", 0, &match), 0);
    // Dot segments are refused, not resolved, even where the result would exist, as with
    // /old/../app.js. Empty segments are refused as well. The strings holding a NUL need their
    // length spelled out, or they would end at it: "/app.js", the NUL and ".png" make 7 + 1 + 4 =
    // 12 bytes. In the last row the NUL follows the "?", so the query is checked too.
    const std::string refused[] = {
        "/../index.html",
        "/old/../app.js",
        "/./app.js",
        "/old/.",
        "/old/..",
        "//app.js",
        "/old//index.htm",
        "/..",
        std::string("/app.js\0.png", 12),
        std::string("/\0", 2),
        std::string("/app.js?\0", 9),
    };
    for (const std::string& path : refused) {
        SCOPED_TRACE(path);
        tarnvik_url_match refusedMatch{};
        EXPECT_EQ(Find(path, TARNVIK_ACCEPT_GZIP, &refusedMatch), -1);
    }
}

TEST_F(UrlLookup, ComparesExtensionsWithoutRegardToCase) {
    // The last rows fix where an extension begins and ends: html5 must not match as html, a final
    // dot leaves an empty extension, .htm counts although nothing precedes it, and the dot in
    // x.css/file lies in a folder name.
    const char* const types[][2] = {
        {"a.HTML", "text/html"},
        {"a.Htm", "text/html"},
        {"a.js", "text/javascript"},
        {"a.MJS", "text/javascript"},
        {"a.json", "application/json"},
        {"a.svg", "image/svg+xml"},
        {"a.JPG", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},
        {"a.gif", "image/gif"},
        {"a.ico", "image/x-icon"},
        {"a.webp", "image/webp"},
        {"a.txt", "text/plain"},
        {"a.xml", "application/xml"},
        {"a.wasm", "application/wasm"},
        {"a.woff", "font/woff"},
        {"a.WOFF2", "font/woff2"},
        {"a.pdf", "application/pdf"},
        {"a.gz", "application/gzip"},
        {"a.html5", "application/octet-stream"},
        {"a.", "application/octet-stream"},
        {".htm", "text/html"},
        {"x.css/file", "application/octet-stream"},
    };
    for (const auto& type : types) {
        EXPECT_STREQ(tarnvik_mime_type(type[0], std::strlen(type[0])), type[1]) << type[0];
    }
}

// Folders nested and side by side, index pages in every form, and names that share a prefix with a
// folder's, for what the answer 0 says about a path.
std::string FolderImage() {
    // In byte order "-" and "." come before "/", so img-x/index.html and img.png sort ahead of
    // img/a, and twin.gz ahead of twin/index.html. Names beginning like a folder's therefore do
    // not all lie inside that folder.
    return hand_made::BuildImage({
        {"docs/index.html", "<docs>"},
        {"docs/api/index.htm", "<api>"},
        {"docs/api/v2/index.html.gz", "gz<v2>"},
        {"docs/api/v2/notes.txt", "n"},
        {"gzonly/index.html.gz", "gz<gzonly>"},
        {"gzhtm/index.htm.gz", "gz<gzhtm>"},
        {"both/index.htm", "<both>"},
        {"both/index.html.gz", "gz<both>"},
        {"noindex/file.txt", "f"},
        {"noindex/sub/index.html", "<sub>"},
        {"img.png", "png"},
        {"img-x/index.html", "<img-x>"},
        {"img/a", "a"},
        {"packed.js.gz", "gz-js"},
        {"both.css", "css"},
        {"both.css.gz", "gz-css"},
        {"twin.gz", "gz-twin"},
        {"twin/index.html", "<twin>"},
    });
}

// One path that must be answered 0, with what the match says besides. In these rows redirect is 1
// where adding a final slash would name a folder with an index page, and needsGzip is 1 where a
// ".gz" form exists but the flags do not accept it.
struct AbsentCase {
    const char* path;
    unsigned flags;
    int redirect;
    int needsGzip;
};

TEST(UrlLookupOfFolders, SaysWhenAnAbsentPathIsAFolderOrNeedsGzip) {
    const std::string image = FolderImage();
    tarnvik_image opened{};
    ASSERT_EQ(tarnvik_open(&opened, image.data(), image.size(), nullptr), TARNVIK_FAULT_NONE);
    const AbsentCase cases[] = {
        // A folder named without its "/", its index in any form, whatever the flags.
        {"/docs", 0, 1, 0},
        {"/docs", TARNVIK_ACCEPT_GZIP, 1, 0},
        {"/docs/api", 0, 1, 0},
        {"/docs/api/v2", 0, 1, 0},
        {"/docs/api/v2", TARNVIK_ACCEPT_GZIP, 1, 0},
        {"/gzonly", 0, 1, 0},
        {"/gzonly", TARNVIK_ACCEPT_GZIP, 1, 0},
        {"/gzhtm", 0, 1, 0},
        {"/both", 0, 1, 0},
        {"/noindex/sub", 0, 1, 0},
        {"/img-x", 0, 1, 0},
        // A folder without an index page stays absent, named either way.
        {"/noindex", TARNVIK_ACCEPT_GZIP, 0, 0},
        {"/noindex/", TARNVIK_ACCEPT_GZIP, 0, 0},
        {"/img", TARNVIK_ACCEPT_GZIP, 0, 0},
        {"/img/", 0, 0, 0},
        // The index page held only as ".gz", asked for without gzip.
        {"/gzonly/", 0, 0, 1},
        {"/gzhtm/", 0, 0, 1},
        {"/docs/api/v2/", 0, 0, 1},
        // A file held only as ".gz".
        {"/packed.js", 0, 0, 1},
        {"/packed.js?v=1", 0, 0, 1},
        // A ".gz" name is never looked up as the ".gz" of another.
        {"/packed.js.gz.gz", 0, 0, 0},
        {"/twin.gz.gz", TARNVIK_ACCEPT_GZIP, 0, 0},
        // Both at once: a file held only as ".gz" beside a folder of the same name.
        {"/twin", 0, 1, 1},
        // Names that merely share a prefix with a folder or a file.
        {"/doc", TARNVIK_ACCEPT_GZIP, 0, 0},
        {"/docs/ap", 0, 0, 0},
        {"/img.pn", 0, 0, 0},
        {"/img-", 0, 0, 0},
        {"/packed", 0, 0, 0},
        {"/packed.j", TARNVIK_ACCEPT_GZIP, 0, 0},
        {"/both.c", 0, 0, 0},
    };
    for (const AbsentCase& testCase : cases) {
        SCOPED_TRACE(std::string(testCase.path) + (testCase.flags != 0 ? " (gzip)" : ""));
        tarnvik_url_match match{};
        // Neither answer is ever expected to be 7, so a field the lookup leaves unwritten fails
        // the comparison below.
        match.redirect = match.needs_gzip = 7;
        ASSERT_EQ(tarnvik_find_url(&opened, testCase.path, std::strlen(testCase.path),
                                   testCase.flags, &match),
                  0);
        EXPECT_EQ(match.redirect, testCase.redirect);
        EXPECT_EQ(match.needs_gzip, testCase.needsGzip);
    }
}

struct FoundInFolderCase {
    const char* path;
    unsigned flags;
    const char* name;
    int gzip;
};

// The index forms are tried in the order index.html.gz, index.html, index.htm.gz, index.htm as far
// as these rows show it, the ".gz" ones being passed over without the flag. So /both/ gives
// index.html.gz with gzip accepted and index.htm without.
TEST(UrlLookupOfFolders, FindsEveryFormOfAnIndexAndClearsBothAnswersOnAHit) {
    const std::string image = FolderImage();
    tarnvik_image opened{};
    ASSERT_EQ(tarnvik_open(&opened, image.data(), image.size(), nullptr), TARNVIK_FAULT_NONE);
    const FoundInFolderCase cases[] = {
        {"/docs/", 0, "docs/index.html", 0},
        {"/docs/api/", TARNVIK_ACCEPT_GZIP, "docs/api/index.htm", 0},
        {"/docs/api/v2/", TARNVIK_ACCEPT_GZIP, "docs/api/v2/index.html.gz", 1},
        {"/gzonly/", TARNVIK_ACCEPT_GZIP, "gzonly/index.html.gz", 1},
        {"/gzhtm/", TARNVIK_ACCEPT_GZIP, "gzhtm/index.htm.gz", 1},
        // index.html in its ".gz" form comes before index.htm, and only with gzip accepted.
        {"/both/", TARNVIK_ACCEPT_GZIP, "both/index.html.gz", 1},
        {"/both/", 0, "both/index.htm", 0},
        {"/packed.js", TARNVIK_ACCEPT_GZIP, "packed.js.gz", 1},
        {"/packed.js.gz", 0, "packed.js.gz", 0},
        {"/both.css", 0, "both.css", 0},
        {"/both.css", TARNVIK_ACCEPT_GZIP, "both.css.gz", 1},
        {"/twin", TARNVIK_ACCEPT_GZIP, "twin.gz", 1},
        {"/img.png", 0, "img.png", 0},
        {"/img/a", 0, "img/a", 0},
    };
    for (const FoundInFolderCase& testCase : cases) {
        SCOPED_TRACE(std::string(testCase.path) + (testCase.flags != 0 ? " (gzip)" : ""));
        tarnvik_url_match match{};
        match.redirect = match.needs_gzip = 7;
        ASSERT_EQ(tarnvik_find_url(&opened, testCase.path, std::strlen(testCase.path),
                                   testCase.flags, &match),
                  1);
        EXPECT_EQ(std::string(match.file.name, match.file.name_length), testCase.name);
        EXPECT_EQ(match.gzip, testCase.gzip);
        EXPECT_EQ(match.redirect, 0);
        EXPECT_EQ(match.needs_gzip, 0);
        tarnvik_file atIndex{};
        // The index in a match must lead back to the same file through tarnvik_file_at.
        ASSERT_EQ(tarnvik_file_at(&opened, match.file.index, &atIndex), 1);
        // Compares pointers, not text: both calls must give the same address for the name.
        EXPECT_EQ(atIndex.name, match.file.name);
    }
    // A refused path clears both too.
    tarnvik_url_match match{};
    match.redirect = match.needs_gzip = 7;
    // The length 15 covers the whole path: 5 for "/docs", 3 for "/.." and 7 for "/gzonly". The
    // folder it would resolve to has an index page, yet no redirect is reported.
    EXPECT_EQ(tarnvik_find_url(&opened, "/docs/../gzonly", 15, 0, &match), -1);
    EXPECT_EQ(match.redirect, 0);
    EXPECT_EQ(match.needs_gzip, 0);
}

TEST(UrlLookupText, ComparesAsciiLettersWithoutRegardToCaseAndNothingElse) {
    struct Case {
        const char* text;
        const char* lower;
        int equal;
    };
    // Letters differ from their other case by 0x20, and so do "@" (0x40) from "`" (0x60) and "["
    // (0x5B) from "{" (0x7B); these pairs catch a comparison that flips that bit without checking
    // for a letter. The byte 0xC7 is "G" (0x47) with the top bit set and must not match "g". A
    // prefix is not equal in either direction.
    const Case cases[] = {
        {"gzip", "gzip", 1}, {"GZip", "gzip", 1},   {"X-GZIP", "x-gzip", 1}, {"", "", 1},
        {"gzi", "gzip", 0},  {"gzipx", "gzip", 0},  {"gzip", "", 0},         {"", "gzip", 0},
        {"gz1p", "gzip", 0}, {"GZIP@", "gzip`", 0}, {"[", "{", 0},           {"\xc7zip", "gzip", 0},
    };
    for (const Case& testCase : cases) {
        // The text goes in with its length and the lower-case side without one, so the latter has
        // to end in a NUL.
        EXPECT_EQ(tarnvik_ascii_equal_ignoring_case(testCase.text, std::strlen(testCase.text),
                                                    testCase.lower),
                  testCase.equal)
            << testCase.text << " / " << testCase.lower;
    }
}

TEST(UrlLookupOfAnUnopenedImage, FindsNothingAndRefusesNothingWellFormed) {
    const std::string broken = "Vantorin\x01";
    tarnvik_image image{};
    // The open has to fail here, since the lookups below are about the state a failed open leaves
    // behind.
    ASSERT_NE(tarnvik_open(&image, broken.data(), broken.size(), nullptr), TARNVIK_FAULT_NONE);
    tarnvik_url_match match{};
    EXPECT_EQ(tarnvik_find_url(&image, "/", 1, TARNVIK_ACCEPT_GZIP, &match), 0);
    EXPECT_EQ(tarnvik_find_url(&image, nullptr, 0, 0, &match), 0);
    // The path alone decides a refusal, so /.. gives -1 here too, where well-formed paths give 0.
    EXPECT_EQ(tarnvik_find_url(&image, "/..", 3, 0, &match), -1);
}

} // namespace
