// SPDX-License-Identifier: MIT
//
// The rules of an image's options (its name, ALIGN, SECTION, MAX_SIZE, EXCLUDE, GZIP, GZIP_ONLY),
// compiled in from cmake/tarnvik_image_options.list and cmake/tarnvik_refused_names.list, which
// TarnvikAddImage.cmake reads at configure time: the two never disagree about a value.
#ifndef TARNVIK_STAGE_OPTION_RULES_HPP
#define TARNVIK_STAGE_OPTION_RULES_HPP

#include <set>
#include <string>

namespace tarnvik {
namespace stage {

// Why `value` cannot be given to `option` (as the CMake function and the Make fragment name it:
// "NAME", "ALIGN", ...), in one line; "" when it can.
std::string OptionProblem(const std::string& option, const std::string& value);

// Why the options `given` do not go together (GZIP_ONLY without GZIP), or "".
std::string RequirementProblem(const std::set<std::string>& given);

} // namespace stage
} // namespace tarnvik

#endif
