// Error lines and the printable form of names, shared by every command of tarnvik-inspect.
#ifndef TARNVIK_INSPECT_INSPECT_CONSOLE_HPP
#define TARNVIK_INSPECT_INSPECT_CONSOLE_HPP

#include <cstddef>
#include <string>

namespace tarnvik_inspect {

// Writes "error: " and the formatted message, with a line feed, to standard error. Standard output
// is flushed first so that the error follows what was printed before it.
void ReportError(const char* pFormat, ...) __attribute__((format(printf, 1, 2)));

// A name from an image as one safe line of text: control bytes and backslashes are written as
// \xHH and \\, every other byte (UTF-8 included) as it is.
std::string PrintableName(const char* pName, std::size_t length);
std::string PrintableName(const std::string& name);

} // namespace tarnvik_inspect

#endif
