// tarnvik-stage's pieces: the glob rules of EXCLUDE and GZIP, the shared rules of the options, the
// gzip form every build must make alike and where none is made, the CRC-32 of the image's identity,
// a depfile that carries any byte of a name, and the program's command line as a user meets it.
#include "stage/option_rules.hpp"
#include "stage/pack_outputs.hpp"
#include "stage/staging.hpp"
#include "support/captured_call.hpp"
#include "support/program_runner.hpp"
#include "support/scratch_folder.hpp"

#include <tarnvik/path_glob.h>
#include <tarnvik/update_file.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using tarnvik::stage::Crc32;
using tarnvik::stage::DepfileText;
using tarnvik::stage::GzipBytes;
using tarnvik::stage::MatchesAny;
using tarnvik::stage::OptionProblem;
using tarnvik::stage::RequirementProblem;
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

// A glob with a "/" is matched against the path below the folder, each wildcard within one
// component; one without, against the last component at any depth.
TEST(StageGlobs, MatchAPathWhereTheGlobHoldsASlash) {
    const GlobCase cases[] = {
        {"secret/key.pem", "secret/key.pem", false, true},
        {"secret/key.pem", "a/secret/key.pem", false, false}, // anchored at the folder packed
        {"key.pem", "a/secret/key.pem", false, true},         // a last component at any depth
        {"/key.pem", "key.pem", false, true},
        {"/key.pem", "a/key.pem", false, false}, // a leading "/" anchors a name
        {"docs/*.map", "docs/a.map", false, true},
        {"docs/*.map", "docs/sub/b.map", false, false}, // "*" never crosses a "/"
        {"*/HEAD", ".git/HEAD", false, true},           // nor stops at a leading dot
        {"a/?/f", "a/b/f", false, true},
        {"a/?/f", "a/b/c/f", false, false},
        {"a/*/", "a/secret", true, true},
        {"a/*/", "a/secret", false, false},
        {"build/", "x/build", true, true}, // a trailing "/" alone anchors nothing
        {"css/[ab].css", "css/a.css", false, true},
        {"css/[ab].css", "css/c.css", false, false},
    };
    for (const GlobCase& item : cases) {
        EXPECT_EQ(MatchesAny({item.glob}, item.name, item.isFolder), item.matches)
            << item.glob << " against " << item.name << (item.isFolder ? " (a folder)" : "");
    }
}

// The matcher of <tarnvik/path_glob.h> is the one the stage, serve and the HTTP engine share; the
// pipeline's globs were fnmatch's before it, so it is held to fnmatch's answer (C locale) over
// every pair of these globs and names, with and without FNM_PATHNAME.
TEST(StageGlobs, MatchAsFnmatchDoesOverEveryPairOfATable) {
    const char* const globs[] = {
        "*",
        "?",
        "a*",
        "*a",
        "a*b*c",
        "*.js",
        "a?c",
        "[abc]",
        "[!abc]",
        "[^a]x",
        "[a-c]*",
        "[]a]",
        "[!]a]",
        "[a-]",
        "[-a]",
        "[z-a]",
        "[[:digit:]]*",
        "[[:alpha:][:digit:]]",
        "[[:upper:]]",
        "[[:space:]]",
        "[[:punct:]]",
        "[[:xdigit:]]x",
        "[ab",
        "a[",
        "\\*",
        "\\[a]",
        "a\\",
        "[\\]]",
        "*/*",
        "a/*",
        "*/b",
        "a/?",
        "a*/b*",
        "a/[b/]c",
        "a[/]b",
        "**",
        "*?*",
        "*a*a*a",
        ".*",
        "a.b",
        "*.tar.gz",
        "assets/*",
        "a/b/c",
        "[.]x",
        "*[",
    };
    const char* const names[] = {
        "",
        "a",
        "b",
        "x",
        "abc",
        "aXbYc",
        "app.js",
        "a/b",
        "a/bc",
        "ab/c",
        "a/b/c",
        "]",
        "-",
        "z",
        "5ab",
        "Q",
        " ",
        "!",
        "fx",
        "[ab",
        "a[",
        "\\",
        "*",
        "[a]",
        "a\\",
        "a/[b",
        "ab/bb",
        "aaa",
        "aXaYa",
        ".git",
        "a.b",
        "axb",
        "x.tar.gz",
        "assets/app.js",
        "assets/img/a.png",
        "a/",
        ".x",
        "x[",
        "abcabc",
        "a/c",
    };
    for (const char* glob : globs) {
        for (const char* name : names) {
            for (const int pathname : {0, 1}) {
                const bool expected = fnmatch(glob, name, pathname ? FNM_PATHNAME : 0) == 0;
                const bool got = tarnvik_glob_match(glob, std::strlen(glob), name,
                                                    std::strlen(name), pathname) != 0;
                EXPECT_EQ(got, expected)
                    << glob << " against " << name << (pathname ? " (a path)" : "");
            }
        }
    }
}

