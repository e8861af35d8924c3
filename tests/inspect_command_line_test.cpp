// tarnvik-inspect's command line called in-process: every message of a command line it cannot
// understand, byte for byte, the help of a build with and without serve, --version, and the
// dispatch to each command through the one table.
#include "command_line.hpp"
#include "hand_made_image.hpp"
#include "support/captured_call.hpp"
#include "support/test_tree.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using tarnvik_inspect::ServeEntry;
using tarnvik_test::CaptureOutput;
using tarnvik_test::Output;
using tarnvik_test::TempTree;

// What the fake serve was called with. It takes the addresses that the tests use as numeric
// ones, and loads the image as the real one does.
struct ServeCall {
    // Counts only the calls in which FakeServe got past both of its checks, the address and the
    // image. A refused address or an image that does not load leaves the whole record as it was.
    int calls = 0;
    std::string address;
    std::uint16_t port = 0;
    std::uint32_t files = 0;
};
// Global because FakeServe is handed nothing but the request and has no other place to leave its
// record. The record carries over from one test to the next until a test assigns a fresh
// ServeCall.
ServeCall gServeCall;

// Stands in for the server without opening a socket. The address is judged before the image is
// touched, so `--bind localhost serve x` comes back as kServeAddressRefused even though no test
// makes a file x, and the command line can turn that into its usage error with status 2.
int FakeServe(const tarnvik_inspect::ServeRequest& request) {
    if (request.bindAddress != "127.0.0.1" && request.bindAddress != "::1") {
        return tarnvik_inspect::kServeAddressRefused;
    }
    tarnvik_inspect::LoadedImage image;
    // LoadImage prints its own error line, so a plain status of 1 is all that is left to return
    // here.
    if (!tarnvik_inspect::LoadImage(request.path, request.offset, &image)) {
        return 1;
    }
    gServeCall.calls++;
    gServeCall.address = request.bindAddress;
    gServeCall.port = request.port;
    gServeCall.files = image.reader.FileCount();
    return 0;
}

// The entry of a build that has serve. A default ServeEntry{}, whose function is not set, plays
// the build without it.
ServeEntry ServeBuilt() {
    ServeEntry entry;
    entry.serve = FakeServe;
    return entry;
}

