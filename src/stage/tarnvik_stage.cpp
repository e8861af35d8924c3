// SPDX-License-Identifier: MIT
//
// tarnvik-stage: the packing step of tarnvik_add_image() and of the Make fragment. It stages the
// folder (exclusions left out, gzip forms added), packs the staged tree with tarnvik from the
// staged root's parent, so that the root the packer prints and counts is the folder's own name,
// checks the size budget, and only then replaces the image; it writes the image's CRC-32, a
// depfile naming the folders walked and the source of every file the image holds, and for Make
// the C source and header.
//
//   tarnvik-stage --tool TARNVIK --label LABEL --directory DIR --image IMAGE --stamp STAMP
//                 --crc32 FILE --depfile FILE [--shown-directory TEXT] [--exclude GLOB]...
//                 [--gzip GLOB]... [--gzip-only] [--max-size BYTES] [--build-folder DIR]...
//                 [--depfile-phony-rules] [--skip-when-current [--depends FILE]...]
//                 [--announce TEXT]
//                 [--name NAME --c-source FILE --header FILE [--align N] [--section NAME]]
//
// With --c-source, the CRC file must lie in the source's folder, which the source includes it from.
#include "stage/pack_outputs.hpp"
#include "stage/staging.hpp"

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
#include <vector>

namespace {

using namespace tarnvik::stage;

// The names that cannot name an image: keywords, and the C library's and POSIX's own symbols.
const char* const kRefusedNames[] = {
#include "refused_names.inc"
};

struct Options {
    std::string tool, label, directory, shownDirectory, image, stamp, crcFile, depfile;
    std::string name, cSource, header, section;
    unsigned long align = 4;
    bool hasMaxSize = false;
    bool phonyDepfileRules = false;
    bool skipWhenCurrent = false;
    std::string announce;
    std::vector<std::string> depends;
    std::vector<std::string> arguments; // all of them, which a current image was packed with
    unsigned long long maxSize = 0;
    StageRules rules;
    std::vector<std::string> buildFolders;
};

int Fail(const Options& options, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", options.label.c_str(), text.c_str());
    return 1;
}

bool ParseNumber(const std::string& text, unsigned long long* value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 19) {
        return false;
    }
    *value = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

bool ParseOptions(int argc, char** argv, Options* options) {
    const std::map<std::string, std::string*> values = {
        {"--tool", &options->tool},           {"--label", &options->label},
        {"--directory", &options->directory}, {"--shown-directory", &options->shownDirectory},
        {"--image", &options->image},         {"--stamp", &options->stamp},
        {"--crc32", &options->crcFile},       {"--depfile", &options->depfile},
        {"--name", &options->name},           {"--c-source", &options->cSource},
        {"--header", &options->header},       {"--section", &options->section},
        {"--announce", &options->announce}};
    options->arguments.assign(argv + 1, argv + argc);
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--gzip-only") {
            options->rules.gzipOnly = true;
            continue;
        }
        if (option == "--skip-when-current") {
            options->skipWhenCurrent = true;
            continue;
        }
        if (option == "--depfile-phony-rules") {
            options->phonyDepfileRules = true;
            continue;
        }
        if (i + 1 == argc) {
            std::fprintf(stderr, "tarnvik-stage: %s needs a value\n", option.c_str());
            return false;
        }
        const std::string value = argv[++i];
        unsigned long long number = 0;
        if (values.count(option) != 0) {
            *values.at(option) = value;
        } else if (option == "--exclude") {
            options->rules.exclude.push_back(value);
        } else if (option == "--gzip") {
            options->rules.gzip.push_back(value);
        } else if (option == "--depends") {
            options->depends.push_back(value);
        } else if (option == "--build-folder") {
            options->buildFolders.push_back(value);
        } else if (option == "--max-size" && ParseNumber(value, &number)) {
            options->hasMaxSize = true;
            options->maxSize = number;
        } else if (option == "--align" && ParseNumber(value, &number) && number != 0 &&
                   (number & (number - 1)) == 0 && number <= 65536) {
            options->align = static_cast<unsigned long>(number);
        } else {
            std::fprintf(stderr, "tarnvik-stage: %s %s is not understood\n", option.c_str(),
                         value.c_str());
            return false;
        }
    }
    if (options->label.empty()) {
        options->label = "tarnvik-stage";
    }
    const std::string* const required[] = {&options->tool,  &options->directory, &options->image,
                                           &options->stamp, &options->crcFile,   &options->depfile};
    if (std::any_of(std::begin(required), std::end(required),
                    [](const std::string* value) { return value->empty(); })) {
        std::fprintf(stderr, "tarnvik-stage: --tool, --directory, --image, --stamp, --crc32 "
                             "and --depfile are required\n");
        return false;
    }
    if (options->shownDirectory.empty()) {
        options->shownDirectory = options->directory;
    }
    if (!options->cSource.empty() && (options->name.empty() || options->header.empty())) {
        std::fprintf(stderr, "tarnvik-stage: --c-source needs --name and --header\n");
        return false;
    }
    if (options->section.empty()) {
        options->section = ".rodata." + options->name;
    }
    return true;
}

