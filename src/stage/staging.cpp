// SPDX-License-Identifier: MIT
//
// The walk of tarnvik-stage takes entries with the packer's own classifier, so that the staged
// tree holds what the packer would have found, minus the exclusions. Each file is staged as a link
// to its source: the packer then classifies and reads the source itself, and its messages about a
// file are those it gives for the folder.
#include "stage/staging.hpp"

#include "common/file_descriptor.hpp"
#include "common/path_limits.hpp"
#include "stage/pack_outputs.hpp"
#include "walk/entry_classifier.hpp"

// The input of deflate is read only: zlib declares it const when asked to.
#define ZLIB_CONST
#include <tarnvik/path_glob.h>
#include <zlib.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>

namespace tarnvik {
namespace stage {
namespace {

struct Entry {
    std::string name;
    bool isFolder = false;
};

bool HasSuffix(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The entries of a listing, in its order, as the packer classifies them; false, with errno set,
// when the folder cannot be listed or its listing fails part-way: the entries after the failure
// would be missing from the image.
bool ListFolder(const std::string& folder, std::vector<Entry>* entries) {
    tarnvik::FileDescriptor descriptor(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* listing = descriptor.IsOpen() ? fdopendir(descriptor.Get()) : nullptr;
    if (listing == nullptr) {
        const int failure = errno;
        descriptor.Reset(-1);
        errno = failure;
        return false;
    }
    descriptor.Release(); // the listing owns it now
    EntryClassifier classifier(dirfd(listing));
    bool failed = false;
    while (const dirent* item = NextEntry(listing, &failed)) {
        const EntryKind kind = classifier.Classify(item->d_name, item->d_type);
        // In a folder whose entries cannot be queried, "." and ".." read as files, which only
        // the packer can report: the stage leaves them out, and such a folder to the packer.
        const std::string name = item->d_name;
        if (kind == EntryKind::kSelfOrParent || name == "." || name == "..") {
            continue;
        }
        entries->push_back({name, kind == EntryKind::kFolder});
    }
    const int failure = failed ? errno : 0;
    closedir(listing);
    errno = failure;
    return !failed;
}

// Whether the folder can be listed and its entries queried, as the packer's walk needs.
bool CanWalk(const std::string& folder) {
    const tarnvik::FileDescriptor descriptor(
        open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return descriptor.IsOpen() &&
           EntryClassifier(descriptor.Get()).Classify(".", DT_DIR) == EntryKind::kSelfOrParent;
}

bool IsRegularFile(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    std::string path = folder;
    path += '/';
    path += name;
    return path;
}

// Whether `path` is `folder` or lies below it (both real paths).
bool IsWithin(const std::string& path, const std::string& folder) {
    if (path.compare(0, folder.size(), folder) != 0) {
        return false;
    }
    return path.size() == folder.size() || folder == "/" || path[folder.size()] == '/';
}

struct Walker {
    const std::string& label;
    const StageRules& rules;
    StagedTree* tree;

    void Refuse(const std::string& text) const {
        std::fprintf(stderr, "%s: %s\n", label.c_str(), text.c_str());
    }

    bool Link(const std::string& source, const std::string& staged) const {
        if (symlink(source.c_str(), staged.c_str()) != 0) {
            Refuse("cannot stage " + source + " as " + staged + ": " + std::strerror(errno));
            return false;
        }
        return true;
    }

    // A folder of the tree that resolves into the build folder would pack the build into the
    // image; `shown` names it as the user sees it, through the link that leads there.
    bool RefuseBuildFolder(const std::string& source, const std::string& shown) const {
        char real[PATH_MAX];
        if (realpath(source.c_str(), real) == nullptr) {
            return false;
        }
        const std::string realText = real;
        const auto build =
            std::find_if(rules.realBuildFolders.begin(), rules.realBuildFolders.end(),
                         [&](const std::string& folder) { return IsWithin(realText, folder); });
        if (build != rules.realBuildFolders.end()) {
            std::string text = "the folder " + shown + " resolves to " + realText;
            text += ", inside the build folder ";
            text += *build;
            text += ", so the build would be packed into the image: remove that link, or "
                    "EXCLUDE it";
            Refuse(text);
            return true;
        }
        return false;
    }

    void Note(const std::string& text) const {
        std::printf("%s: %s\n", label.c_str(), text.c_str());
    }

    // Why the file `entry` of `kept` (at `path` in the image) gets no gzip form although GZIP
    // matches it, or "" when it may get one. A NAME.gz already in the folder is its gzip form.
    static std::string WhyNoGzipForm(const Entry& entry, const std::vector<Entry>& kept,
                                     const std::string& path) {
        const std::string gzName = entry.name + ".gz";
        const auto taken = std::find_if(kept.begin(), kept.end(),
                                        [&](const Entry& other) { return other.name == gzName; });
        if (taken != kept.end() && taken->isFolder) {
            return path + " is packed as it is, with no gzip form: " + path + ".gz is a folder";
        }
        if (gzName.size() > NAME_MAX) {
            return path + " is packed as it is, with no gzip form: the name " + gzName +
                   " would be longer than " + std::to_string(NAME_MAX) + " bytes";
        }
        return "";
    }

    // Stages the gzip form of the file `entry` where GZIP matches it and it compresses; true
    // when the image then holds a gzip form of it (one made here, or a NAME.gz file of the
    // folder), and false with `*failed` set when it cannot be written.
    bool StageGzipForm(const Entry& entry, const std::vector<Entry>& kept,
                       const std::string& source, const std::string& staged,
                       const std::string& prefix, bool* failed) {
        const std::string path = prefix + entry.name;
        if (entry.isFolder || HasSuffix(entry.name, ".gz") ||
            !MatchesAny(rules.gzip, path, false)) {
            return false;
        }
        const std::string why = WhyNoGzipForm(entry, kept, path);
        if (!why.empty()) {
            Note(why);
            return false;
        }
        const std::string gzName = entry.name + ".gz";
        if (std::any_of(kept.begin(), kept.end(),
                        [&](const Entry& other) { return other.name == gzName; })) {
            return true;
        }
        std::string data;
        std::string packed;
        const std::string original = source + "/" + entry.name;
        if (!IsRegularFile(original) || !ReadFile(original, &data) || !GzipBytes(data, &packed) ||
            packed.size() >= data.size()) {
            return false;
        }
        const std::string gzPath = JoinPath(staged, gzName);
        if (!WriteFile(gzPath, packed)) {
            Refuse("cannot write " + gzPath);
            *failed = true;
            return false;
        }
        tree->files.push_back({prefix + gzName, original});
        return true;
    }

    int Walk(const std::string& source, const std::string& shown, const std::string& staged,
             std::size_t stagedLength, const std::string& prefix) {
        std::vector<Entry> entries;
        if (!ListFolder(source, &entries)) {
            Refuse("the folder " + shown + " cannot be listed: " + std::strerror(errno));
            return 1;
        }
        tree->foldersWalked.push_back(source);

        std::vector<Entry> kept;
        std::copy_if(entries.begin(), entries.end(), std::back_inserter(kept),
                     [&](const Entry& entry) {
                         return !MatchesAny(rules.exclude, prefix + entry.name, entry.isFolder);
                     });
        // The gzip forms first, so that GZIP_ONLY knows which files have one.
        std::set<std::string> heldAsGzip;
        for (const Entry& entry : kept) {
            bool failed = false;
            if (StageGzipForm(entry, kept, source, staged, prefix, &failed)) {
                heldAsGzip.insert(entry.name);
            }
            if (failed) {
                return 1;
            }
        }
        for (const Entry& entry : kept) {
            const std::string from = source + "/" + entry.name;
            const std::string to = staged + "/" + entry.name;
            if (entry.isFolder) {
                if (int status = WalkFolder(entry, from, shown + "/" + entry.name, to,
                                            stagedLength + 1 + entry.name.size(), prefix)) {
                    return status;
                }
                continue;
            }
            if (rules.gzipOnly && heldAsGzip.count(entry.name) != 0) {
                continue;
            }
            if (!Link(from, to)) {
                return 1;
            }
            tree->files.push_back({prefix + entry.name, from});
        }
        return 0;
    }

    int WalkFolder(const Entry& entry, const std::string& from, const std::string& shown,
                   const std::string& to, std::size_t toLength, const std::string& prefix) {
        if (RefuseBuildFolder(from, shown)) {
            return 1;
        }
        // A folder the packer could not walk, or one whose path passes its limit, is left to it
        // (staged as a link), so that it reports it as it does.
        if (!CanWalk(from) || toLength > kMaxFolderPathLength) {
            return Link(from, to) ? 0 : 1;
        }
        if (mkdir(to.c_str(), 0755) != 0) {
            Refuse("cannot make the folder " + to + ": " + std::strerror(errno));
            return 1;
        }
        return Walk(from, shown, to, toLength, prefix + entry.name + "/");
    }
};

} // namespace

bool MatchesAny(const std::vector<std::string>& globs, const std::string& path, bool isFolder) {
    return std::any_of(globs.begin(), globs.end(), [&](const std::string& glob) {
        return tarnvik_glob_matches_path(glob.c_str(), path.data(), path.size(), isFolder) != 0;
    });
}

bool GzipBytes(const std::string& data, std::string* out) {
    z_stream stream{};
    constexpr int kGzipWindowBits = 15 + 16; // the largest window, in the gzip wrapper
    constexpr int kMemoryLevel = 8;
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        return false;
    }
    gz_header header{};
    header.os = 3; // the same byte on every host, whatever zlib was built for
    bool good = deflateSetHeader(&stream, &header) == Z_OK;
    out->clear();
    stream.next_in = reinterpret_cast<const Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    if (data.size() > UINT_MAX) {
        good = false;
    }
    char buffer[65536];
    int status = Z_OK;
    while (good && status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = deflate(&stream, Z_FINISH);
        if (status != Z_OK && status != Z_STREAM_END) {
            good = false;
            break;
        }
        out->append(buffer, sizeof buffer - stream.avail_out);
    }
    deflateEnd(&stream);
    return good;
}

int StageTree(const std::string& label, const std::string& source, const std::string& shown,
              const StageRules& rules, const std::string& stageRoot, std::size_t stageRootLength,
              StagedTree* tree) {
    Walker walker{label, rules, tree};
    std::vector<Entry> probe;
    if (!ListFolder(source, &probe)) {
        walker.Refuse("DIRECTORY " + shown + " cannot be listed: " + std::strerror(errno));
        return 1;
    }
    if (walker.RefuseBuildFolder(source, shown)) {
        return 1;
    }
    if (mkdir(stageRoot.c_str(), 0755) != 0) {
        walker.Refuse("cannot make the folder " + stageRoot + ": " + std::strerror(errno));
        return 1;
    }
    return walker.Walk(source, shown, stageRoot, stageRootLength, "");
}

} // namespace stage
} // namespace tarnvik