// Runs one command line as main would and captures its status and both streams. Only the arguments
// after the program's name are passed in. Tests get a build with serve unless they pass an entry
// of their own.
Output RunInspect(const std::vector<std::string>& arguments,
                  const ServeEntry& serve = ServeBuilt()) {
    // Holds pointers into the strings of `arguments`, which outlive the call. No null pointer is
    // added at the end as main's argv has one, so the number of arguments is passed from the
    // vector's size.
    std::vector<const char*> argv = {"tarnvik-inspect"};
    for (const std::string& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    return CaptureOutput([&] {
        return tarnvik_inspect::RunCommandLine(static_cast<int>(argv.size()), argv.data(), serve);
    });
}

// Brackets each argument so that an empty one and one with spaces can be told apart in a failure's
// trace: {"--offset", ""} becomes "[--offset] [] ".
std::string Joined(const std::vector<std::string>& arguments) {
    std::string joined;
    for (const std::string& argument : arguments) {
        joined += "[" + argument + "] ";
    }
    return joined;
}

// What every usage error prints after its one line, so that the line does not scroll off.
constexpr const char* kTryHelp = "Try 'tarnvik-inspect --help' for more information.\n";

TEST(InspectCommandLine, RefusesWhatItCannotUnderstandWithOneMessageAndWhereTheHelpIs) {
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    };
    // Each row breaks one rule of the command line. The names image.bin, a and x are never created
    // here, so a row that got as far as opening its image would fail with another message. An
    // option given twice is refused even when both values agree, an option's name cannot be
    // shortened (--off), and a flag takes no value (--json=1). 18446744073709551616 is 2^64, one
    // more than a 64-bit offset can hold.
    const Case cases[] = {
        {{}, "no command given"},
        {{"--offset", "0"}, "no command given"},
        {{"lst", "image.bin"}, "unknown command \"lst\"; did you mean \"list\"?"},
        {{"List", "image.bin"}, "unknown command \"List\"; did you mean \"list\"?"},
        {{"frobnicate", "image.bin"}, "unknown command \"frobnicate\""},
        {{"list"}, "list takes IMAGE"},
        {{"list", "a", "b"}, "list takes IMAGE"},
        {{"verify"}, "verify takes IMAGE [DIR]"},
        {{"verify", "a", "b", "c"}, "verify takes IMAGE [DIR]"},
        {{"cat", "image.bin"}, "cat takes IMAGE NAME"},
        {{"extract", "image.bin"}, "extract takes IMAGE DIR"},
        {{"size"}, "size takes IMAGE"},
        {{"size", "a", "b"}, "size takes IMAGE"},
        {{"diff", "a"}, "diff takes OLD NEW"},
        {{"diff", "a", "b", "c"}, "diff takes OLD NEW"},
        {{"serve"}, "serve takes IMAGE"},
        {{"serve", "a", "b"}, "serve takes IMAGE"},
        {{"--bogus", "list", "image.bin"}, "unknown option --bogus"},
        {{"-x", "list", "image.bin"}, "unknown option -x"},
        {{"--json=1", "list", "image.bin"}, "unknown option --json=1"},
        {{"--offsets=1", "list", "image.bin"}, "unknown option --offsets=1"},
        {{"--off", "1", "list", "image.bin"}, "unknown option --off"},
        {{"list", "image.bin", "--offset"}, "--offset needs a value: a byte count or auto"},
        {{"size", "image.bin", "--budget"}, "--budget needs a value: a byte count"},
        {{"size", "image.bin", "--html"}, "--html needs a value: the name of a file"},
        {{"serve", "image.bin", "--port"}, "--port needs a value: a port number"},
        {{"serve", "image.bin", "--bind"}, "--bind needs a value: a numeric IP address"},
        {{"--offset", "", "list", "x"}, "--offset takes a byte count or auto, not \"\""},
        {{"--offset", "-1", "list", "x"}, "--offset takes a byte count or auto, not \"-1\""},
        {{"--offset", "12k", "list", "x"}, "--offset takes a byte count or auto, not \"12k\""},
        {{"--offset", "0x", "list", "x"}, "--offset takes a byte count or auto, not \"0x\""},
        {{"--offset", "0xg", "list", "x"}, "--offset takes a byte count or auto, not \"0xg\""},
        {{"--offset", "18446744073709551616", "list", "x"},
         "--offset takes a byte count or auto, not \"18446744073709551616\""},
        {{"--offset", "Auto", "list", "x"}, "--offset takes a byte count or auto, not \"Auto\""},
        {{"--offset=", "list", "x"}, "--offset takes a byte count or auto, not \"\""},
        {{"--offset", "1", "--offset", "2", "list", "x"}, "--offset given twice"},
        {{"--offset=auto", "--offset", "auto", "list", "x"}, "--offset given twice"},
        {{"--budget", "2k", "size", "x"}, "--budget takes a byte count, not \"2k\""},
        {{"--budget=", "size", "x"}, "--budget takes a byte count, not \"\""},
        {{"--budget", "1", "--budget", "1", "size", "x"}, "--budget given twice"},
        {{"--html", "", "size", "x"}, "--html takes the name of a file, not \"\""},
        {{"--html", "a", "--html=b", "size", "x"}, "--html given twice"},
        {{"--json", "--json", "list", "x"}, "--json given twice"},
        {{"--port", "99999", "serve", "x"},
         "--port takes a port number from 0 to 65535, not \"99999\""},
        {{"--port", "+1", "serve", "x"}, "--port takes a port number from 0 to 65535, not \"+1\""},
        {{"--port=", "serve", "x"}, "--port takes a port number from 0 to 65535, not \"\""},
        {{"--port", "1", "--port", "2", "serve", "x"}, "--port given twice"},
        {{"--bind", "x", "--bind", "y", "serve", "x"}, "--bind given twice"},
        {{"--port", "80", "list", "x"},
         "--port, --bind, --fallback, --user, --password-file and --cache are options of serve"},
        {{"--bind", "::1", "verify", "x"},
         "--port, --bind, --fallback, --user, --password-file and --cache are options of serve"},
        {{"--cache", "*.js=max-age=60", "list", "x"},
         "--port, --bind, --fallback, --user, --password-file and --cache are options of serve"},
        {{"--cache", "immutable", "serve", "x"},
         "--cache takes GLOB=VALUE (\"assets/*=max-age=31536000, immutable\"), not "
         "\"immutable\""},
        {{"--cache", "=max-age=60", "serve", "x"},
         "--cache takes GLOB=VALUE (\"assets/*=max-age=31536000, immutable\"), not "
         "\"=max-age=60\""},
        {{"--cache", "*.js=", "serve", "x"}, "--cache *.js: the value is empty"},
        {{"--cache", "*.js=max-age=1\r\nSet-Cookie: a=b", "serve", "x"},
         "--cache *.js: the value holds a control byte (a CR, LF, tab or another), which a "
         "header cannot carry"},
        {{"--json", "verify", "x"}, "--json is an option of list and size"},
        {{"--json", "diff", "a", "b"}, "--json is an option of list and size"},
        {{"--budget", "1", "list", "x"}, "--budget and --html are options of size"},
        {{"--html", "m.html", "serve", "x"}, "--budget and --html are options of size"},
        {{"--bind", "localhost", "serve", "x"},
         "--bind takes a numeric IPv4 or IPv6 address, not \"localhost\""},
        {{"serve", "x", "--user", "admin"}, "--user and --password-file go together"},
        {{"serve", "x", "--password-file", "p"}, "--user and --password-file go together"},
        {{"serve", "x", "--user"}, "--user needs a value: a user name"},
        {{"--user", "", "serve", "x"},
         "--user takes a name without \":\" or control characters, not \"\""},
        {{"--user", "a:b", "serve", "x"},
         "--user takes a name without \":\" or control characters, not \"a:b\""},
        {{"--password-file=", "--user", "a", "serve", "x"},
         "--password-file takes the name of a file, not \"\""},
        {{"--user", "a", "--user", "b", "serve", "x"}, "--user given twice"},
        {{"--user", "a", "--password-file", "p", "list", "x"},
         "--port, --bind, --fallback, --user, --password-file and --cache are options of serve"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(Joined(test.arguments));
        const Output run = RunInspect(test.arguments);
        // Status 2 sets a command line that cannot be understood apart from a command that ran and
        // failed, which gives 1 for the commands other than diff.
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, std::string("error: ") + test.message + "\n" + kTryHelp);
    }
    EXPECT_EQ(gServeCall.calls, 0) << "serve was called on a command line it cannot understand";
}

