// SPDX-License-Identifier: MIT
//
// tarnvik-stage: the packing step of tarnvik_add_image() and of the Make fragment, and the one
// place that checks an image's options and writes its C source and header. It stages the folder
// (exclusions left out, gzip forms added), packs the staged tree with tarnvik from the staged
// root's parent, so that the root the packer prints and counts is the folder's own name, checks
// the size budget, and only then replaces the image; it writes the image's CRC-32, a depfile naming
// the folders walked and the source of every file the image holds, the C source and header, and,
// when asked, the update file that a device's slots take (<tarnvik/update_file.h>).
// The help text below lists every option.
//
// With --c-source, the CRC file must lie in the source's folder, which the source includes it from.
#include "stage/option_rules.hpp"
#include "stage/pack_outputs.hpp"
#include "stage/staging.hpp"

#include <tarnvik/update_file.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace tarnvik::stage;

// The exit status for a command line that cannot be used, kept apart from the 1 that Fail returns
// when the run itself is refused.
constexpr int kUsageStatus = 2;

// Must end with a newline: UsageError prints its closing line straight after it.
const char kUsage[] =
    "Usage: tarnvik-stage --tool TARNVIK --directory DIR --image IMAGE --stamp STAMP\n"
    "                     --crc32 FILE --depfile FILE [OPTION]...\n";

const char kHelp[] =
    "The packing step of tarnvik_add_image() and of the Make fragment, run by the build: stages\n"
    "DIR (the excluded names left out, the gzip forms added), packs it with TARNVIK, replaces\n"
    "IMAGE when its bytes change, and writes its CRC-32, the depfile and the C source and header.\n"
    "\n"
    "Options:\n"
    "  --tool TARNVIK           the packer (a name on the PATH, or a path)\n"
    "  --directory DIR          the folder to pack\n"
    "  --image IMAGE            the image, replaced only by a whole one within the budget\n"
    "  --stamp STAMP            touched after every pack, with the time the walk began\n"
    "  --crc32 FILE             where the image's CRC-32 is written, as a C expression\n"
    "  --depfile FILE           the depfile of the stamp\n"
    "  --name NAME              the image's symbol, in the C source and header\n"
    "  --c-source FILE          the C source that places the image (needs --name, --header)\n"
    "  --header FILE            the header that declares the image's symbols\n"
    "  --align BYTES            the symbol's alignment, a power of two (default 4)\n"
    "  --section SECTION        the image's section (default .rodata.NAME)\n"
    "  --exclude GLOB           leave out what matches (repeatable)\n"
    "  --gzip GLOB              add NAME.gz beside each file that matches (repeatable)\n"
    "  --gzip-only              leave a file out wherever its NAME.gz is packed\n"
    "  --max-size BYTES         fail, keeping the previous image, when the image is larger\n"
    "  --update-file FILE       also write the image as an update file, for a device's slots\n"
    "  --cache GLOB=VALUE       a Cache-Control rule for the files GLOB matches, into the C\n"
    "                           source and header (repeatable, the first match wins)\n"
    "  --label TEXT             what starts every message (default tarnvik-stage)\n"
    "  --shown-directory TEXT   DIR as messages show it\n"
    "  --build-folder DIR       refuse a folder of the tree that resolves into DIR (repeatable)\n"
    "  --depfile-phony-rules    give every dependency a rule of its own, for make\n"
    "  --skip-when-current      do nothing when the last pack is newer than all it read\n"
    "  --depends FILE           one more file that --skip-when-current compares (repeatable)\n"
    "  --announce TEXT          a line to print before packing\n"
    "  --package-version VERSION  refuse to run unless this program is of VERSION\n"
    "  -h, --help               show this text\n"
    "  --version                show the name and version of this program\n"
    "\n"
    "A glob that holds a '/' matches the path below DIR, each '*' within one component; one\n"
    "without matches the last component at any depth; a '/' at its end means folders only.\n";

