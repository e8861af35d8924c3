// tarnvik: packs one directory tree into a flat, read-only file system image.
//
// The run is one straight sequence: the standard streams made safe to write and to lose, banner,
// arguments, the two walks and the sort, the writer, then the release of the build record's buffers
// on every path. The first failing step has printed its one message; main only turns the outcome
// into the exit status.
#include "driver/run_steps.hpp"
#include "image/image_writer.hpp"

int main(int argc, char* argv[]) {
    OpenClosedStandardStreams();
    IgnoreBrokenPipes();
    FileSystemBuild fileSystemBuild = {};
    PrintBanner();

    int status = _ParseCommandLine(argc, argv, &fileSystemBuild);
    if (status == 0) {
        status = _BuildFileEntries(&fileSystemBuild);
    }
    if (status == 0) {
        status = _CreateFileSystemImage(&fileSystemBuild);
    }
    _FreeFileSystemBuild(&fileSystemBuild);
    return status == 0 ? 0 : 1;
}