TEST(InspectCommandLine, SuggestsTheCommandWithinASlipOfTheKeyboard) {
    struct Case {
        const char* typed;
        const char* suggested; // null: too far from every command for a guess
    };
    // A guess is made for one slip: a letter missing (lst), doubled (verifyy), wrong (sise) or
    // swapped with its neighbour (lsit), with upper and lower case taken as equal. A swap has to
    // count as one slip, not as two changed letters, because words two letters short, such as ls
    // and vrfy, get no guess. Beginning with a command's name is not enough either, as catalogue
    // shows.
    const Case cases[] = {
        {"lst", "list"},        {"lsit", "list"},      {"LIST", "list"},
        {"verfy", "verify"},    {"verifyy", "verify"}, {"extarct", "extract"},
        {"xtract", "extract"},  {"ct", "cat"},         {"sise", "size"},
        {"dif", "diff"},        {"serv", "serve"},     {"ls", nullptr},
        {"vrfy", nullptr},      {"", nullptr},         {"unpack", nullptr},
        {"catalogue", nullptr},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.typed);
        const Output run = RunInspect({test.typed, "image.bin"});
        std::string expected = std::string("error: unknown command \"") + test.typed + "\"";
        // Without a suggestion the message ends after the quoted word, with no trailing
        // punctuation.
        if (test.suggested != nullptr) {
            expected += std::string("; did you mean \"") + test.suggested + "\"?";
        }
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, expected + "\n" + kTryHelp);
    }
}

