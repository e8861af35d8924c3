/*
 * Writes error lines and escapes names for them; ReportError prints its arguments as given, so a
 * name has to pass through PrintableName first.
 */
#include "inspect_console.hpp"

#include <cstdarg>
#include <cstdio>

namespace tarnvik_inspect {

void ReportError(const char* pFormat, ...) {
    std::fflush(stdout);
    std::fputs("error: ", stderr);
    std::va_list arguments;
    va_start(arguments, pFormat);
    std::vfprintf(stderr, pFormat, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
}

std::string PrintableName(const char* pName, std::size_t length) {
    static const char kHexDigits[] = "0123456789abcdef";
    std::string printable;
    printable.reserve(length);
    for (std::size_t i = 0; i < length; i++) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
        // byte.
        const unsigned char byte = static_cast<unsigned char>(pName[i]);
        // Doubling the backslash keeps a real line feed, written \x0a, apart from a name that
        // holds those four characters.
        if (byte == '\\') {
            printable += "\\\\";
        } else if (byte < 0x20 || byte == 0x7F) {
            printable += "\\x";
            printable += kHexDigits[byte >> 4];
            printable += kHexDigits[byte & 0xF];
        } else {
            printable += static_cast<char>(byte);
        }
    }
    return printable;
}

std::string PrintableName(const std::string& name) {
    return PrintableName(name.data(), name.size());
}

} // namespace tarnvik_inspect
