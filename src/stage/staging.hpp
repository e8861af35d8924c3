// SPDX-License-Identifier: MIT
//
// The staged tree of tarnvik-stage: the folder to pack, with the exclusions left out and the gzip
// forms added, laid out as links to the sources so that the packer reads the files themselves.
#ifndef TARNVIK_STAGE_STAGING_HPP
#define TARNVIK_STAGE_STAGING_HPP

#include <string>
#include <vector>

namespace tarnvik {
namespace stage {

struct StageRules {
    std::vector<std::string> exclude; // globs; one ending in "/" matches folders only
    std::vector<std::string> gzip;    // globs of the files that get a NAME.gz beside them
    bool gzipOnly = false;            // drop a gzip-matching NAME wherever NAME.gz is staged
    std::vector<std::string> realBuildFolders; // no folder of the tree may resolve into these
};

// One file of the staged tree: its name in the image and the source it comes from (for a gzip
// form made here, the original it was compressed from).
struct StagedFile {
    std::string imageName;
    std::string source;
};

struct StagedTree {
    std::vector<StagedFile> files;
    std::vector<std::string> foldersWalked; // every source folder listed, the root first
};

// Whether the entry at `path` (relative to the folder packed, "css/site.css") matches one of
// `globs`, case-sensitively. A glob that holds a "/" matches the whole path, each "*", "?" or
// "[...]" within one component (fnmatch with FNM_PATHNAME; a leading "/" only anchors it, as every
// such glob is anchored); one without matches the last component, at any depth. A leading "." is
// matched by "*" like any other byte. A "/" at the end means folders only, and is not counted
// as one that anchors the glob.
bool MatchesAny(const std::vector<std::string>& globs, const std::string& path, bool isFolder);

// The deflate of `data` in gzip form, the same bytes on every run: level 9, no name, time 0, a
// fixed OS byte. False when zlib fails.
bool GzipBytes(const std::string& data, std::string* out);

// Stages the folder `source` (an absolute path, shown in messages as `shown`) into the new folder
// `stageRoot`, whose path the packer counts from `stageRootLength` characters. On a refusal prints
// one line, prefixed with `label`, and returns 1. A file that GZIP matches but that gets no gzip
// form, since its NAME.gz is a folder or too long a name, stays as it is, with one line on
// standard output that says so.
int StageTree(const std::string& label, const std::string& source, const std::string& shown,
              const StageRules& rules, const std::string& stageRoot, std::size_t stageRootLength,
              StagedTree* tree);

} // namespace stage
} // namespace tarnvik

#endif
