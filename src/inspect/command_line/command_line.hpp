// The command line of tarnvik-inspect, below main so that the tests call it in-process. One table
// of commands and one of options give the usage text, the checks and the dispatch: a new command
// is a row of the table and a handler.
//
// Exit status: 0 when the command did all it was asked, 1 when the image or the files do not
// allow it (one "error: " line says why), 2 for a command line that cannot be understood. diff
// alone follows diff(1): 0 same, 1 different, 2 trouble.
#ifndef TARNVIK_INSPECT_COMMAND_LINE_HPP
#define TARNVIK_INSPECT_COMMAND_LINE_HPP

#include "image_file.hpp"

#include <cstdint>
#include <string>

namespace tarnvik_inspect {

// serve, from a program that has it built in: its HTTP library is linked into tarnvik-inspect
// alone, never into this library. Left empty, serve is not in the help and says it is not built.
struct ServeEntry {
    bool (*isListenAddress)(const std::string& text) = nullptr;
    int (*serve)(const LoadedImage& image, const std::string& address,
                 std::uint16_t port) = nullptr;

    bool Built() const { return isListenAddress != nullptr && serve != nullptr; }
};

// Runs the command line `argv` (argv[0] the program) and returns the exit status. What escapes a
// command (no memory left for a name, say) is one error line too.
int RunCommandLine(int argc, const char* const argv[], const ServeEntry& serve);

// The text of --help for a build with or without serve.
std::string UsageText(bool serveBuilt);

} // namespace tarnvik_inspect

#endif
