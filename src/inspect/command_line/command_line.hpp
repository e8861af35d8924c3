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
#include <utility>
#include <vector>

namespace tarnvik_inspect {

// Cache-Control rules as --cache gives them: a glob and its value, each checked.
using CacheRuleTexts = std::vector<std::pair<std::string, std::string>>;

// What serve is asked to do: the image's path and where it begins, and the address and port to
// listen on, the address as --bind gave it (not yet checked); the page of app routes (--fallback,
// empty for none); with a user (--user, empty for none), the file that holds the password every
// request must carry (--password-file, not yet read); the Cache-Control rules of --cache.
struct ServeRequest {
    const std::string& path;
    const ImageOffset& offset;
    const std::string& bindAddress;
    std::uint16_t port;
    const std::string& fallback;
    const std::string& user;
    const std::string& passwordFile;
    const CacheRuleTexts& cacheRules; // --cache, in the order given
};

// What serve's entry returns, having done nothing else, for an address that is no numeric IPv4 or
// IPv6 address: the command line then refuses it as it refuses every other mistake in it.
constexpr int kServeAddressRefused = -1;

// serve, from a program that has it built in: it (with the HTTP engine and zlib) is linked into
// tarnvik-inspect alone, never into this library. The entry parses the address once, loads the
// image and serves it until stopped, and returns the exit status. Left empty, serve is not in the
// help and says that it is not built in.
struct ServeEntry {
    int (*serve)(const ServeRequest& request) = nullptr;

    bool Built() const { return serve != nullptr; }
};

// Runs the command line `argv` (argv[0] the program) and returns the exit status. What escapes a
// command (no memory left for a name, say) is one error line too.
int RunCommandLine(int argc, const char* const argv[], const ServeEntry& serve);

// The text of --help for a build with or without serve.
std::string UsageText(bool serveBuilt);

} // namespace tarnvik_inspect

#endif