// The entries of one section of the help ("Commands:" or "Options:"): the text before the
// description of each line indented by two spaces.
std::vector<std::string> HelpEntries(const std::string& help, const std::string& section) {
    // Stays empty when the section is missing, so the caller's comparison fails and prints the
    // entries it expected.
    std::vector<std::string> entries;
    std::size_t at = help.find("\n" + section + ":\n");
    if (at == std::string::npos) {
        return entries;
    }
    // Steps over the newline before the section's name, the name, the colon and the newline after
    // it: 8 + 3 = 11 characters for "Commands". That leaves `at` on the first line of the section.
    at += section.size() + 3;
    // The section ends at the first line that is not indented by two spaces, such as a blank line
    // or the next heading.
    while (at < help.size() && help.compare(at, 2, "  ") == 0) {
        const std::size_t end = help.find('\n', at);
        const std::string line = help.substr(at, end - at);
        // A third space means that the line carries on the description of the entry above it, so
        // it adds no entry.
        if (line[2] != ' ') {
            // An entry runs to the next pair of spaces, so single spaces inside it are kept: "
            // cat IMAGE NAME   ..." gives "cat IMAGE NAME". When a line has no description, find
            // returns npos and substr takes the rest of the line.
            entries.push_back(line.substr(2, line.find("  ", 2) - 2));
        }
        at = end + 1;
    }
    return entries;
}

TEST(InspectCommandLine, HelpListsEveryCommandAndOptionOfThisBuild) {
    const Output withServe = RunInspect({"--help"});
    EXPECT_EQ(withServe.status, 0);
    EXPECT_EQ(withServe.err, "");
    EXPECT_EQ(withServe.out, tarnvik_inspect::UsageText(true));
    // rfind with position 0 can match only at the start, so this asks whether the help begins with
    // the usage line.
    EXPECT_EQ(withServe.out.rfind("Usage: tarnvik-inspect [--offset N|auto] COMMAND IMAGE "
                                  "[ARGUMENT]\n",
                                  0),
              0u);
    // In the order in which the help prints them. serve has to stay last, since the list for a
    // build without it is made below by dropping the last element.
    const std::vector<std::string> commands = {
        "list IMAGE", "verify IMAGE [DIR]", "cat IMAGE NAME", "extract IMAGE DIR",
        "size IMAGE", "diff OLD NEW",       "serve IMAGE"};
    EXPECT_EQ(HelpEntries(withServe.out, "Commands"), commands);
    const std::vector<std::string> options = {"--offset N",
                                              "--offset auto",
                                              "--json",
                                              "--budget BYTES",
                                              "--html FILE",
                                              "--port P",
                                              "--bind ADDRESS",
                                              "--fallback NAME",
                                              "--user NAME",
                                              "--password-file FILE",
                                              "--cache GLOB=VALUE",
                                              "-h, --help",
                                              "--version"};
    EXPECT_EQ(HelpEntries(withServe.out, "Options"), options);
    EXPECT_NE(withServe.out.find("\n       tarnvik-inspect [--offset N|auto] [--port P] [--bind "
                                 "ADDRESS] [--fallback NAME] [--user NAME --password-file FILE] "
                                 "[--cache GLOB=VALUE]... serve IMAGE\n"),
              std::string::npos);

    // A build without serve has neither the command nor the options only it takes.
    const Output withoutServe = RunInspect({"-h"}, ServeEntry{});
    EXPECT_EQ(withoutServe.status, 0);
    EXPECT_EQ(withoutServe.out, tarnvik_inspect::UsageText(false));
    // Searches the whole text and not only the list of commands, so a mention of serve in an
    // option's description or in a usage line fails too.
    EXPECT_EQ(withoutServe.out.find("serve"), std::string::npos) << withoutServe.out;
    EXPECT_EQ(withoutServe.out.find("--port"), std::string::npos) << withoutServe.out;
    std::vector<std::string> commandsWithoutServe = commands;
    commandsWithoutServe.pop_back();
    EXPECT_EQ(HelpEntries(withoutServe.out, "Commands"), commandsWithoutServe);

    // --help wins over what else stands on the line, once the line parses.
    EXPECT_EQ(RunInspect({"list", "--help"}).out, tarnvik_inspect::UsageText(true));
    EXPECT_EQ(RunInspect({"--help", "--version"}).out, tarnvik_inspect::UsageText(true));
    EXPECT_EQ(RunInspect({"--help", "--bogus"}).status, 2);
}

