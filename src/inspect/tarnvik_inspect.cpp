// tarnvik-inspect: looks into a file system image made by tarnvik, alone or at the end of a FLASH
// binary: lists it, verifies it (and compares it with a tree), prints one file, extracts them
// all, or serves them over HTTP for a preview of a device's web pages.
//
// Exit status: 0 when the command did all it was asked, 1 when the image or the files do not
// allow it (one "error: " line says why), 2 for a command line that cannot be understood.
#include "image_file.hpp"
#include "inspect_commands.hpp"
#include "mapped_file.hpp"
#ifdef TARNVIK_INSPECT_SERVE
#include "serve.hpp"
#endif

#include "common/console.hpp"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

namespace {

using tarnvik_inspect::ImageOffset;

constexpr int kUsageStatus = 2;

constexpr const char kUsageText[] =
    "Usage: tarnvik-inspect [--offset N|auto] COMMAND IMAGE [ARGUMENT]\n"
    "       tarnvik-inspect [--offset N|auto] [--port P] [--bind ADDRESS] serve IMAGE\n"
    "\n"
    "Commands:\n"
    "  list IMAGE          one line per file in table order: size, contents offset, name\n"
    "  verify IMAGE [DIR]  check every property of the image; with DIR, also that it holds\n"
    "                      exactly the files below DIR with the same bytes\n"
    "  cat IMAGE NAME      write the contents of the file NAME to standard output\n"
    "  extract IMAGE DIR   write every file below DIR (created if missing); existing files\n"
    "                      and symbolic links are never written through\n"
    "  serve IMAGE         answer HTTP GET and HEAD from the image as a device's web server\n"
    "                      would, until stopped (Ctrl-C): a preview before flashing, not a\n"
    "                      server for production; when IMAGE changes, the next request\n"
    "                      verifies it again and is answered from the new image\n"
    "\n"
    "Options:\n"
    "  --offset N          the image begins N bytes into IMAGE (decimal, or hex with 0x)\n"
    "  --offset auto       find the image appended to the end of IMAGE, a FLASH binary\n"
    "  --port P            serve on port P (default 8080; 0 picks a free one)\n"
    "  --bind ADDRESS      serve on this numeric IP address instead of 127.0.0.1; any other\n"
    "                      address lets other hosts read the image\n"
    "  -h, --help          show this text\n";

struct CommandLine {
    bool help = false;
    ImageOffset offset;
    std::uint16_t port = 8080;
    bool portGiven = false;
    std::string bindAddress = "127.0.0.1";
    bool bindGiven = false;
    std::vector<std::string> operands; // the command and its arguments
};

// The error line, then the usage text after a blank line, both on standard error.
int UsageError(const std::string& message) {
    tarnvik::ReportError("%s", message.c_str());
    std::fputs("\n", stderr);
    std::fputs(kUsageText, stderr);
    return kUsageStatus;
}

// The value of one digit in base 16 or below, or 16 for a byte that is no digit.
std::uint64_t DigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint64_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<std::uint64_t>(c - 'a') + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<std::uint64_t>(c - 'A') + 10;
    }
    return 16;
}

// A byte count in decimal, or in hexadecimal after "0x"; false unless the whole text is one that
// fits in 64 bits.
bool ParseByteCount(const std::string& text, std::uint64_t* pValue) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    const std::uint64_t base = hex ? 16 : 10;
    if (digits.empty()) {
        return false;
    }
    std::uint64_t value = 0;
    for (const char c : digits) {
        const std::uint64_t digit = DigitValue(c);
        if (digit >= base || value > (UINT64_MAX - digit) / base) {
            return false;
        }
        value = value * base + digit;
    }
    *pValue = value;
    return true;
}

int ParseOffset(const std::string& text, CommandLine* pLine) {
    if (pLine->offset.given) {
        return UsageError("--offset given twice");
    }
    pLine->offset.given = true;
    if (text == "auto") {
        pLine->offset.automatic = true;
        return 0;
    }
    if (!ParseByteCount(text, &pLine->offset.bytes)) {
        return UsageError("--offset takes a byte count or auto, not \"" + text + "\"");
    }
    return 0;
}

// A port number in decimal, 0 to 65535.
int ParsePort(const std::string& text, CommandLine* pLine) {
    if (pLine->portGiven) {
        return UsageError("--port given twice");
    }
    std::uint64_t value = 0;
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        !ParseByteCount(text, &value) || value > UINT16_MAX) {
        return UsageError("--port takes a port number from 0 to 65535, not \"" + text + "\"");
    }
    pLine->port = static_cast<std::uint16_t>(value);
    pLine->portGiven = true;
    return 0;
}

int ParseBind(const std::string& text, CommandLine* pLine) {
    if (pLine->bindGiven) {
        return UsageError("--bind given twice");
    }
    pLine->bindAddress = text;
    pLine->bindGiven = true;
    return 0;
}

// The options that take a value, as "--name VALUE" or "--name=VALUE".
struct ValueOption {
    const char* pName;
    const char* pValue; // what the value is, for the message when it is missing
    int (*parse)(const std::string& text, CommandLine* pLine);
};