// Returns the status, so that a caller can report and leave in one expression. The prefix is
// fixed, not the label, since --label may come later on the command line or be the option at
// fault.
int UsageError(const std::string& text) {
    std::fprintf(stderr, "tarnvik-stage: %s\n%sTry 'tarnvik-stage --help' for more.\n",
                 text.c_str(), kUsage);
    return kUsageStatus;
}

// ParseOptions fills this from the command line, then OptionsProblem and Run add the derived
// values (cacheRules, maxSize, a default section, the real build folders). The tables in
// ParseOptions point into it, so it must stay in place while they are in use.
struct Options {
    std::string tool, label, directory, shownDirectory, image, stamp, crcFile, depfile;
    std::string name, cSource, header, section, packageVersion, updateFile;
    std::string align = "4";
    // Kept as text until the shared rules have accepted it; OptionsProblem then turns it into
    // maxSize.
    std::string maxSizeText;
    bool phonyDepfileRules = false;
    bool skipWhenCurrent = false;
    std::string announce;
    std::vector<std::string> depends;
    std::vector<std::string> cache;     // GLOB=VALUE, as given
    CacheRules cacheRules;              // split, once checked
    std::vector<std::string> arguments; // all of them, which a current image was packed with
    // Has a meaning only when `given` holds MAX_SIZE. Without the option it stays 0, which is no
    // budget at all rather than a budget of nothing.
    unsigned long long maxSize = 0;
    StageRules rules;
    // As typed; Run resolves them into rules.realBuildFolders, which is what the walk compares
    // with.
    std::vector<std::string> buildFolders;
    std::set<std::string> given; // the image's options given, as the build scripts name them
};

// Always returns 1, so that each refusal in Run can be a single return statement.
int Fail(const Options& options, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", options.label.c_str(), text.c_str());
    return 1;
}

// What the command line leaves main to do: run, or exit with `status` at once.
struct ParseResult {
    bool run;
    // Read by main only when `run` is false.
    int status;
};

ParseResult ExitWith(int status) {
    return {false, status};
}

// The flush comes before the status is chosen, since buffered text may fail to be written only
// then: help sent to a full disk ends with 1, not 0.
ParseResult PrintAndExit(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    return ExitWith(std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1);
}

