// tarnvik-inspect: looks into a file system image made by tarnvik, alone or at the end of a FLASH
// binary. The command line and every command live in tarnvik_inspect_core
// (command_line/command_line.hpp); this is main, and serve where this build has it.
#include "command_line.hpp"
#include "mapped_file.hpp"
#ifdef TARNVIK_INSPECT_SERVE
#include "serve.hpp"
#endif

namespace {

tarnvik_inspect::ServeEntry ServeOfThisBuild() {
    tarnvik_inspect::ServeEntry entry;
#ifdef TARNVIK_INSPECT_SERVE
    entry.isListenAddress = tarnvik_inspect::IsListenAddress;
    entry.serve = tarnvik_inspect::ServeImage;
#endif
    return entry;
}

} // namespace

int main(int argc, char* argv[]) {
    tarnvik_inspect::ReportFilesShrinkingWhileReadAsErrors();
    return tarnvik_inspect::RunCommandLine(argc, argv, ServeOfThisBuild());
}