// The rules come from cmake/tarnvik_image_options.list, which CMake reads too: these are the
// values at their edges, read by std::regex as CMake reads them.
TEST(StageOptionRules, RefuseExactlyTheValuesTheSharedListRefuses) {
    const struct {
        const char* option;
        const char* value;
        const char* problem; // "" where the value is good
    } cases[] = {
        {"NAME", "site", ""},
        {"NAME", "_site2", ""},
        {"NAME", "_", "the name _ must hold a letter or digit"},
        {"NAME", "2site",
         "the name must be a C identifier (letters, digits and _, not starting "
         "with a digit), since it names the image's symbols"},
        {"NAME", "__site", "the name __site is reserved for the compiler and the C library"},
        {"NAME", "_Site", "the name _Site is reserved for the compiler and the C library"},
        {"NAME", "while", "the name is a keyword of C or C++ and cannot name a symbol"},
        {"NAME", "memcpy",
         "the name memcpy is a function or object of the C library, which the "
         "image's symbol would replace in the program: choose another name"},
        {"ALIGN", "1", ""},
        {"ALIGN", "2147483648", ""},
        {"ALIGN", "131072", ""},
        {"ALIGN", "4294967296", "ALIGN 4294967296 is not a power of two from 1 to 2147483648"},
        {"ALIGN", "0", "ALIGN 0 is not a power of two from 1 to 2147483648"},
        {"ALIGN", "04", "ALIGN 04 is not a power of two from 1 to 2147483648"},
        {"ALIGN", "12", "ALIGN 12 is not a power of two from 1 to 2147483648"},
        {"ALIGN", "4k", "ALIGN 4k is not a number of bytes"},
        {"SECTION", ".rodata.site$1-a_b", ""},
        {"SECTION", ".rodata.a\"b",
         "SECTION '.rodata.a\"b' is not a section name (letters, digits, _ . $ -)"},
        {"SECTION", ".data x",
         "SECTION '.data x' is not a section name (letters, digits, _ . $ -)"},
        {"MAX_SIZE", "9999999999999999999", ""},
        {"MAX_SIZE", "10000000000000000000",
         "MAX_SIZE 10000000000000000000 is not a number of bytes below 10000000000000000000"},
        {"MAX_SIZE", "-1", "MAX_SIZE -1 is not a number of bytes"},
        {"EXCLUDE", "secret/key.pem", ""},
        {"EXCLUDE", "**.map", ""}, // no "/": the same as "*.map"
        {"EXCLUDE", "/", "EXCLUDE '/' is no glob: a '/' at the end of one means folders only"},
        {"EXCLUDE", "a//b", "EXCLUDE 'a//b' holds an empty component ('//'), which no path has"},
        {"EXCLUDE", "secret/**",
         "EXCLUDE 'secret/**' holds '**', which is no more than '*': a '*' never crosses a '/' (a "
         "glob without '/' matches a name at any depth)"},
        {"GZIP", "css/*.css", ""},
        {"GZIP", "css/", "GZIP 'css/' matches folders only, and only files get a gzip form"},
        {"CACHE", "assets/*=max-age=31536000, immutable", ""},
        {"CACHE", "*.js=max-age=60=x", ""}, // split at the first "=": the value holds the others
        {"CACHE", "max-age=60", ""},        // the glob max-age, a name like any other
        {"CACHE", "immutable",
         "CACHE 'immutable' is no GLOB=VALUE: a glob, '=', and the Cache-Control value of the "
         "files "
         "it matches (a glob holds no '=')"},
        {"CACHE", "=no-store",
         "CACHE '=no-store' is no GLOB=VALUE: a glob, '=', and the Cache-Control value of the "
         "files it matches (a glob holds no '=')"},
        {"CACHE", "assets/=max-age=60",
         "CACHE 'assets/=max-age=60': its glob matches folders only, and only files are answered "
         "with a Cache-Control"},
        {"CACHE", "a//b=max-age=60",
         "CACHE 'a//b=max-age=60': its glob holds an empty component ('//'), which no path has"},
        {"CACHE", "a/**=max-age=60",
         "CACHE 'a/**=max-age=60': its glob holds '**', which is no more than '*': a '*' never "
         "crosses a '/' (a glob without '/' matches a name at any depth)"},
        {"CACHE", "*.js=", "CACHE '*.js=': the value is empty"},
        {"CACHE", "*.js=max-age=1\r\nSet-Cookie: a=b",
         "CACHE '*.js=max-age=1\r\nSet-Cookie: a=b': the value holds a control byte (a CR, LF, "
         "tab or another), which a header cannot carry"},
        {"CACHE", "*.js=max-age=1,\timmutable",
         "CACHE '*.js=max-age=1,\timmutable': the value holds a control byte (a CR, LF, tab or "
         "another), which a header cannot carry"},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(OptionProblem(item.option, item.value), item.problem)
            << item.option << " " << item.value;
    }
    EXPECT_EQ(RequirementProblem({"GZIP_ONLY"}),
              "GZIP_ONLY drops the files that GZIP matches, and there is no GZIP");
    EXPECT_EQ(RequirementProblem({"GZIP_ONLY", "GZIP"}), "");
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

std::string Repeated(const std::string& line) {
    std::string text;
    for (int i = 0; i < 40; ++i) {
        text += line;
    }
    return text;
}

// A gzip form whose name a folder holds, or that no file system could name, is not made: the
// plain file stays, also under GZIP_ONLY, and one line says so.
TEST(StageGzip, NoFormWhereItsNameIsAFolderOrTooLongAndThePlainFileStays) {
    const std::string longName = std::string(251, 'n') + ".css"; // 255 bytes; its .gz would be 258
    tarnvik_test::TempTree tree;
    tree.WriteFile("site/x.css", Repeated("body { color: red; }\n"));
    tree.WriteFile("site/x.css.gz/inner.txt", "a folder of that name");
    tree.WriteFile("site/y.css", Repeated("h1 { color: blue; }\n"));
    tree.WriteFile("site/" + longName, Repeated("p { margin: 0; }\n"));
    tarnvik::stage::StageRules rules;
    rules.gzip = {"*.css"};
    rules.gzipOnly = true;
    StagedTree staged;
    const tarnvik_test::Output run = tarnvik_test::CaptureOutput([&] {
        return StageTree("label", tree.Path("site"), "site", rules, tree.Path("stage"), 5, &staged);
    });
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const std::string& out = run.out;
    EXPECT_NE(
        out.find("label: x.css is packed as it is, with no gzip form: x.css.gz is a folder\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("label: " + longName + " is packed as it is, with no gzip form: the name " +
                       longName + ".gz would be longer than 255 bytes\n"),
              std::string::npos)
        << out;
    std::vector<std::string> names;
    for (const auto& file : staged.files) {
        names.push_back(file.imageName);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{longName, "x.css", "x.css.gz/inner.txt", "y.css.gz"}));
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

// --update-file: the header of <tarnvik/update_file.h>, then the image, which tarnvik-inspect
// verifies; a pack of the same bytes leaves the file as it was, a change replaces it whole.
TEST(StageUpdateFile, HoldsTheHeaderThenTheImageAndIsReplacedOnlyWhenTheImageChanges) {
    const tarnvik_test::TempTree tree;
    tree.WriteFile("site/index.html", "<p>one</p>");
    const auto stage = [&tree] {
        tarnvik_test::RunRequest request;
        request.arguments = {TARNVIK_STAGE_PATH,
                             "--tool",
                             tarnvik_test::TarnvikRequest({}).arguments[0],
                             "--directory",
                             tree.Path("site"),
                             "--image",
                             tree.Path("site.img"),
                             "--stamp",
                             tree.Path("site.stamp"),
                             "--crc32",
                             tree.Path("site.crc32"),
                             "--depfile",
                             tree.Path("site.d"),
                             "--update-file",
                             tree.Path("site.upd")};
        return tarnvik_test::RunProgram(request);
    };
    const auto inode = [&tree] {
        struct stat status {};
        return stat(tree.Path("site.upd").c_str(), &status) == 0 ? status.st_ino : 0;
    };
    const auto expectUpdateOfImage = [&tree] {
        std::string image;
        std::string update;
        ASSERT_TRUE(tarnvik::stage::ReadFile(tree.Path("site.img"), &image));
        ASSERT_TRUE(tarnvik::stage::ReadFile(tree.Path("site.upd"), &update));
        tarnvik_update_header header{};
        ASSERT_EQ(tarnvik_read_update_header(update.data(), update.size(), &header),
                  TARNVIK_UPDATE_OK);
        EXPECT_EQ(header.image_length, image.size());
        EXPECT_EQ(header.image_crc, Crc32(image));
        EXPECT_EQ(update.substr(TARNVIK_UPDATE_HEADER_SIZE), image);
        const tarnvik_test::RunResult verify =
            tarnvik_test::RunInspect({"verify", tree.Path("site.upd")});
        EXPECT_EQ(verify.exitStatus, 0) << verify.err;
    };
    ASSERT_EQ(stage().exitStatus, 0);
    expectUpdateOfImage();
    const auto first = inode();
    ASSERT_EQ(stage().exitStatus, 0);
    EXPECT_EQ(inode(), first) << "the same image rewrote the update file";
    tree.WriteFile("site/index.html", "<p>two</p>");
    ASSERT_EQ(stage().exitStatus, 0);
    expectUpdateOfImage();
    EXPECT_NE(inode(), first) << "a new image left the update file as it was";
}

// The program as a user meets it: --help and --version on standard output with status 0, and an
// unknown option or a missing value as one error line, the short usage and status 2.
TEST(StageCommandLine, HelpVersionAndUsageErrorsAsTheOtherToolsGiveThem) {
    const auto run = [](const std::vector<std::string>& arguments) {
        tarnvik_test::RunRequest request;
        request.arguments = {TARNVIK_STAGE_PATH};
        request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
        return tarnvik_test::RunProgram(request);
    };
    const std::string usage =
        "Usage: tarnvik-stage --tool TARNVIK --directory DIR --image IMAGE --stamp STAMP\n"
        "                     --crc32 FILE --depfile FILE [OPTION]...\n";
    for (const char* help : {"--help", "-h"}) {
        const tarnvik_test::RunResult result = run({"--label", "x", help});
        EXPECT_EQ(result.exitStatus, 0) << help;
        EXPECT_EQ(result.out.compare(0, usage.size(), usage), 0) << result.out;
        EXPECT_NE(result.out.find("  --exclude GLOB"), std::string::npos);
        EXPECT_EQ(result.err, "");
    }
    const tarnvik_test::RunResult version = run({"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    EXPECT_EQ(version.out, "tarnvik-stage " TARNVIK_STAGE_VERSION "\n");
    EXPECT_EQ(version.err, "");
    const struct {
        std::vector<std::string> arguments;
        const char* line;
    } errors[] = {
        {{"--bogus"}, "tarnvik-stage: unknown option --bogus\n"},
        {{"--gzip-only", "-x", "--tool", "tarnvik"}, "tarnvik-stage: unknown option -x\n"},
        {{"--tool"}, "tarnvik-stage: --tool needs a value\n"},
        {{"--tool", "tarnvik"},
         "tarnvik-stage: --tool, --directory, --image, --stamp, --crc32 and --depfile are "
         "required\n"},
    };
    // The build's package is of another version: its rules and the C it expects are not these.
    const tarnvik_test::RunResult other =
        run({"--tool", "tarnvik", "--directory", "d", "--image", "i", "--stamp", "s", "--crc32",
             "c", "--depfile", "f", "--package-version", "0.9.0"});
    EXPECT_EQ(other.exitStatus, 1);
    EXPECT_EQ(other.err, "tarnvik-stage: this tarnvik-stage is version " TARNVIK_STAGE_VERSION
                         ", not 0.9.0, the version of the tarnvik package the build uses: use "
                         "that package's tarnvik-stage\n");
    for (const auto& item : errors) {
        const tarnvik_test::RunResult result = run(item.arguments);
        EXPECT_EQ(result.exitStatus, 2) << item.line;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, item.line + usage + "Try 'tarnvik-stage --help' for more.\n");
    }
}

} // namespace