// Why `name` cannot name an image's symbols, or "" when it can.
std::string NameProblem(const std::string& name) {
    const bool identifier =
        !name.empty() &&
        name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                               "0123456789_") == std::string::npos &&
        !(name[0] >= '0' && name[0] <= '9');
    if (!identifier) {
        return "the name must be a C identifier (letters, digits and _, not starting with a "
               "digit), since it names the image's symbols";
    }
    for (const char* refused : kRefusedNames) {
        const std::string entry = refused;
        const std::size_t space = entry.find(' ');
        if (entry.compare(space + 1, std::string::npos, name) != 0) {
            continue;
        }
        if (entry.compare(0, space, "keyword") == 0) {
            return "the name is a keyword of C or C++ and cannot name a symbol";
        }
        return "the name " + name +
               " is a function or object of the C library, which the "
               "image's symbol would replace in the program: choose another name";
    }
    if (name.compare(0, 2, "__") == 0 ||
        (name[0] == '_' && name.size() > 1 && name[1] >= 'A' && name[1] <= 'Z')) {
        return "the name " + name + " is reserved for the compiler and the C library";
    }
    if (name.find_first_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") ==
        std::string::npos) {
        return "the name must hold a letter or digit";
    }
    return "";
}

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

std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

std::string LastComponent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    return last.empty() || last == "." || last == ".." ? std::string("root") : last;
}

bool RemoveTree(const std::string& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error); // links are removed, never followed
    return !error;
}

// The stamp carries the time the walk began, so that a change made while packing is newer.
bool TouchAt(const std::string& path, const timespec& when) {
    const timespec times[2] = {when, when};
    return WriteFile(path, "") && utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool IsNewer(const timespec& a, const timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// The record beside the image: the arguments it was packed with and every path it depends on,
// each with a NUL after it, the number of arguments first.
std::string RecordText(const Options& options, const std::vector<std::string>& dependencies) {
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
    struct stat stamp {};
    std::string text;
    if (stat(options.stamp.c_str(), &stamp) != 0 || access(image.c_str(), F_OK) != 0 ||
        access(options.crcFile.c_str(), F_OK) != 0 || !ReadFile(record, &text)) {
        return false;
    }
    std::vector<std::string> fields;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\0', at);
        if (end == std::string::npos) {
            return false;
        }
        fields.push_back(text.substr(at, end - at));
        at = end + 1;
    }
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
    if (options.tool.find('/') != std::string::npos) {
        paths.push_back(options.tool);
    }
    for (const std::string& path : paths) {
        struct stat status {};
        if (stat(path.c_str(), &status) != 0 || IsNewer(status.st_mtim, stamp.st_mtim)) {
            return false;
        }
    }
    return true;
}

std::string FormatCrc(std::uint32_t crc) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08xu\n", crc);
    return text;
}