// Reads the words from left to right against three tables: a repeated single value keeps the last
// one given, a list grows in order, and a flag takes no value. The value must be a word of its
// own, so "--align=8" is an unknown option. Help and version act as soon as they are reached,
// before the required options are checked, but an error in an earlier word wins over them.
ParseResult ParseOptions(int argc, char** argv, Options* options) {
    const std::map<std::string, std::string*> values = {
        {"--tool", &options->tool},
        {"--label", &options->label},
        {"--directory", &options->directory},
        {"--shown-directory", &options->shownDirectory},
        {"--image", &options->image},
        {"--stamp", &options->stamp},
        {"--crc32", &options->crcFile},
        {"--depfile", &options->depfile},
        {"--name", &options->name},
        {"--c-source", &options->cSource},
        {"--header", &options->header},
        {"--section", &options->section},
        {"--announce", &options->announce},
        {"--align", &options->align},
        {"--max-size", &options->maxSizeText},
        {"--update-file", &options->updateFile},
        {"--package-version", &options->packageVersion}};
    const std::map<std::string, std::vector<std::string>*> lists = {
        {"--exclude", &options->rules.exclude},
        {"--gzip", &options->rules.gzip},
        {"--depends", &options->depends},
        {"--cache", &options->cache},
        {"--build-folder", &options->buildFolders}};
    const std::map<std::string, bool*> flags = {
        {"--gzip-only", &options->rules.gzipOnly},
        {"--skip-when-current", &options->skipWhenCurrent},
        {"--depfile-phony-rules", &options->phonyDepfileRules}};
    // The options the build scripts know by these names, whose values the shared rules check.
    const std::map<std::string, std::string> imageOptions = {
        {"--align", "ALIGN"},     {"--section", "SECTION"}, {"--max-size", "MAX_SIZE"},
        {"--exclude", "EXCLUDE"}, {"--gzip", "GZIP"},       {"--gzip-only", "GZIP_ONLY"},
        {"--cache", "CACHE"}};
    // Copied whole and in order before anything is parsed. IsCurrent compares the words one by
    // one, so the same options in another order lead to a new pack.
    options->arguments.assign(argv + 1, argv + argc);
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "-h" || option == "--help") {
            return PrintAndExit(std::string(kUsage) + "\n" + kHelp);
        }
        if (option == "--version") {
            return PrintAndExit("tarnvik-stage " TARNVIK_STAGE_VERSION "\n");
        }
        // Noted apart from the value, so that later checks can tell an option that was given with
        // an empty value from one left out.
        if (imageOptions.count(option) != 0) {
            options->given.insert(imageOptions.at(option));
        }
        if (flags.count(option) != 0) {
            *flags.at(option) = true;
            continue;
        }
        if (values.count(option) == 0 && lists.count(option) == 0) {
            return ExitWith(UsageError("unknown option " + option));
        }
        // The last word has nothing after it to read as its value.
        if (i + 1 == argc) {
            return ExitWith(UsageError(option + " needs a value"));
        }
        // The next word is taken whatever it looks like: "--name --header" sets the name to
        // "--header". The increment keeps the loop from reading it again as an option.
        const std::string value = argv[++i];
        if (values.count(option) != 0) {
            *values.at(option) = value;
        } else {
            lists.at(option)->push_back(value);
        }
    }
    // Filled in here rather than as a default in Options, so that an empty --label gets it too.
    if (options->label.empty()) {
        options->label = "tarnvik-stage";
    }
    // Tested by value, so a required option given an empty value is refused as if it were missing.
    const std::string* const required[] = {&options->tool,  &options->directory, &options->image,
                                           &options->stamp, &options->crcFile,   &options->depfile};
    if (std::any_of(std::begin(required), std::end(required),
                    [](const std::string* value) { return value->empty(); })) {
        return ExitWith(UsageError(
            "--tool, --directory, --image, --stamp, --crc32 and --depfile are required"));
    }
    // The reverse is allowed: --header without --c-source passes, and Run then writes neither of
    // the two.
    if (!options->cSource.empty() && (options->name.empty() || options->header.empty())) {
        return ExitWith(UsageError("--c-source needs --name and --header"));
    }
    if (options->shownDirectory.empty()) {
        options->shownDirectory = options->directory;
    }
    return {true, 0};
}

// Why the image's options cannot be used, by the rules that the CMake function reads too; ""
// when they can.
std::string OptionsProblem(Options* options) {
    // The values are gathered first and checked in this order, so a command line with several
    // problems reports the first one in it. Each is paired with the name the build scripts use,
    // which is what the rules go by.
    std::vector<std::pair<std::string, std::string>> checked;
    if (!options->cSource.empty()) {
        checked.emplace_back("NAME", options->name);
    }
    // Checked even when it is the default, unlike SECTION and MAX_SIZE below, whose empty text
    // merely means that they were not given.
    checked.emplace_back("ALIGN", options->align);
    if (options->given.count("SECTION") != 0) {
        checked.emplace_back("SECTION", options->section);
    }
    if (options->given.count("MAX_SIZE") != 0) {
        checked.emplace_back("MAX_SIZE", options->maxSizeText);
    }
    const std::pair<std::string, const std::vector<std::string>*> globs[] = {
        {"EXCLUDE", &options->rules.exclude},
        {"GZIP", &options->rules.gzip},
        {"CACHE", &options->cache}};
    for (const auto& list : globs) {
        std::transform(list.second->begin(), list.second->end(), std::back_inserter(checked),
                       [&](const std::string& glob) { return std::make_pair(list.first, glob); });
    }
    for (const auto& item : checked) {
        std::string problem = OptionProblem(item.first, item.second);
        if (!problem.empty()) {
            return problem;
        }
    }
    // Comes after the single values: this rule looks at which options were given together, not at
    // what they hold.
    std::string requirement = RequirementProblem(options->given);
    if (!requirement.empty()) {
        return requirement;
    }
    // "site" gives ".rodata.site". Without a name the result is a bare ".rodata.", which goes
    // unused, since a C source needs a name.
    if (options->section.empty()) {
        options->section = ".rodata." + options->name;
    }
    // Must follow the checks above, as strtoull reports nothing here about text it cannot read.
    // Empty text gives 0, which is not looked at unless MAX_SIZE was given.
    options->maxSize = std::strtoull(options->maxSizeText.c_str(), nullptr, 10);
    for (const std::string& rule : options->cache) {
        // Splits at the first "=", since the value may hold more of them: "*.css=max-age=60"
        // becomes "*.css" and "max-age=60".
        const std::size_t equals = rule.find('=');
        options->cacheRules.emplace_back(rule.substr(0, equals), rule.substr(equals + 1));
    }
    return "";
}