TEST(InspectCommandLine, VersionPrintsTheNameAndTheProjectsVersion) {
    // The second line names a command without its IMAGE: --version, too, is answered before the
    // arguments are counted.
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"--version"}, {"list", "--version"}}) {
        SCOPED_TRACE(Joined(arguments));
        const Output run = RunInspect(arguments);
        EXPECT_EQ(run.status, 0);
        // The two literals and the macro are joined by the preprocessor's neighbour, string
        // literal concatenation, so TARNVIK_PROJECT_VERSION has to be defined as a quoted string
        // for this to build.
        EXPECT_EQ(run.out, "tarnvik-inspect " TARNVIK_PROJECT_VERSION "\n");
        EXPECT_EQ(run.err, "");
    }
}

TEST(InspectCommandLine, HelpAndVersionReportStandardOutputThatCannotBeWritten) {
    for (const char* pOption : {"--help", "--version"}) {
        SCOPED_TRACE(pOption);
        const std::vector<const char*> argv = {"tarnvik-inspect", pOption};
        // Calls RunCommandLine directly because RunInspect always captures into an output that can
        // be written.
        const Output run = tarnvik_test::CaptureOutputOnAFullDisk(
            [&] { return tarnvik_inspect::RunCommandLine(2, argv.data(), ServeBuilt()); });
        // The command line itself was understood, so this is status 1 and the hint about --help is
        // not printed.
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "error: cannot write to standard output: No space left on device\n");
    }
}

TEST(InspectCommandLine, TakesOptionsAnywhereInEitherFormAndNamesAfterDoubleDash) {
    const TempTree scratch;
    const std::string image = scratch.Path("image.bin");
    // A name that begins with a dash would be read as an option, so `cat` can reach "-dash" only
    // after a "--".
    scratch.WriteFile("image.bin", hand_made::BuildImage({{"-dash", "d"}, {"a", "AA"}}));
    const std::string firmware = scratch.Path("flash.bin");
    // Ten digits stand in for the firmware, so the image begins at offset 10, which is 0xa in the
    // hexadecimal row below.
    scratch.WriteFile("flash.bin", "0123456789" + hand_made::BuildImage({{"a", "AA"}}));
    struct Case {
        std::vector<std::string> arguments;
        std::string out;
    };
    // The first two rows show that "--" ends the options wherever it stands, even before the
    // command, which is then still recognised. The others mix both forms of an option, `--offset
    // 10` and `--offset=0xa`, before, between and after the names. In the diff row the one option
    // has to serve both images, since neither begins at byte 0; a file compared with itself prints
    // nothing.
    const Case cases[] = {
        {{"cat", image, "--", "-dash"}, "d"},
        {{"--", "cat", image, "-dash"}, "d"},
        {{"cat", image, "a"}, "AA"},
        {{"cat", firmware, "a", "--offset", "10"}, "AA"},
        {{"--offset=0xa", "cat", firmware, "a"}, "AA"},
        {{"cat", "--offset=auto", firmware, "a"}, "AA"},
        {{"--offset", "auto", "diff", firmware, firmware}, ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(Joined(test.arguments));
        const Output run = RunInspect(test.arguments);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, test.out);
        EXPECT_EQ(run.err, "");
    }
}

