// SPDX-License-Identifier: MIT
//
// What tarnvik-stage makes of a packed image: the names it holds, its CRC-32, the depfile, and the
// C source and header that link it into a firmware.
#ifndef TARNVIK_STAGE_PACK_OUTPUTS_HPP
#define TARNVIK_STAGE_PACK_OUTPUTS_HPP

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarnvik {
namespace stage {

// Runs `tool root image` in the folder `workingFolder`, its standard output and error gathered
// into `output`; the exit status, or 128 + the signal that ended it.
int RunPacker(const std::string& tool, const std::string& workingFolder, const std::string& root,
              const std::string& image, std::string* output);

// The names an image holds, in table order; false when the bytes are not one whole image that the
// reader opens.
bool ImageNames(const std::string& image, std::vector<std::string>* names);

// The CRC-32 of the IEEE polynomial, as zlib's crc32, of all of `bytes`.
std::uint32_t Crc32(const std::string& bytes);

// The depfile text: `target` depends on every path of `dependencies`. A path that the build
// tools' depfile syntax cannot carry is listed as a link to it, `linkFolder`/N, made here: the
// build tools take a dependency's time stamp from what a link points to.
// With `phonyRules`, every dependency also gets a rule of its own with nothing to do, so that
// make goes on when one of them is removed (the build runs again since its folder changed).
bool DepfileText(const std::string& target, const std::vector<std::string>& dependencies,
                 const std::string& linkFolder, bool phonyRules, std::string* text);

// The C source that places the image (read from `image`, with its CRC-32 in the file `crcFile`,
// both as the source's #include and .incbin see them) between the symbols `name` and
// `name`_end in `section`, aligned to `align` bytes; and the header that declares them.
// With Cache-Control rules (CACHE: glob and value, in their order), the source also defines
// `name`_cache_rules and `name`_cache_rule_count, which the header declares; without, neither
// text holds a word of them.
using CacheRules = std::vector<std::pair<std::string, std::string>>;
std::string ImageSource(const std::string& name, const std::string& image,
                        const std::string& crcFile, const std::string& section,
                        const std::string& align, const std::string& from,
                        const CacheRules& cacheRules);
std::string ImageHeader(const std::string& name, const std::string& section,
                        const std::string& align, const std::string& from,
                        const CacheRules& cacheRules);

// Reads or writes a whole file; WriteIfChanged leaves a file that already holds `data` untouched.
bool ReadFile(const std::string& path, std::string* data);
bool WriteFile(const std::string& path, const std::string& data);
bool WriteIfChanged(const std::string& path, const std::string& data);

} // namespace stage
} // namespace tarnvik

#endif
