// tarnvik-inspect: looks into a file system image made by tarnvik, alone or at the end of a FLASH
// binary. The command line and every command live in tarnvik_inspect_core
// (command_line/command_line.hpp); this is main, and serve where this build has it.
#include "command_line.hpp"
#include "image_file.hpp"
#include "mapped_file.hpp"
#ifdef TARNVIK_INSPECT_SERVE
#include "serve.hpp"
#endif

namespace {

#ifdef TARNVIK_INSPECT_SERVE
// The table's serve row calls this: the address parsed once; serve loads and verifies the image.
int Serve(const tarnvik_inspect::ServeRequest& request) {
    tarnvik_inspect::ListenAddress address;
    if (!tarnvik_inspect::ParseListenAddress(request.bindAddress, &address)) {
        return tarnvik_inspect::kServeAddressRefused;
    }
    return tarnvik_inspect::ServeImage(
        request.path, request.offset, address, request.port,
        {{request.user, request.passwordFile}, request.fallback, request.cacheRules});
}
#endif

tarnvik_inspect::ServeEntry ServeOfThisBuild() {
    tarnvik_inspect::ServeEntry entry;
#ifdef TARNVIK_INSPECT_SERVE
    entry.serve = Serve;
#endif
    return entry;
}

} // namespace

int main(int argc, char* argv[]) {
    tarnvik_inspect::ReportFilesShrinkingWhileReadAsErrors();
    return tarnvik_inspect::RunCommandLine(argc, argv, ServeOfThisBuild());
}