TEST(InspectCommandLine, ServeGetsTheImageAndWhereToListenOrSaysItIsNotBuilt) {
    const TempTree scratch;
    scratch.WriteFile("image.bin", hand_made::BuildImage({{"a", "1"}, {"b", "2"}}));
    // Starts the count afresh whatever ran before. From here it goes to 1 and 2 with the two good
    // calls, then has to stay at 2.
    gServeCall = ServeCall{};
    const Output defaults = RunInspect({"serve", scratch.Path("image.bin")});
    EXPECT_EQ(defaults.status, 0) << defaults.err;
    EXPECT_EQ(gServeCall.calls, 1);
    EXPECT_EQ(gServeCall.address, "127.0.0.1");
    EXPECT_EQ(gServeCall.port, 8080);
    // Two files is what the image above holds, so this shows that the path reached serve intact.
    EXPECT_EQ(gServeCall.files, 2u);

    // Port 0 is the lowest value allowed and must arrive as 0, not be taken for a port that was
    // not given and replaced by 8080.
    const Output chosen =
        RunInspect({"--port=0", "serve", "--bind", "::1", scratch.Path("image.bin")});
    EXPECT_EQ(chosen.status, 0) << chosen.err;
    EXPECT_EQ(gServeCall.calls, 2);
    EXPECT_EQ(gServeCall.address, "::1");
    EXPECT_EQ(gServeCall.port, 0);

    // A damaged image is refused before serve is called.
    scratch.WriteFile("cut.bin", hand_made::BuildImage({{"a", "1"}}).substr(0, 20));
    const Output damaged = RunInspect({"serve", scratch.Path("cut.bin")});
    EXPECT_EQ(damaged.status, 1);
    EXPECT_EQ(damaged.err.rfind("error: " + scratch.Path("cut.bin") + ": ", 0), 0u) << damaged.err;
    EXPECT_EQ(gServeCall.calls, 2);

    // The line is still parsed in full, --port included, in a build without serve. The user is
    // told what the build lacks, with status 1, rather than that the command is unknown.
    const Output notBuilt =
        RunInspect({"serve", "--port", "1", scratch.Path("image.bin")}, ServeEntry{});
    EXPECT_EQ(notBuilt.status, 1);
    EXPECT_EQ(notBuilt.err, "error: serve is not built into this tarnvik-inspect: it needs "
                            "zlib (Debian: zlib1g-dev) when tarnvik is configured\n");
    EXPECT_EQ(gServeCall.calls, 2);
}

// Follows diff(1), where 1 is the answer for files that differ, so trouble needs a status of its
// own. That makes 2 the status of a usage error as well; here the error line comes without the
// hint about --help.
TEST(InspectCommandLine, DiffAloneAnswersTroubleWithStatus2) {
    const TempTree scratch;
    scratch.WriteFile("image.bin", hand_made::BuildImage({{"a", "1"}}));
    const std::string missing = scratch.Path("missing.bin");
    // The missing file stands once on each side, since either image may be the one that cannot be
    // opened.
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"diff", scratch.Path("image.bin"), missing},
                                               {"diff", missing, scratch.Path("image.bin")}}) {
        SCOPED_TRACE(Joined(arguments));
        const Output run = RunInspect(arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "error: cannot open " + missing + ": No such file or directory\n");
    }
    // The same missing file gives 1 for the other kind of command, which has no difference to
    // report.
    const Output list = RunInspect({"list", missing});
    EXPECT_EQ(list.status, 1);
}

} // namespace