int Run(Options& options) {
    if (!options.cSource.empty()) {
        const std::string problem = NameProblem(options.name);
        if (!problem.empty()) {
            return Fail(options, problem);
        }
    }
    for (const std::string& folder : options.buildFolders) {
        char real[PATH_MAX];
        if (realpath(folder.c_str(), real) != nullptr) {
            options.rules.realBuildFolders.push_back(real);
        }
    }
    if (options.tool.find('/') != std::string::npos) {
        options.tool = Absolute(options.tool);
    }
    const std::string directory = WithoutTrailingSlashes(Absolute(options.directory));
    const std::string image = Absolute(options.image);
    const std::string partial = image + ".partial";
    const std::string stageFolder = image + ".stage";
    const std::string root = LastComponent(directory);
    const std::string record = image + ".record";
    if (options.skipWhenCurrent && IsCurrent(options, image, record)) {
        return 0;
    }
    if (!options.announce.empty()) {
        std::printf("%s\n", options.announce.c_str());
        std::fflush(stdout);
    }
    timespec walkBegan{};
    clock_gettime(CLOCK_REALTIME, &walkBegan);

    if (!RemoveTree(stageFolder) || mkdir(stageFolder.c_str(), 0755) != 0) {
        return Fail(options, "cannot make the staging folder " + stageFolder);
    }
    StagedTree tree;
    if (StageTree(options.label, directory, options.shownDirectory, options.rules,
                  stageFolder + "/" + root, root.size(), &tree) != 0) {
        return 1;
    }
    if (tree.files.empty()) {
        return Fail(options, "DIRECTORY " + options.shownDirectory + " holds no files");
    }

    std::remove(partial.c_str());
    std::string output;
    const int status = RunPacker(options.tool, stageFolder, root, partial, &output);
    if (status != 0) {
        std::remove(partial.c_str());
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
    if (options.hasMaxSize && bytes.size() > options.maxSize) {
        std::remove(partial.c_str());
        return Fail(options, "the image is " + std::to_string(bytes.size()) + " bytes, " +
                                 std::to_string(bytes.size() - options.maxSize) +
                                 " over MAX_SIZE " + std::to_string(options.maxSize));
    }

    // The dependencies come from what was packed: the source of every name the image holds,
    // and every folder walked (for a file added, removed or renamed).
    std::map<std::string, std::string> sourceOf;
    for (const StagedFile& file : tree.files) {
        sourceOf[file.imageName] = file.source;
    }
    std::vector<std::string> dependencies = tree.foldersWalked;
    std::set<std::string> listed(dependencies.begin(), dependencies.end());
    for (const std::string& name : names) {
        const auto found = sourceOf.find(name);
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
        std::remove(partial.c_str());
    }

    const std::string linkFolder = image + ".links";
    std::string depfileText;
    if (!RemoveTree(linkFolder) ||
        !DepfileText(Absolute(options.stamp), dependencies, linkFolder, options.phonyDepfileRules,
                     &depfileText) ||
        !WriteFile(options.depfile, depfileText)) {
        return Fail(options, "cannot write the depfile " + options.depfile);
    }
    if (!options.cSource.empty()) {
        const std::string crcInclude = LastComponent(options.crcFile);
        if (!WriteIfChanged(options.cSource,
                            ImageSource(options.name, image, crcInclude, options.section,
                                        static_cast<unsigned>(options.align),
                                        options.shownDirectory)) ||
            !WriteIfChanged(options.header, ImageHeader(options.name, options.section,
                                                        static_cast<unsigned>(options.align),
                                                        options.shownDirectory))) {
            return Fail(options, "cannot write " + options.cSource + " or " + options.header);
        }
    }
    if (!WriteFile(record, RecordText(options, dependencies)) ||
        !TouchAt(options.stamp, walkBegan)) {
        return Fail(options, "cannot write " + options.stamp);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        return 1;
    }
    return Run(options);
}