constexpr ValueOption kValueOptions[] = {
    {"--offset", "a byte count or auto", ParseOffset},
    {"--port", "a port number", ParsePort},
    {"--bind", "a numeric IP address", ParseBind},
};

// Whether `argument` is one of the value options; if so, its value is parsed, taken from the next
// argument unless it follows "=", and `*pStatus` is what parsing it gave.
bool ParseValueOption(int argc, char* argv[], int* pIndex, CommandLine* pLine, int* pStatus) {
    const std::string argument = argv[*pIndex];
    for (const ValueOption& option : kValueOptions) {
        const std::string name = option.pName;
        if (argument == name) {
            if (*pIndex + 1 == argc) {
                *pStatus = UsageError(name + " needs a value: " + option.pValue);
                return true;
            }
            *pStatus = option.parse(argv[++*pIndex], pLine);
            return true;
        }
        if (argument.compare(0, name.size() + 1, name + "=") == 0) {
            *pStatus = option.parse(argument.substr(name.size() + 1), pLine);
            return true;
        }
    }
    return false;
}

int ParseCommandLine(int argc, char* argv[], CommandLine* pLine) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; i++) {
        const std::string argument = argv[i];
        if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
            pLine->operands.push_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "-h" || argument == "--help") {
            pLine->help = true;
        } else if (int status = 0; ParseValueOption(argc, argv, &i, pLine, &status)) {
            if (status != 0) {
                return status;
            }
        } else {
            return UsageError("unknown option " + argument);
        }
    }
    return 0;
}

struct CommandShape {
    const char* pName;
    std::size_t leastOperands; // the command itself included
    std::size_t mostOperands;
    const char* pArguments;
};

constexpr CommandShape kCommands[] = {
    {"list", 2, 2, "IMAGE"},        {"verify", 2, 3, "IMAGE [DIR]"}, {"cat", 3, 3, "IMAGE NAME"},
    {"extract", 3, 3, "IMAGE DIR"}, {"serve", 2, 2, "IMAGE"},
};

int CheckOperands(const CommandLine& line) {
    const std::vector<std::string>& operands = line.operands;
    if (operands.empty()) {
        return UsageError("no command given");
    }
    for (const CommandShape& shape : kCommands) {
        if (operands[0] != shape.pName) {
            continue;
        }
        if (operands.size() < shape.leastOperands || operands.size() > shape.mostOperands) {
            return UsageError(operands[0] + " takes " + shape.pArguments);
        }
        if ((line.portGiven || line.bindGiven) && operands[0] != "serve") {
            return UsageError("--port and --bind are options of serve");
        }
        return 0;
    }
    return UsageError("unknown command \"" + operands[0] + "\"");
}

// serve is built only where its HTTP library was found (src/inspect/CMakeLists.txt).
int RunServe(const CommandLine& line) {
#ifdef TARNVIK_INSPECT_SERVE
    tarnvik_inspect::ListenAddress address;
    if (!tarnvik_inspect::ParseListenAddress(line.bindAddress, &address)) {
        return UsageError("--bind takes a numeric IPv4 or IPv6 address, not \"" + line.bindAddress +
                          "\"");
    }
    return tarnvik_inspect::ServeImage(line.operands[1], line.offset, address, line.port);
#else
    (void)line;
    tarnvik::ReportError("serve is not built into this tarnvik-inspect: it needs libmicrohttpd "
                         "(Debian: libmicrohttpd-dev) when tarnvik is configured");
    return 1;
#endif
}

int RunCommand(const CommandLine& line) {
    const std::vector<std::string>& operands = line.operands;
    if (operands[0] == "serve") {
        return RunServe(line);
    }
    tarnvik_inspect::LoadedImage image;
    if (!tarnvik_inspect::LoadImage(operands[1], line.offset, &image)) {
        return 1;
    }
    const std::string& command = operands[0];
    if (command == "list") {
        return tarnvik_inspect::ListImage(image);
    }
    if (command == "verify") {
        return tarnvik_inspect::VerifyImage(image, operands.size() == 3 ? &operands[2] : nullptr);
    }
    if (command == "cat") {
        return tarnvik_inspect::CatFile(image, operands[2]);
    }
    return tarnvik_inspect::ExtractImage(image, operands[2]);
}

int Run(int argc, char* argv[]) {
    CommandLine line;
    int status = ParseCommandLine(argc, argv, &line);
    if (status != 0) {
        return status;
    }
    if (line.help) {
        std::fputs(kUsageText, stdout);
        return 0;
    }
    status = CheckOperands(line);
    if (status != 0) {
        return status;
    }
    return RunCommand(line);
}

} // namespace

// No exception ends the program with an abort: whatever escapes (no memory left for a name, say)
// is one error line and status 1.
int main(int argc, char* argv[]) {
    tarnvik_inspect::ReportFilesShrinkingWhileReadAsErrors();
    try {
        return Run(argc, argv);
    } catch (const std::bad_alloc&) {
        tarnvik::ReportError("out of memory");
    } catch (const std::exception& exception) {
        tarnvik::ReportError("%s", exception.what());
    }
    return 1;
}
