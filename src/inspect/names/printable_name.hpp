// Names and paths as tarnvik-inspect prints them in its lines.
#ifndef TARNVIK_INSPECT_PRINTABLE_NAME_HPP
#define TARNVIK_INSPECT_PRINTABLE_NAME_HPP

#include <cstddef>
#include <string>

namespace tarnvik_inspect {

// A name from an image as one safe line of text: control bytes and backslashes are written as
// \xHH and \\, every other byte (UTF-8 included) as it is.
std::string PrintableName(const char* pName, std::size_t length);
std::string PrintableName(const std::string& name);

// `directory` and `name` with exactly one "/" between them, however many "/" the directory ends
// with as the user typed it ("out/" and "out" both give "out/name"; "/" gives "/name").
std::string JoinPath(const std::string& directory, const std::string& name);

} // namespace tarnvik_inspect

#endif
