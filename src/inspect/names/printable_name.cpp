/*
 * Turns raw name bytes into printable text in one pass that both overloads share, and joins paths
 * purely as strings.
 */
#include "printable_name.hpp"

namespace tarnvik_inspect {

std::string PrintableName(const char* pName, std::size_t length) {
    static const char kHexDigits[] = "0123456789abcdef";
    std::string printable;
    printable.reserve(length);
    for (std::size_t i = 0; i < length; i++) {
        // Unsigned, since a negative char would pass the test for control bytes and index outside
        // the digits.
        const unsigned char byte = static_cast<unsigned char>(pName[i]);
        // Doubled, so a name that spells out \x0a stays distinct from one holding a newline.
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

std::string JoinPath(const std::string& directory, const std::string& name) {
    std::size_t kept = directory.size();
    // Stops at one character, so "///" shrinks to "/" rather than to nothing.
    while (kept > 1 && directory[kept - 1] == '/') {
        kept--;
    }
    std::string path = directory.substr(0, kept);
    if (path != "/") {
        path += '/';
    }
    path += name;
    return path;
}

} // namespace tarnvik_inspect