// The line every pack ends with: "site: 3716 bytes (MAX_SIZE 65536, 61820 left)".
std::string SizeLine(const Options& options, const std::string& root, std::size_t size) {
    std::string line =
        (options.name.empty() ? root : options.name) + ": " + std::to_string(size) + " bytes";
    // The subtraction is unsigned and cannot wrap, because Run has already refused an image larger
    // than maxSize.
    if (options.given.count("MAX_SIZE") != 0) {
        line += " (MAX_SIZE " + std::to_string(options.maxSize) + ", " +
                std::to_string(options.maxSize - size) + " left)";
    }
    return line;
}

// Works on the text alone: "..", "." and links stay as they are. When the current folder cannot be
// read, the path comes back unchanged.
std::string Absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    char here[PATH_MAX];
    if (getcwd(here, sizeof here) == nullptr) {
        return path;
    }
    return std::string(here) + "/" + path;
}

// Lets LastComponent find the folder's name: "/srv/site/" becomes "/srv/site", hence "site". The
// size test keeps "/" itself from becoming empty.
std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// Run makes a folder of this name inside the staging folder. An empty name, "." or ".." would lead
// to the staging folder itself or to its parent, so "root" takes their place; packing "/" gives
// "root" as well.
std::string LastComponent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    return last.empty() || last == "." || last == ".." ? std::string("root") : last;
}

// A path that does not exist counts as success, so callers need not test for it first.
bool RemoveTree(const std::string& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error); // links are removed, never followed
    return !error;
}

// The stamp carries the time the walk began, so that a change made while packing is newer.
bool TouchAt(const std::string& path, const timespec& when) {
    // The write has to come first: it creates the file, and it would set the time to the present
    // if it came after utimensat.
    const timespec times[2] = {when, when};
    return WriteFile(path, "") && utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// Strictly newer: the nanoseconds decide only when the seconds are equal, and two equal times give
// false.
bool IsNewer(const timespec& a, const timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// The record beside the image: the arguments it was packed with and every path it depends on,
// each with a NUL after it, the number of arguments first.
std::string RecordText(const Options& options, const std::vector<std::string>& dependencies) {
    // Arguments and paths are both plain strings, so only the count shows where the first end. Two
    // arguments and one folder give "2", "--image", "a.img", "/srv/site", each closed by a NUL, a
    // byte that neither an argument nor a path can hold.
    std::string text = std::to_string(options.arguments.size());
    text += '\0';
    for (const std::string& item : options.arguments) {
        text += item + '\0';
    }
    for (const std::string& item : dependencies) {
        text += item + '\0';
    }
    return text;
}

// Whether the last pack, with these same arguments, is newer than all it depends on: for a build
// tool that runs this step every time, having no depfile of its own to go by.
bool IsCurrent(const Options& options, const std::string& image, const std::string& record) {
    // Anything missing, unreadable or unequal answers false, which costs one more pack; true needs
    // every test below to pass.
    struct stat stamp {};
    std::string text;
    if (stat(options.stamp.c_str(), &stamp) != 0 || access(image.c_str(), F_OK) != 0 ||
        access(options.crcFile.c_str(), F_OK) != 0 || !ReadFile(record, &text) ||
        (!options.updateFile.empty() && access(options.updateFile.c_str(), F_OK) != 0)) {
        return false;
    }
    std::vector<std::string> fields;
    // Cuts the record at its NULs. Text after the last NUL means that the record was cut short, so
    // it is not relied on.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\0', at);
        if (end == std::string::npos) {
            return false;
        }
        fields.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    // The length test keeps the iterators and indexes below in range: with 3 arguments there must
    // be at least 4 fields, the count included.
    if (fields.empty() || fields[0] != std::to_string(options.arguments.size()) ||
        fields.size() < options.arguments.size() + 1) {
        return false;
    }
    std::vector<std::string> paths(fields.begin() + 1 + static_cast<long>(options.arguments.size()),
                                   fields.end());
    for (std::size_t i = 0; i < options.arguments.size(); ++i) {
        if (fields[i + 1] != options.arguments[i]) {
            return false;
        }
    }
    paths.insert(paths.end(), options.depends.begin(), options.depends.end());
    // A bare name is found through the PATH, so there is no file here to compare; one with a slash
    // has been made absolute by Run.
    if (options.tool.find('/') != std::string::npos) {
        paths.push_back(options.tool);
    }
    for (const std::string& path : paths) {
        struct stat status {};
        // A dependency that is gone counts as a change. The walked folders are among these paths,
        // so a file added or removed shows through its folder's time even when no remaining file
        // changed.
        if (stat(path.c_str(), &status) != 0 || IsNewer(status.st_mtim, stamp.st_mtim)) {
            return false;
        }
    }
    return true;
}

// The update file of <tarnvik/update_file.h>: its header, then the image.
std::string UpdateFileBytes(const std::string& image) {
    // The size and CRC-32 in the header cover the image alone, not the header. The string is built
    // with an explicit length because the header bytes may include zeros.
    unsigned char header[TARNVIK_UPDATE_HEADER_SIZE];
    tarnvik_write_update_header(header, static_cast<std::uint32_t>(image.size()), Crc32(image));
    return std::string(reinterpret_cast<const char*>(header), sizeof header) + image;
}

// Replaces the file at `path` by one holding `data`, whole (written beside it, then renamed over
// it), unless it holds them already.
bool ReplaceIfChanged(const std::string& path, const std::string& data) {
    std::string old;
    // A file that is missing or cannot be read counts as different, and is written.
    if (ReadFile(path, &old) && old == data) {
        return true;
    }
    // In the same folder, hence on the same file system, so that the rename swaps the file in one
    // step and a reader sees the old content or the new, never a part.
    const std::string partial = path + ".partial";
    if (!WriteFile(partial, data) || std::rename(partial.c_str(), path.c_str()) != 0) {
        std::remove(partial.c_str());
        return false;
    }
    return true;
}

std::string FormatCrc(std::uint32_t crc) {
    char text[16];
    // Always 12 characters, which fit with the closing NUL: 0x1a2b becomes "0x00001a2bu" and a
    // newline. The "u" makes it an unsigned constant in C.
    std::snprintf(text, sizeof text, "0x%08xu\n", crc);
    return text;
}

// Checks first, then stages, packs into a partial file and reads it back, and only then touches
// the outputs: CRC file, image, update file, depfile, C source and header, record, stamp. A
// refusal up to the budget and dependency checks therefore leaves the previous image and its CRC
// file alone.
int Run(Options& options) {
    if (!options.packageVersion.empty() && options.packageVersion != TARNVIK_STAGE_VERSION) {
        return Fail(options, "this tarnvik-stage is version " TARNVIK_STAGE_VERSION ", not " +
                                 options.packageVersion +
                                 ", the version of the tarnvik package the build uses: use that "
                                 "package's tarnvik-stage");
    }
    const std::string problem = OptionsProblem(&options);
    if (!problem.empty()) {
        return Fail(options, problem);
    }
    for (const std::string& folder : options.buildFolders) {
        char real[PATH_MAX];
        // The walk compares real paths, so a build folder that cannot be resolved is left out of
        // the comparison.
        if (realpath(folder.c_str(), real) != nullptr) {
            options.rules.realBuildFolders.push_back(real);
        }
    }
    // The packer runs inside the staging folder, where a relative path would lead elsewhere. A
    // bare name is left for the PATH.
    if (options.tool.find('/') != std::string::npos) {
        options.tool = Absolute(options.tool);
    }
    const std::string directory = WithoutTrailingSlashes(Absolute(options.directory));
    const std::string image = Absolute(options.image);
    // The working files take the image's path plus a suffix; for the partial image this also keeps
    // the final rename within one file system.
    const std::string partial = image + ".partial";
    const std::string stageFolder = image + ".stage";
    const std::string root = LastComponent(directory);
    const std::string record = image + ".record";
    // Comes before the announcement and before anything is written, so a current image costs no
    // output and its stamp keeps its time.
    if (options.skipWhenCurrent && IsCurrent(options, image, record)) {
        return 0;
    }
    if (!options.announce.empty()) {
        std::printf("%s\n", options.announce.c_str());
        std::fflush(stdout);
    }
    timespec walkBegan{};
    // The real-time clock, as this is compared with the time stamps of files.
    clock_gettime(CLOCK_REALTIME, &walkBegan);

    // Starts from an empty folder: mkdir and symlink fail on names that exist, so what an earlier
    // run left behind would stop the staging.
    if (!RemoveTree(stageFolder) || mkdir(stageFolder.c_str(), 0755) != 0) {
        return Fail(options, "cannot make the staging folder " + stageFolder);
    }
    StagedTree tree;
    // The length passed is that of the root's name alone, because the packer is started in the
    // staging folder and sees paths from there: for "site", counting starts at 4. StageTree has
    // printed its own message by the time it fails.
    if (StageTree(options.label, directory, options.shownDirectory, options.rules,
                  stageFolder + "/" + root, root.size(), &tree) != 0) {
        return 1;
    }
    if (tree.files.empty()) {
        return Fail(options, "DIRECTORY " + options.shownDirectory + " holds no files");
    }

    // Whatever is read back below must come from this run, not from one that was interrupted.
    std::remove(partial.c_str());
    std::string output;
    const int status = RunPacker(options.tool, stageFolder, root, partial, &output);
    if (status != 0) {
        std::remove(partial.c_str());
        // What the packer printed is shown only when it fails; after a good pack it is dropped.
        std::fputs(output.c_str(), stderr);
        return Fail(options, "tarnvik failed (" + std::to_string(status) + ") packing " +
                                 options.shownDirectory + "; " + options.image +
                                 " is left as it was");
    }
    std::string bytes;
    std::vector<std::string> names;
    if (!ReadFile(partial, &bytes) || !ImageNames(bytes, &names)) {
        std::remove(partial.c_str());
        return Fail(options, "tarnvik wrote no image that can be read back: " + partial);
    }
    // An image exactly as large as the budget passes; 70000 bytes against 65536 is refused as 4464
    // over.
    if (options.given.count("MAX_SIZE") != 0 && bytes.size() > options.maxSize) {
        std::remove(partial.c_str());
        return Fail(options, "the image is " + std::to_string(bytes.size()) + " bytes, " +
                                 std::to_string(bytes.size() - options.maxSize) +
                                 " over MAX_SIZE " + std::to_string(options.maxSize));
    }

    // The dependencies come from what was packed: the source of every name the image holds,
    // and every folder walked (for a file added, removed or renamed).
    std::map<std::string, std::string> sourceOf;
    for (const StagedFile& file : tree.files) {
        // A gzip form made by the stage leads to its original: "css/site.css.gz" maps to the
        // source of "css/site.css", the file whose change calls for a new pack.
        sourceOf[file.imageName] = file.source;
    }
    std::vector<std::string> dependencies = tree.foldersWalked;
    // Seeded with the folders and then grown with the files, so that a file held both plain and as
    // gzip is listed once.
    std::set<std::string> listed(dependencies.begin(), dependencies.end());
    for (const std::string& name : names) {
        const auto found = sourceOf.find(name);
        // Without a known source the depfile would lack a dependency and later changes would go
        // unseen, so the pack is refused.
        if (found == sourceOf.end()) {
            std::remove(partial.c_str());
            return Fail(options, "the image holds " + name + ", which was not staged");
        }
        if (listed.insert(found->second).second) {
            dependencies.push_back(found->second);
        }
    }

    // The CRC file changes with the image, before it, so that what includes it is never older.
    std::string previous;
    // An image that cannot be read counts as changed. The CRC file is also written when it alone
    // is missing, though the image stays the same.
    const bool imageChanged = !ReadFile(image, &previous) || previous != bytes;
    if (imageChanged || access(options.crcFile.c_str(), F_OK) != 0) {
        if (!WriteFile(options.crcFile, FormatCrc(Crc32(bytes)))) {
            std::remove(partial.c_str());
            return Fail(options, "cannot write " + options.crcFile);
        }
    }
    if (imageChanged) {
        if (std::rename(partial.c_str(), image.c_str()) != 0) {
            std::remove(partial.c_str());
            return Fail(options, "cannot write " + options.image + ": " + std::strerror(errno));
        }
    } else {
        // The old image keeps its time stamp, so that a build step depending on it has no reason
        // to run again.
        std::remove(partial.c_str());
    }

    // Written only when its bytes change, like the image, and after it.
    if (!options.updateFile.empty() &&
        !ReplaceIfChanged(options.updateFile, UpdateFileBytes(bytes))) {
        return Fail(options, "cannot write the update file " + options.updateFile);
    }

    // Emptied before DepfileText fills it, so that no numbered link of an earlier pack remains.
    const std::string linkFolder = image + ".links";
    std::string depfileText;
    if (!RemoveTree(linkFolder) ||
        !DepfileText(Absolute(options.stamp), dependencies, linkFolder, options.phonyDepfileRules,
                     &depfileText) ||
        !WriteFile(options.depfile, depfileText)) {
        return Fail(options, "cannot write the depfile " + options.depfile);
    }
    if (!options.cSource.empty()) {
        // Only the last component, since the source includes the CRC file from its own folder.
        const std::string crcInclude = LastComponent(options.crcFile);
        if (!WriteIfChanged(options.cSource,
                            ImageSource(options.name, image, crcInclude, options.section,
                                        options.align, options.shownDirectory,
                                        options.cacheRules)) ||
            !WriteIfChanged(options.header,
                            ImageHeader(options.name, options.section, options.align,
                                        options.shownDirectory, options.cacheRules))) {
            return Fail(options, "cannot write " + options.cSource + " or " + options.header);
        }
    }
    // The stamp comes last, so a run that fails earlier does not move its time and the build tool
    // still sees the step as due. The record goes just before it, since IsCurrent reads the two
    // together.
    if (!WriteFile(record, RecordText(options, dependencies)) ||
        !TouchAt(options.stamp, walkBegan)) {
        return Fail(options, "cannot write " + options.stamp);
    }
    std::printf("%s\n", SizeLine(options, root, bytes.size()).c_str());
    return 0;
}

} // namespace

// The exit status is 0 for a finished pack, a current image or printed help, 1 for a refusal or
// failure and 2 for a wrong command line.
int main(int argc, char** argv) {
    Options options;
    const ParseResult parsed = ParseOptions(argc, argv, &options);
    return parsed.run ? Run(options) : parsed.status;
}
